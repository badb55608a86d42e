// A bounds-checked reader of TLV elements over raw bytes, for the places that must look at the
// exact received bytes (signed portions, parameter digests) without re-encoding anything.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ndn {
namespace rawtlv {

struct Element {
  uint64_t type = 0;
  const uint8_t* begin = nullptr;   // first byte of TYPE
  const uint8_t* value = nullptr;   // first byte of VALUE
  size_t length = 0;                // VALUE size
  const uint8_t* end() const { return value + length; }
  size_t size() const { return static_cast<size_t>(end() - begin); }
};

// Reads a VAR-NUMBER; false on truncation.
inline bool readVarNumber(const uint8_t*& pos, const uint8_t* end, uint64_t& n) {
  if (pos >= end)
    return false;
  uint8_t first = *pos;
  size_t extra = first < 253 ? 0 : first == 253 ? 2 : first == 254 ? 4 : 8;
  if (static_cast<size_t>(end - pos) < 1 + extra)
    return false;
  ++pos;
  if (extra == 0) {
    n = first;
    return true;
  }
  n = 0;
  for (size_t i = 0; i < extra; ++i)
    n = (n << 8) | *pos++;
  return true;
}

// Reads one element at pos (advancing pos past it); false when it does not fit in [pos, end)
// or its type is 0 or above 2^32-1.
inline bool readElement(const uint8_t*& pos, const uint8_t* end, Element& out) {
  const uint8_t* p = pos;
  uint64_t type = 0, length = 0;
  if (!readVarNumber(p, end, type) || type == 0 || type > 0xFFFFFFFFull)
    return false;
  if (!readVarNumber(p, end, length) || length > static_cast<uint64_t>(end - p))
    return false;
  out.type = type;
  out.begin = pos;
  out.value = p;
  out.length = static_cast<size_t>(length);
  pos = p + length;
  return true;
}

// A NonNegativeInteger value of 1, 2, 4 or 8 bytes.
inline bool readNonNegativeInteger(const Element& e, uint64_t& out) {
  if (e.length != 1 && e.length != 2 && e.length != 4 && e.length != 8)
    return false;
  out = 0;
  for (size_t i = 0; i < e.length; ++i)
    out = (out << 8) | e.value[i];
  return true;
}

inline bool readNonNegativeInteger(const uint8_t* value, size_t length, uint64_t& out) {
  Element e;
  e.value = value;
  e.length = length;
  return readNonNegativeInteger(e, out);
}

} // namespace rawtlv
} // namespace ndn
