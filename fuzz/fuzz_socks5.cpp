// libFuzzer target: the server's SOCKS5 CONNECT request parser on any bytes, fed whole and as
// the server reads it (growing by what the parser says it needs). Both ways must agree; a
// complete request must be exactly as long as its address type says, carry the address and
// port of those bytes, and never read past what it was given.
#include "server/socks_request.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(bool ok)
{
  if (!ok)
    std::abort();
}

// The parser sees only a copy of exactly len bytes, so a read past them is an ASan error.
RequestParse parseCopy(const uint8_t* data, size_t len, SocksTarget& out)
{
  std::vector<uint8_t> copy(data, data + len);
  return parse_connect_request(copy.data(), copy.size(), out);
}

void checkComplete(const uint8_t* data, const RequestParse& r, const SocksTarget& t)
{
  check(t.atyp == data[3]);
  size_t expect = 0;
  if (t.atyp == kAtypIpv4) {
    expect = 10;
    check(std::memcmp(t.addr, data + 4, 4) == 0);
  } else if (t.atyp == kAtypIpv6) {
    expect = 22;
    check(std::memcmp(t.addr, data + 4, 16) == 0);
  } else {
    check(t.atyp == kAtypDomain);
    expect = 4 + 1 + size_t(data[4]) + 2;
    check(!t.name.empty() && t.name.size() == data[4] && t.name.find('\0') == std::string::npos);
    check(std::memcmp(t.name.data(), data + 5, t.name.size()) == 0);
  }
  check(r.size == expect);
  check(t.port == uint16_t(data[r.size - 2] << 8 | data[r.size - 1]));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  SocksTarget whole;
  RequestParse all = parseCopy(data, size, whole);
  switch (all.check) {
  case RequestCheck::Incomplete:
    check(all.size > size);
    break;
  case RequestCheck::Complete:
    check(all.size <= size);
    checkComplete(data, all, whole);
    break;
  case RequestCheck::BadVersion:
    check(size >= 4 && data[0] != 5);
    break;
  case RequestCheck::BadCommand:
    check(size >= 4 && data[0] == 5 && data[1] != 1);
    break;
  case RequestCheck::BadAddressType:
    check(size >= 4 && data[3] != kAtypIpv4 && data[3] != kAtypIpv6 && data[3] != kAtypDomain);
    break;
  case RequestCheck::BadName:
    check(size >= 5 && data[3] == kAtypDomain && all.size <= size);
    break;
  }

  // As the server reads: start with nothing, take what the parser asks for, until it decides.
  size_t have = 0;
  RequestParse step;
  SocksTarget t;
  for (int rounds = 0;; ++rounds) {
    check(rounds < 8);   // header, length byte, address, port: a handful of steps at most
    step = parseCopy(data, have, t);
    if (step.check != RequestCheck::Incomplete)
      break;
    check(step.size > have);
    if (step.size > size)
      break;   // the input ends first; the whole parse said Incomplete too
    have = step.size;
  }
  check(step.check == all.check);
  if (step.check == RequestCheck::Complete) {
    check(step.size == all.size);
    check(t.atyp == whole.atyp && t.port == whole.port && t.name == whole.name &&
          std::memcmp(t.addr, whole.addr, sizeof t.addr) == 0);
  }
  return 0;
}
