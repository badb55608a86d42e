/*
 * Encodes and decodes TLV elements as Blocks, which are offsets into a shared byte buffer.
 * Received bytes pass through readHeader, which checks every length against the bytes left before
 * a Block is made. parse() then cuts a value into child Blocks on the same buffer, one level at a
 * time. Building goes the other way: the value size is known first, the header and value go into a
 * new buffer, and adopt() points the Block at it. Decoders set their output only on success.
 */
#include "ndn/block.hpp"

#include <cstring>

namespace ndn {

namespace tlv {

// The cut is at 253 because first bytes 253 to 255 announce a longer form: 252 takes 1 byte, 253
// takes 3. These limits must match writeVarNumber, since buffers and enclosing lengths are sized
// from here.
size_t sizeOfVarNumber(uint64_t n) {
  if (n < 253) return 1;
  if (n <= 0xFFFF) return 3;
  if (n <= 0xFFFFFFFFull) return 5;
  return 9;
}

// Keeps only the low `bytes` bytes of n, so the caller must pick a wide enough count. For 0x1234
// in 2 bytes the shifts are 8 and 0, giving 12 34.
static void writeBigEndian(Buffer& out, uint64_t n, size_t bytes) {
  for (size_t i = bytes; i > 0; --i) out.push_back(static_cast<uint8_t>(n >> (8 * (i - 1))));
}

// For example, 300 is written as FD 01 2C.
void writeVarNumber(Buffer& out, uint64_t n) {
  if (n < 253) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(0xFD);
    writeBigEndian(out, n, 2);
  } else if (n <= 0xFFFFFFFFull) {
    out.push_back(0xFE);
    writeBigEndian(out, n, 4);
  } else {
    out.push_back(0xFF);
    writeBigEndian(out, n, 8);
  }
}

// On failure pos and n keep their old values, so a caller can report the error from where it
// stood.
bool readVarNumber(const uint8_t*& pos, const uint8_t* end, uint64_t& n) {
  if (pos >= end) return false;
  uint8_t first = *pos;
  size_t extra = first < 253 ? 0 : first == 0xFD ? 2 : first == 0xFE ? 4 : 8;
  // Compares counts instead of forming a pointer past end. With only FD 01 left, 2 is less than 3
  // and the read is refused.
  if (static_cast<size_t>(end - pos) < 1 + extra) return false;
  if (extra == 0) {
    n = first;
  } else {
    n = 0;
    for (size_t i = 1; i <= extra; ++i) n = (n << 8) | pos[i];
  }
  pos += 1 + extra;
  return true;
}

void writeHeader(Buffer& out, uint32_t type, uint64_t valueSize) {
  writeVarNumber(out, type);
  writeVarNumber(out, valueSize);
}

// No marker byte exists here: the width is told by the enclosing TLV-LENGTH, so only 1, 2, 4 or 8
// may come out. 65536 needs three bytes and takes 4.
size_t sizeOfNonNegativeInteger(uint64_t n) {
  if (n <= 0xFF) return 1;
  if (n <= 0xFFFF) return 2;
  if (n <= 0xFFFFFFFFull) return 4;
  return 8;
}

void writeNonNegativeInteger(Buffer& out, uint64_t n) {
  writeBigEndian(out, n, sizeOfNonNegativeInteger(n));
}

bool readNonNegativeInteger(const uint8_t* value, size_t len, uint64_t& n) {
  // Also turns away an empty value before value is read, so it may be null then. Leading zeros are
  // accepted: 00 05 reads as 5.
  if (len != 1 && len != 2 && len != 4 && len != 8) return false;
  n = 0;
  for (size_t i = 0; i < len; ++i) n = (n << 8) | value[i];
  return true;
}

} // namespace tlv

// Reads TYPE and LENGTH at pos; on success *valueBegin/*valueSize describe the value, which is
// known to lie inside [pos, end).
static Status readHeader(const uint8_t* pos, const uint8_t* end, uint32_t& type,
                         size_t& headerSize, size_t& valueSize) {
  // Works on a copy of pos, so that p - pos gives the header size at the end.
  const uint8_t* p = pos;
  if (p < end && *p == 0xFF) return Status::malformed("TLV-TYPE uses the 9-octet form");
  uint64_t t = 0, l = 0;
  if (!tlv::readVarNumber(p, end, t)) return Status::malformed("truncated TLV-TYPE");
  // Type 0 must stay out because isValid() uses it to mean "no element".
  if (t == 0 || t > 0xFFFFFFFFull) return Status::malformed("TLV-TYPE out of range");
  if (!tlv::readVarNumber(p, end, l)) return Status::malformed("truncated TLV-LENGTH");
  size_t left = static_cast<size_t>(end - p);
  // Compared as 64-bit before narrowing, so headerSize + valueSize can't pass the end or overflow.
  // For 07 05 61, one byte is left but 5 are announced, and it is refused.
  if (l > left) return Status::malformed("TLV-LENGTH past the end of the buffer");
  type = static_cast<uint32_t>(t);
  headerSize = static_cast<size_t>(p - pos);
  valueSize = static_cast<size_t>(l);
  return Status::OK();
}

