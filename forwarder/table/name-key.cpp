/*
 * Turns a name into a flat string key and walks such a key again to find where its components end,
 * so that tables can cut prefixes out by offset.
 */
#include "forwarder/table/name-key.hpp"

#include "ndn/block.hpp"

namespace fwd {

NameKey makeKey(const ndn::Name& name)
{
  size_t total = 0;
  for (const auto& c : name)
    total += ndn::tlv::sizeOfHeader(c.type(), c.value_size()) + c.value_size();
  NameKey key;
  key.reserve(total);
  ndn::Buffer header;
  for (const auto& c : name) {
    header.clear();
    ndn::tlv::writeHeader(header, c.type(), c.value_size());
    key.append(header.begin(), header.end());
    key.append(reinterpret_cast<const char*>(c.value_data()), c.value_size());
  }
  return key;
}

std::vector<size_t> componentEnds(const NameKey& key)
{
  // For /a/b the key bytes are 08 01 61 08 01 62 and the ends are 3 and 6; an empty key gives
  // none.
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
