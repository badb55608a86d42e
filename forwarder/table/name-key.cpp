#include "forwarder/table/name-key.hpp"

#include "ndn/block.hpp"

#include <cstring>

namespace fwd {

namespace {

// The minimal VAR-NUMBER encoding at p; returns the end. One packet's key is made on every
// Interest and Data the forwarding thread handles, so it is written in place, sized once.
char* putVarNumber(char* p, uint64_t n)
{
  int bytes = 0;
  if (n < 253) {
    *p++ = static_cast<char>(n);
    return p;
  }
  if (n <= 0xFFFF) {
    *p++ = static_cast<char>(0xFD);
    bytes = 2;
  } else if (n <= 0xFFFFFFFFull) {
    *p++ = static_cast<char>(0xFE);
    bytes = 4;
  } else {
    *p++ = static_cast<char>(0xFF);
    bytes = 8;
  }
  for (int i = bytes; i > 0; --i)
    *p++ = static_cast<char>(n >> (8 * (i - 1)));
  return p;
}

} // namespace

NameKey makeKey(const ndn::Name& name)
{
  size_t total = 0;
  for (const auto& c : name)
    total += ndn::tlv::sizeOfHeader(c.type(), c.value_size()) + c.value_size();
  NameKey key(total, '\0');
  char* p = &key[0];
  for (const auto& c : name) {
    p = putVarNumber(p, c.type());
    p = putVarNumber(p, c.value_size());
    if (c.value_size() > 0)
      std::memcpy(p, c.value_data(), c.value_size());
    p += c.value_size();
  }
  return key;
}

std::vector<size_t> componentEnds(const NameKey& key)
{
  std::vector<size_t> ends;
  componentEnds(key, ends);
  return ends;
}

void componentEnds(const NameKey& key, std::vector<size_t>& ends)
{
  ends.clear();
  const uint8_t* begin = reinterpret_cast<const uint8_t*>(key.data());
  const uint8_t* p = begin;
  const uint8_t* end = begin + key.size();
  while (p < end) {
    uint64_t type = 0, len = 0;
    using ndn::tlv::readVarNumber;
    if (!readVarNumber(p, end, type) || !readVarNumber(p, end, len) || len > static_cast<uint64_t>(end - p))
      break;  // keys come from encoded names, so this does not happen
    p += len;
    ends.push_back(static_cast<size_t>(p - begin));
  }
}

} // namespace fwd