// An empty value has no sub-elements, so it counts as parsed from the start.
Block::Block(uint32_t type) : Block(type, nullptr, 0) { m_parsed = true; }

// The value is copied, and may be null when size is 0. Type 8 with "abc" becomes 08 03 61 62 63,
// with the value at offset 2.
Block::Block(uint32_t type, const uint8_t* value, size_t size) {
  auto buf = std::make_shared<Buffer>();
  buf->reserve(tlv::sizeOfHeader(type, size) + size);
  tlv::writeHeader(*buf, type, size);
  size_t vb = buf->size();
  if (size) buf->insert(buf->end(), value, value + size);
  m_type = type;
  adopt(std::move(buf), vb);
}

Block::Block(uint32_t type, Buffer value) : Block(type, value.data(), value.size()) {}

// Leaves m_type, m_elements and m_parsed alone; a caller that replaces an existing value must
// bring those in line itself.
void Block::adopt(ConstBufferPtr buf, size_t valueBegin) {
  m_buffer = std::move(buf);
  m_begin = 0;
  m_valueBegin = valueBegin;
  m_end = m_buffer->size();
}

Status Block::fromBuffer(const uint8_t* buf, size_t len, Block& out, size_t* consumed) {
  if (buf == nullptr && len != 0) return Status::malformed("null buffer");
  uint32_t type = 0;
  size_t hs = 0, vs = 0;
  Status st = readHeader(buf, buf + len, type, hs, vs);
  if (!st) return st;
  size_t total = hs + vs;
  if (consumed == nullptr && total != len) return Status::malformed("trailing bytes after TLV element");
  // Copies just this element, so the caller may free buf afterwards and trailing bytes are not
  // held.
  auto copy = std::make_shared<Buffer>(buf, buf + total);
  Block b;
  b.m_type = type;
  b.adopt(std::move(copy), hs);
  out = std::move(b);
  if (consumed) *consumed = total;
  return Status::OK();
}

Status Block::fromBuffer(ConstBufferPtr buf, size_t offset, Block& out, size_t* consumed) {
  if (!buf) return Status::malformed("null buffer");
  if (offset > buf->size()) return Status::malformed("offset past the end of the buffer");
  const uint8_t* begin = buf->data() + offset;
  const uint8_t* end = buf->data() + buf->size();
  uint32_t type = 0;
  size_t hs = 0, vs = 0;
  Status st = readHeader(begin, end, type, hs, vs);
  if (!st) return st;
  size_t total = hs + vs;
  if (consumed == nullptr && offset + total != buf->size())
    return Status::malformed("trailing bytes after TLV element");
  Block b;
  b.m_type = type;
  // Shares the buffer instead of copying, so a small element keeps the whole buffer alive.
  b.m_buffer = std::move(buf);
  b.m_begin = offset;
  b.m_valueBegin = offset + hs;
  b.m_end = offset + total;
  out = std::move(b);
  if (consumed) *consumed = total;
  return Status::OK();
}

const uint8_t* Block::value() const {
  return m_buffer ? m_buffer->data() + m_valueBegin : nullptr;
}

size_t Block::value_size() const { return m_buffer ? m_end - m_valueBegin : 0; }

const uint8_t* Block::wire() const { return m_buffer ? m_buffer->data() + m_begin : nullptr; }

size_t Block::size() const { return m_buffer ? m_end - m_begin : 0; }

// Caches its result in mutable members. A malformed child fails the whole call and leaves
// m_elements as it was.
Status Block::parse() const {
  if (m_parsed) return Status::OK();
  if (!isValid()) return Status::malformed("parse of an invalid block");
  std::vector<Block> elements;
  const uint8_t* base = m_buffer->data();
  // Counted first, so that the vector is allocated once (growing it moved every Block twice).
  size_t count = 0;
  // Ends for any input, since a header has at least 2 bytes and pos therefore moves on each round.
  for (size_t pos = m_valueBegin; pos < m_end; ++count) {
    uint32_t type = 0;
    size_t hs = 0, vs = 0;
    Status st = readHeader(base + pos, base + m_end, type, hs, vs);
    if (!st) return st;
    pos += hs + vs;
  }
  elements.reserve(count);
  size_t pos = m_valueBegin;
  while (pos < m_end) {
    uint32_t type = 0;
    size_t hs = 0, vs = 0;
    // The limit is m_end, not the buffer's end, so a child can't reach into whatever follows its
    // parent.
    Status st = readHeader(base + pos, base + m_end, type, hs, vs);
    if (!st) return st;
    Block e;
    e.m_type = type;
    e.m_buffer = m_buffer;
    // Offsets count from the buffer's start, not the parent's value. In 07 03 08 01 61 the child
    // gets begin 2, value 4 and end 5.
    e.m_begin = pos;
    e.m_valueBegin = pos + hs;
    e.m_end = pos + hs + vs;
    elements.push_back(std::move(e));
    pos += hs + vs;
  }
  m_elements = std::move(elements);
  m_parsed = true;
  return Status::OK();
}

