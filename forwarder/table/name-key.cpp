#include "forwarder/table/name-key.hpp"

#include "ndn/block.hpp"

namespace fwd {

namespace {

// The minimal VAR-NUMBER encoding, straight into the key: one packet's key is made on every
// Interest and Data the forwarding thread handles, so no scratch buffer per component.
void appendVarNumber(NameKey& key, uint64_t n)
{
  int bytes = 0;
  if (n < 253) {
    key.push_back(static_cast<char>(n));
    return;
  }
  if (n <= 0xFFFF) {
    key.push_back(static_cast<char>(0xFD));
    bytes = 2;
  } else if (n <= 0xFFFFFFFFull) {
    key.push_back(static_cast<char>(0xFE));
    bytes = 4;
  } else {
    key.push_back(static_cast<char>(0xFF));
    bytes = 8;
  }
  for (int i = bytes; i > 0; --i)
    key.push_back(static_cast<char>(n >> (8 * (i - 1))));
}

} // namespace

NameKey makeKey(const ndn::Name& name)
{
  size_t total = 0;
  for (const auto& c : name)
    total += ndn::tlv::sizeOfHeader(c.type(), c.value_size()) + c.value_size();
  NameKey key;
  key.reserve(total);
  for (const auto& c : name) {
    appendVarNumber(key, c.type());
    appendVarNumber(key, c.value_size());
    key.append(reinterpret_cast<const char*>(c.value_data()), c.value_size());
  }
  return key;
}

std::vector<size_t> componentEnds(const NameKey& key)
{
  std::vector<size_t> ends;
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
  return ends;
}

} // namespace fwd
