/*
 * Builds signed Data packets by working out each length first and then filling a single buffer
 * from front to back. The constructor prepares the parts that stay the same, and the public
 * encode() forms all lead to the private one, which differs only in whether a last component is
 * added and where the content comes from. Order matters there: the name is complete before a
 * content writer sees it, and the content and SignatureInfo are in place before signing.
 */
#include "ndn/data-encoder.hpp"

#include <memory>

namespace ndn {

namespace {
// Writes a VAR-NUMBER at `at` (which has room for it); returns its size.
size_t putVarNumber(uint8_t* at, uint64_t n)
{
  // n must fit in 32 bits, as there is no 9-byte form here. The widths must equal those of
  // tlv::sizeOfVarNumber, from which encode() computes its lengths.
  if (n < 253) {
    at[0] = uint8_t(n);
    return 1;
  }
  if (n <= 0xFFFF) {
    at[0] = 253;
    at[1] = uint8_t(n >> 8);
    at[2] = uint8_t(n);
    return 3;
  }
  at[0] = 254;
  for (int i = 0; i < 4; ++i)
    at[1 + i] = uint8_t(n >> (24 - 8 * i));
  return 5;
}

size_t putHeader(uint8_t* at, uint32_t type, uint64_t size)
{
  // Type 21 with size 300 gives 15 FD 01 2C and returns 4.
  size_t n = putVarNumber(at, type);
  return n + putVarNumber(at + n, size);
}
} // namespace

DataEncoder::DataEncoder(const Name& prefix, time::milliseconds freshness)
{
  Block name = prefix.wireEncode();
  // Keeps the components without the Name header, whose length changes with the last component of
  // each packet.
  m_prefix.assign(name.value(), name.value() + name.value_size());
  Buffer v;
  // Zero or negative freshness leaves v empty, and MetaInfo is then a bare header of length 0. A
  // freshness of 4000 ms is stored as the two bytes 0F A0.
  if (freshness.count() > 0) {
    uint64_t ms = uint64_t(freshness.count());
    tlv::writeHeader(v, tlv::FreshnessPeriod, tlv::sizeOfNonNegativeInteger(ms));
    tlv::writeNonNegativeInteger(v, ms);
  }
  tlv::writeHeader(m_meta, tlv::MetaInfo, v.size());
  m_meta.insert(m_meta.end(), v.begin(), v.end());
}

namespace {
size_t joinedSize(std::initializer_list<ByteRange> content)
{
  size_t n = 0;
  for (const ByteRange& r : content)
    n += r.size;
  return n;
}
} // namespace

Status DataEncoder::encode(const std::string& last, std::initializer_list<ByteRange> content,
                           security::PortionSigner& signer, Block& out) const
{
  return encode(&last, content, joinedSize(content), nullptr, signer, out);
}

Status DataEncoder::encode(std::initializer_list<ByteRange> content, security::PortionSigner& signer, Block& out) const
{
  return encode(nullptr, content, joinedSize(content), nullptr, signer, out);
}

Status DataEncoder::encode(const std::string& last, size_t contentSize, const ContentWriter& write,
                           security::PortionSigner& signer, Block& out) const
{
  return encode(&last, {}, contentSize, &write, signer, out);
}

Status DataEncoder::encode(const std::string* last, std::initializer_list<ByteRange> content, size_t contentSize,
                           const ContentWriter* write, security::PortionSigner& signer, Block& out) const
{
  // A null last adds no component, while an empty string adds one that is a header with no value.
  size_t lastSize = last != nullptr ? tlv::sizeOfHeader(tlv::GenericNameComponent, last->size()) + last->size() : 0;
  size_t nameValue = m_prefix.size() + lastSize;
  const Block& info = signer.signatureInfo();
  // The signature's length is fixed before signing, because the outer header that counts it is
  // written first.
  size_t sigSize = signer.signatureSize();
  // Sizes go from the inside out, as each length field's own width depends on what it encloses:
  // 300 content bytes need a 3-byte length, 200 only one.
  size_t value = tlv::sizeOfHeader(tlv::Name, nameValue) + nameValue + m_meta.size() +
                 tlv::sizeOfHeader(tlv::Content, contentSize) + contentSize + info.size() +
                 tlv::sizeOfHeader(tlv::SignatureValue, sigSize) + sigSize;
  size_t total = tlv::sizeOfHeader(tlv::Data, value) + value;
  // Checked before anything is allocated, written or signed.
  if (total > MAX_NDN_PACKET_SIZE)
    return Status::error(Status::Code::TooLarge, "Data of " + std::to_string(total) + " bytes (limit " +
                                                     std::to_string(MAX_NDN_PACKET_SIZE) + ")");
  // Appended piece by piece into reserved room: no byte is written twice.
  auto buf = std::make_shared<Buffer>();
  buf->reserve(total);
  auto append = [&buf](const uint8_t* p, size_t n) { buf->insert(buf->end(), p, p + n); };
  auto header = [&buf](uint32_t type, size_t size) {
    // Ten bytes hold the longest header, two numbers of 5 bytes.
    uint8_t h[10];
    size_t n = putHeader(h, type, size);
    buf->insert(buf->end(), h, h + n);
  };
  header(tlv::Data, value);
  // The signed portion starts after the outer Data header and runs to the end of SignatureInfo.
  size_t portionBegin = buf->size();
  header(tlv::Name, nameValue);
  append(m_prefix.data(), m_prefix.size());
  if (last != nullptr) {
    header(tlv::GenericNameComponent, last->size());
    append(reinterpret_cast<const uint8_t*>(last->data()), last->size());
  }
  size_t nameEnd = buf->size();
  append(m_meta.data(), m_meta.size());
  header(tlv::Content, contentSize);
  if (write == nullptr) {
    for (const ByteRange& r : content) {
      // An empty range may carry a null pointer, so it is skipped.
      if (r.size > 0)
        append(r.data, r.size);
    }
  } else {
    size_t contentAt = buf->size();
    // Makes the room before pointers are taken, as resizing could move the buffer. The writer must
    // stay within contentSize bytes, and its failure leaves out untouched.
    buf->resize(contentAt + contentSize);
    if (!(*write)(ByteRange{buf->data() + portionBegin, nameEnd - portionBegin}, buf->data() + contentAt))
      return Status::error(Status::Code::IoError, "content could not be made");
  }
  append(info.wire(), info.size());
  size_t portionEnd = buf->size();
  header(tlv::SignatureValue, sigSize);
  size_t sigAt = buf->size();
  buf->resize(sigAt + sigSize);
  if (!signer.sign(buf->data() + portionBegin, portionEnd - portionBegin, buf->data() + sigAt))
    return Status::error(Status::Code::IoError, "signing failed");
  // Without a consumed argument the element must span the whole buffer, so a mismatch between
  // computed and written sizes ends in an error here.
  return Block::fromBuffer(ConstBufferPtr(std::move(buf)), 0, out);
}

} // namespace ndn
