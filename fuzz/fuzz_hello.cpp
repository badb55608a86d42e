// libFuzzer target: the keyed rendezvous messages on any bytes. The first byte chooses the
// parser (even: a client's hello, odd: a server's accept) for the rest. Whatever parses must
// have its fields in bounds and encode back to bytes that parse to the same fields; a refusal
// must say why. A hello's signature check runs on whatever key bytes came.
#include "varnel/secure/handshake.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool ok)
{
  if (!ok)
    std::abort();
}

template <typename Message>
void roundTrip(const uint8_t* data, size_t size)
{
  Message m;
  std::string why;
  if (!secure::parse(data, size, m, why)) {
    check(!why.empty());
    return;
  }
  check(m.share.size() == secure::SHARE_SIZE);
  check(m.spki.size() <= secure::MAX_SPKI_SIZE && m.signature.size() <= secure::MAX_SIGNATURE_SIZE);
  ndn::Buffer again = secure::encode(m);
  Message m2;
  check(secure::parse(again.data(), again.size(), m2, why));
  check(m2.share == m.share && m2.flags == m.flags && m2.keyName == m.keyName && m2.spki == m.spki &&
        m2.signature == m.signature);
  check(secure::encode(m2) == again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  if (data[0] % 2 == 0) {
    roundTrip<secure::ClientHello>(data + 1, size - 1);
    secure::ClientHello h;
    std::string why;
    if (secure::parse(data + 1, size - 1, h, why))
      (void)secure::verifyHelloSignature(h);
  } else {
    roundTrip<secure::ServerAccept>(data + 1, size - 1);
  }
  return 0;
}
