#include "forwarder/table/name-key.hpp"

#include "ndn/block.hpp"

namespace fwd {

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
