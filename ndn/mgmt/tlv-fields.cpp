/*
 * Supplies the building blocks that the record types encode and decode with. The append functions
 * add complete elements to the end of a buffer, so call order is wire order. For reading,
 * openRecord checks and parses a block, then a FieldReader moves a position over its elements,
 * advancing past a field only when it was read successfully.
 */
#include "ndn/mgmt/tlv-fields.hpp"

namespace ndn {
namespace nfd {

namespace fields {

void appendNumber(Buffer& out, uint32_t type, uint64_t value)
{
  // The length comes before the value, so the size is worked out first: 300 needs two bytes,
  // giving length 2 and then 01 2C.
  ndn::tlv::writeHeader(out, type, ndn::tlv::sizeOfNonNegativeInteger(value));
  ndn::tlv::writeNonNegativeInteger(out, value);
}

void appendOptNumber(Buffer& out, uint32_t type, const std::optional<uint64_t>& value)
{
  if (value)
    appendNumber(out, type, *value);
}

void appendString(Buffer& out, uint32_t type, const std::string& value)
{
  ndn::tlv::writeHeader(out, type, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

void appendName(Buffer& out, const Name& name)
{
  Block b = name.wireEncode();
  out.insert(out.end(), b.wire(), b.wire() + b.size());
}

void appendElement(Buffer& out, uint32_t type, const Buffer& value)
{
  ndn::tlv::writeHeader(out, type, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

Status splitElements(const uint8_t* bytes, size_t size, std::vector<Block>& out)
{
  out.clear();
  // The input is copied once, and the elements are then read from this shared buffer by offset.
  auto buf = std::make_shared<const Buffer>(bytes, bytes + size);
  size_t offset = 0;
  while (offset < size) {
    Block b;
    size_t used = 0;
    Status st = Block::fromBuffer(buf, offset, b, &used);
    // On an error, out still holds the elements that came before the bad one.
    if (!st)
      return Status::malformed("element at byte " + std::to_string(offset) + ": " + st.message());
    out.push_back(std::move(b));
    // Elements of 3 and 5 bytes are read at offsets 0 and 3, and the loop ends at 8.
    offset += used;
  }
  return Status::OK();
}

} // namespace fields

Status FieldReader::missing(const char* field) const
{
  std::string at = atEnd() ? std::string("end of record") : "type " + std::to_string(el_[pos_].type());
  return Status::malformed(std::string(record_) + ": " + field + " missing (found " + at + ")");
}

Status FieldReader::number(uint32_t type, const char* field, uint64_t& out)
{
  // The end test comes first because it guards the index.
  if (atEnd() || el_[pos_].type() != type)
    return missing(field);
  Status st = encoding::readNonNegativeInteger(el_[pos_], out);
  if (!st)
    return Status::malformed(std::string(record_) + " " + field + ": " + st.message());
  ++pos_;
  return Status::OK();
}

Status FieldReader::optNumber(uint32_t type, const char* field, std::optional<uint64_t>& out)
{
  // Cleared first, so an absent field never leaves an old value behind. An element of another type
  // is not consumed; it stays current for the next read.
  out.reset();
  if (atEnd() || el_[pos_].type() != type)
    return Status::OK();
  // Read into a local, so a malformed number leaves out empty rather than set to 0.
  uint64_t v = 0;
  Status st = number(type, field, v);
  if (st)
    out = v;
  return st;
}

Status FieldReader::string(uint32_t type, const char* field, std::string& out)
{
  if (atEnd() || el_[pos_].type() != type)
    return missing(field);
  out = el_[pos_].valueAsString();
  ++pos_;
  return Status::OK();
}

Status FieldReader::name(const char* field, Name& out)
{
  if (atEnd() || el_[pos_].type() != ndn::tlv::Name)
    return missing(field);
  Status st = Name::fromBlock(el_[pos_], out);
  if (!st)
    return Status::malformed(std::string(record_) + " " + field + ": " + st.message());
  ++pos_;
  return Status::OK();
}

Status openRecord(const Block& block, uint32_t type, const char* record)
{
  if (block.type() != type)
    return Status::malformed(std::string("expected ") + record + " (type " + std::to_string(type) + "), found type " +
                             std::to_string(block.type()));
  // Callers use block.elements() right after this call, so parsing has to happen here.
  Status st = block.parse();
  if (!st)
    return Status::malformed(std::string(record) + ": " + st.message());
  return Status::OK();
}

} // namespace nfd
} // namespace ndn
