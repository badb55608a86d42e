// libFuzzer target: any bytes as a URI and as a Name TLV. Printing and parsing must agree.
#include "ndn/name.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>


using namespace ndn;

static void check(bool ok) {
  if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Name n;
  if (Name::fromUri(text, n)) {
    check(Name(text) == n);
    // The plain form prints typed numbers as decimals, like ndn-cxx, so a non-shortest number
    // (seg with 4 bytes for 5) comes back shortest: equal as text, not always as bytes.
    Name plain, canonical;
    check(Name::fromUri(n.toUri(), plain).ok());
    check(plain.toUri() == n.toUri());
    check(Name::fromUri(n.toUri(true), canonical).ok());
    check(canonical == n);
    Name decoded;
    check(Name::fromBlock(n.wireEncode(), decoded).ok());
    check(decoded == n);
    check(n.compare(decoded) == 0);
  } else {
    check(!Name(text).isValid());
  }

  Block b;
  if (Block::fromBuffer(data, size, b) && b.type() == tlv::Name) {
    Name w;
    if (Name::fromBlock(b, w)) {
      Name back;
      check(Name::fromUri(w.toUri(), back).ok());
      check(back.toUri() == w.toUri());
      check(Name::fromUri(w.toUri(true), back).ok());
      check(back == w);
      if (w.size() > 0) check(w.getPrefix(-1).isPrefixOf(w) && w.getPrefix(-1) < w);
    }
  }
  return 0;
}
