/*
 * Turns a one-segment message into text for its announcement and back, in a plain form (suffix,
 * take) and a sealed one (sealedSuffix, takeSealed). Both readers let carried() find their marker,
 * decode the hex under a size bound, and then compare the result with the announced range. Outputs
 * may already be filled when a reader returns false, so they count only on true.
 */
#include "varnel/inline_message.hpp"

#include "varnel/PriorQueuePool/PriorQueue.h"

#include "ndn/block.hpp"

namespace inline_message {
namespace {

const char kMarker[] = " i";
const char kSealedMarker[] = " d";
// Serves both markers, so they must stay equally long; the - 1 leaves out the terminating zero.
constexpr size_t kMarkerLen = sizeof kMarker - 1;
const char kHex[] = "0123456789abcdef";

int hexValue(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

// Hex text to bytes; false on an odd length or a character that is not lower-case hex.
bool unhex(const std::string& text, size_t pos, std::string& out)
{
  // pos must not exceed the text's size, or this wraps; carried() gives a position just past a
  // marker it found, at most the size.
  size_t n = text.size() - pos;
  if (n % 2 != 0)
    return false;
  out.resize(n / 2);
  for (size_t i = 0; i < n / 2; ++i) {
    int hi = hexValue(text[pos + 2 * i]), lo = hexValue(text[pos + 2 * i + 1]);
    if (hi < 0 || lo < 0)
      return false;
    // "4" and "1" give 4 << 4 | 1 = 65.
    out[i] = char(hi << 4 | lo);
  }
  return true;
}

void appendHex(std::string& out, const uint8_t* bytes, size_t n)
{
  for (size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
}

// The text after marker in the announcement's range text, for exactly one segment: false (why
// set when there is a marker but not for one segment) otherwise.
bool carried(const uint8_t* value, size_t size, const AnnouncedRange& range, const char* marker, std::string& text,
             size_t& hexAt, std::string& why)
{
  why.clear();
  ndn::Block block;
  if (value == nullptr || !ndn::Block::fromBuffer(value, size, block).ok())
    return false;
  text = block.valueAsString();
  // The range text's base ends at the last "/" and hex has none: the marker follows the range.
  size_t at = text.find(marker, range.base.size());
  if (at == std::string::npos)
    return false;
  // A range of 5-8 with a marker fails here as content for 3 segments.
  if (range.last != range.first + 1) {
    why = "inline content for " + std::to_string(range.last - range.first) + " segments";
    return false;
  }
  hexAt = at + kMarkerLen;
  return true;
}

} // namespace

std::string suffix(uint32_t seq, const char* data, int len)
{
  // This bound also keeps the copy below inside the fixed content buffer.
  if (len <= 0 || len > kMaxInlinePayload || data == nullptr)
    return "";
  char content[SEGMENT_HEADER + kMaxInlinePayload];
  // A one-segment message is its own first segment, hence seq twice; matchesRange() expects just
  // that.
  SegmentHeader::write(content, seq, seq, uint32_t(len));
  for (int i = 0; i < len; ++i)
    content[SEGMENT_HEADER + i] = data[i];
  std::string out(kMarker);
  out.reserve(kMarkerLen + 2 * size_t(SEGMENT_HEADER + len));
  appendHex(out, reinterpret_cast<const uint8_t*>(content), size_t(SEGMENT_HEADER + len));
  return out;
}

bool take(const uint8_t* value, size_t size, const AnnouncedRange& range, std::string& segment, std::string& why)
{
  std::string text;
  size_t hexAt = 0;
  if (!carried(value, size, range, kMarker, text, hexAt, why))
    return false;
  // The length is tested first, so oversized text is never decoded; each byte takes two digits.
  if (text.size() - hexAt > 2 * size_t(SEGMENT_HEADER + kMaxInlinePayload) || !unhex(text, hexAt, segment)) {
    why = "inline content is not hex of at most " + std::to_string(SEGMENT_HEADER + kMaxInlinePayload) + " bytes";
    return false;
  }
  return matchesRange(segment.data(), segment.size(), range, why);
}

bool matchesRange(const char* segment, size_t size, const AnnouncedRange& range, std::string& why)
{
  // Must come first: it ensures a whole header to read and keeps size - SEGMENT_HEADER from
  // wrapping.
  if (size <= size_t(SEGMENT_HEADER)) {
    why = "inline content of " + std::to_string(size) + " bytes has no payload";
    return false;
  }
  SegmentHeader h = SegmentHeader::read(segment);
  // For range 7-8 and a payload of 100 bytes, the header must say seq 7, seq_first 7 and len 100.
  if (h.seq != uint32_t(range.first) || h.seq_first != h.seq || h.len != size - SEGMENT_HEADER) {
    why = "inline segment header does not match the announced segment " + std::to_string(range.first);
    return false;
  }
  return true;
}

std::string sealedSuffix(int payloadLen, const uint8_t* wire, size_t size)
{
  if (payloadLen <= 0 || payloadLen > kMaxInlinePayload || wire == nullptr || size == 0 || size > kMaxSealedWire)
    return "";
  std::string out(kSealedMarker);
  out.reserve(kMarkerLen + 2 * size);
  appendHex(out, wire, size);
  return out;
}

bool takeSealed(const uint8_t* value, size_t size, const AnnouncedRange& range, ndn::Data& data, std::string& why)
{
  std::string text, wire;
  size_t hexAt = 0;
  if (!carried(value, size, range, kSealedMarker, text, hexAt, why))
    return false;
  // A marker with nothing after it decodes to an empty wire, which is refused here too.
  if (text.size() - hexAt > 2 * kMaxSealedWire || !unhex(text, hexAt, wire) || wire.empty()) {
    why = "inline packet is not hex of 1 to " + std::to_string(kMaxSealedWire) + " bytes";
    return false;
  }
  ndn::Block packet;
  ndn::Status st = ndn::Block::fromBuffer(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), packet);
  // A block can parse and still leave bytes over, so its size must equal the whole wire.
  if (st.ok() && packet.size() != wire.size())
    st = ndn::Status::malformed("bytes after the packet");
  if (st.ok())
    st = ndn::Data::decode(packet, data);
  if (!st.ok()) {
    why = "inline packet is no Data: " + st.message();
    return false;
  }
  ndn::Name expected;
  // With base "/a/b/" and first 7 only a packet named /a/b/7 passes; otherwise a packet for
  // another segment could be taken as this one.
  if (!ndn::Name::fromUri(range.base + std::to_string(range.first), expected).ok() || !(data.getName() == expected)) {
    why = "inline packet " + data.getName().toUri() + " is not the announced segment " + std::to_string(range.first);
    return false;
  }
  return true;
}

} // namespace inline_message