Block Block::shallow() const {
  Block b;
  b.m_type = m_type;
  b.m_buffer = m_buffer;
  b.m_begin = m_begin;
  b.m_valueBegin = m_valueBegin;
  b.m_end = m_end;
  // The flag survives only when there are no children. Kept with a dropped list, it would make
  // find() miss elements that are there.
  b.m_parsed = m_parsed && m_elements.empty();
  return b;
}

// A null result means either no such element or a value that doesn't parse. The pointer leads into
// m_elements, so changing or destroying this Block ends its use.
const Block* Block::find(uint32_t type) const {
  if (!m_parsed && !parse()) return nullptr;
  for (const auto& e : m_elements)
    if (e.type() == type) return &e;
  return nullptr;
}

void Block::push_back(const Block& element) {
  if (!isValid() || !element.isValid()) return;
  // Must run before the buffer is replaced, while the old value can still be split. If that fails,
  // the bytes are appended all the same but no element list is kept.
  bool keepElements = m_parsed || parse().ok();
  size_t vs = value_size() + element.size();
  auto buf = std::make_shared<Buffer>();
  buf->reserve(tlv::sizeOfHeader(m_type, vs) + vs);
  tlv::writeHeader(*buf, m_type, vs);
  size_t vb = buf->size();
  buf->insert(buf->end(), value(), value() + value_size());
  buf->insert(buf->end(), element.wire(), element.wire() + element.size());
  adopt(std::move(buf), vb);
  if (keepElements) {
    // Earlier children still point at their previous buffers, which they keep alive; their
    // offset() does not refer to the new wire.
    m_elements.push_back(element);
    m_parsed = true;
  } else {
    m_elements.clear();
    m_parsed = false;
  }
}

// Compares encoded bytes, so the same number written in two widths counts as different.
bool Block::operator==(const Block& other) const {
  if (m_type != other.m_type) return false;
  if (size() != other.size()) return false;
  return size() == 0 || std::memcmp(wire(), other.wire(), size()) == 0;
}

namespace encoding {

Block makeBinaryBlock(uint32_t type, const uint8_t* value, size_t size) {
  return Block(type, value, size);
}

Block makeEmptyBlock(uint32_t type) { return Block(type); }

Block makeStringBlock(uint32_t type, const std::string& value) {
  return Block(type, reinterpret_cast<const uint8_t*>(value.data()), value.size());
}

Block makeNonNegativeIntegerBlock(uint32_t type, uint64_t value) {
  Buffer v;
  v.reserve(8);
  tlv::writeNonNegativeInteger(v, value);
  return Block(type, v.data(), v.size());
}

Status readNonNegativeInteger(const Block& block, uint64_t& value) {
  // value changes only when the status is OK.
  if (!block.isValid()) return Status::malformed("NonNegativeInteger: invalid block");
  if (!tlv::readNonNegativeInteger(block.value(), block.value_size(), value))
    return Status::malformed("NonNegativeInteger of length " + std::to_string(block.value_size()));
  return Status::OK();
}

// Invalid Blocks in the list have size 0 and add nothing. The result is not yet parsed, so call
// parse() before elements(). With type 0, fromBuffer refuses and the returned Block is invalid.
Block makeNestedBlock(uint32_t type, const std::vector<Block>& elements) {
  size_t vs = 0;
  for (const auto& e : elements) vs += e.size();
  Buffer buf;
  buf.reserve(tlv::sizeOfHeader(type, vs) + vs);
  tlv::writeHeader(buf, type, vs);
  size_t hs = buf.size();
  for (const auto& e : elements) buf.insert(buf.end(), e.wire(), e.wire() + e.size());
  Block out;
  Status st = Block::fromBuffer(std::make_shared<const Buffer>(std::move(buf)), 0, out);
  (void)hs;
  (void)st;
  return out;
}

} // namespace encoding
} // namespace ndn
