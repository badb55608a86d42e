// Block: one TLV element (TYPE, LENGTH, VALUE), parsed from or encoded to wire bytes.
// A parsed Block shares its wire buffer; sub-elements are parsed on demand by parse().
#pragma once
#include "ndn/status.hpp"
#include "ndn/tlv.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ndn {

using Buffer = std::vector<uint8_t>;
using ConstBufferPtr = std::shared_ptr<const Buffer>;

class Block {
public:
  Block() = default;                       // invalid (no type)
  explicit Block(uint32_t type);           // empty value; sub-elements may be appended
  Block(uint32_t type, const uint8_t* value, size_t size);
  Block(uint32_t type, Buffer value);

  // Parses one TLV element at the start of buf. With consumed == nullptr the element must span the
  // whole buffer; otherwise *consumed gets its total size and trailing bytes are allowed.
  // Rejects truncation, lengths past the end, TYPE 0 or > 2^32-1, and over-long VAR-NUMBERs.
  static Status fromBuffer(const uint8_t* buf, size_t len, Block& out, size_t* consumed = nullptr);
  static Status fromBuffer(ConstBufferPtr buf, size_t offset, Block& out, size_t* consumed = nullptr);

  bool isValid() const { return m_type != 0; }
  uint32_t type() const { return m_type; }

  const uint8_t* value() const;
  size_t value_size() const;
  std::string valueAsString() const { return std::string(reinterpret_cast<const char*>(value()), value_size()); }

  // Whole element; encodes (and caches) it when built from parts.
  const uint8_t* wire() const;
  size_t size() const;
  Buffer wireBuffer() const { return Buffer(wire(), wire() + size()); }

  // Parses the value as a sequence of TLV elements (idempotent). Must succeed before elements().
  Status parse() const;
  const std::vector<Block>& elements() const { return m_elements; }
  // First sub-element of the type, or nullptr (after parse()).
  const Block* find(uint32_t type) const;

  // Builders: appending rebuilds the wire at once (meant for small elements; big packets are
  // encoded in one pass by their own classes). encode() is kept for callers that expect it.
  void push_back(const Block& element);
  void encode() const {}

  bool operator==(const Block& other) const;
  bool operator!=(const Block& other) const { return !(*this == other); }

  // The shared buffer holding this element's wire and where the element starts in it; lets a
  // caller keep a sub-element without copying its bytes.
  const ConstBufferPtr& buffer() const { return m_buffer; }
  size_t offset() const { return m_begin; }
  const uint8_t* value_end() const { return value() + value_size(); }
  // The same element on the same buffer without the sub-elements parse() found (parsed again on
  // demand): what a decoded packet keeps of its wire, with no copy of the element tree.
  Block shallow() const;

private:
  // Takes ownership of a buffer that holds exactly one encoded element from offset 0.
  void adopt(ConstBufferPtr buf, size_t valueBegin);

  uint32_t m_type = 0;
  ConstBufferPtr m_buffer;               // holds the wire; shared with parsed parents/children
  size_t m_begin = 0, m_valueBegin = 0, m_end = 0;
  mutable std::vector<Block> m_elements;
  mutable bool m_parsed = false;
};

namespace tlv {
// VAR-NUMBER helpers. read* return false on truncation.
size_t sizeOfVarNumber(uint64_t n);
void writeVarNumber(Buffer& out, uint64_t n);
bool readVarNumber(const uint8_t*& pos, const uint8_t* end, uint64_t& n);
// Appends TYPE and LENGTH of an element whose value has the given size.
void writeHeader(Buffer& out, uint32_t type, uint64_t valueSize);
inline size_t sizeOfHeader(uint32_t type, uint64_t valueSize) {
  return sizeOfVarNumber(type) + sizeOfVarNumber(valueSize);
}
// Shortest NonNegativeInteger form (1, 2, 4 or 8 bytes).
size_t sizeOfNonNegativeInteger(uint64_t n);
void writeNonNegativeInteger(Buffer& out, uint64_t n);
// Reads a NonNegativeInteger value of length 1, 2, 4 or 8.
bool readNonNegativeInteger(const uint8_t* value, size_t len, uint64_t& n);
} // namespace tlv

namespace encoding {
Block makeBinaryBlock(uint32_t type, const uint8_t* value, size_t size);
inline Block makeBinaryBlock(uint32_t type, const char* value, size_t size) {
  return makeBinaryBlock(type, reinterpret_cast<const uint8_t*>(value), size);
}
Block makeEmptyBlock(uint32_t type);
// An element whose value is the given elements, encoded one after another.
Block makeNestedBlock(uint32_t type, const std::vector<Block>& elements);
Block makeStringBlock(uint32_t type, const std::string& value);
// Shortest of the 1/2/4/8-byte forms.
Block makeNonNegativeIntegerBlock(uint32_t type, uint64_t value);
// Accepts value lengths 1, 2, 4, 8 only.
Status readNonNegativeInteger(const Block& block, uint64_t& value);
} // namespace encoding

} // namespace ndn
