#include "forwarder/table/name-key.hpp"

namespace fwd {

namespace {
bool readVar(const uint8_t*& p, const uint8_t* end, uint64_t& out)
{
  if (p >= end)
    return false;
  uint8_t first = *p++;
  size_t len = first < 0xFD ? 0 : first == 0xFD ? 2 : first == 0xFE ? 4 : 8;
  if (len == 0) {
    out = first;
    return true;
  }
  if (static_cast<size_t>(end - p) < len)
    return false;
  uint64_t v = 0;
  for (size_t i = 0; i < len; ++i)
    v = (v << 8) | *p++;
  out = v;
  return true;
}
} // namespace

std::vector<size_t> componentEnds(const NameKey& key)
{
  std::vector<size_t> ends;
  const uint8_t* begin = reinterpret_cast<const uint8_t*>(key.data());
  const uint8_t* p = begin;
  const uint8_t* end = begin + key.size();
  while (p < end) {
    uint64_t type = 0, len = 0;
    if (!readVar(p, end, type) || !readVar(p, end, len) || len > static_cast<uint64_t>(end - p))
      break;  // keys come from encoded names, so this does not happen
    p += len;
    ends.push_back(static_cast<size_t>(p - begin));
  }
  return ends;
}

} // namespace fwd
