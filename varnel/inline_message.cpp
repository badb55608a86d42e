/*
 * Turns a one-segment message into hex text for its announcement and recovers the segment from
 * such text. suffix() lays out header and payload, then encodes them behind the marker. take()
 * finds that marker after the range, decodes through unhex() and accepts the bytes only if their
 * header agrees with the range. kHex and hexValue() must keep the same alphabet.
 */
#include "varnel/inline_message.hpp"

#include "varnel/PriorQueuePool/PriorQueue.h"

#include "ndn/block.hpp"

namespace inline_message {
namespace {

const char kMarker[] = " i";
// sizeof counts the terminating NUL, so this is 3 - 1 = 2.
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
  // pos must not exceed text.size(), or this unsigned subtraction wraps.
  size_t n = text.size() - pos;
  if (n % 2 != 0)
    return false;
  out.resize(n / 2);
  for (size_t i = 0; i < n / 2; ++i) {
    int hi = hexValue(text[pos + 2 * i]), lo = hexValue(text[pos + 2 * i + 1]);
    if (hi < 0 || lo < 0)
      return false;
    out[i] = char(hi << 4 | lo);
  }
  return true;
}

} // namespace

std::string suffix(uint32_t seq, const char* data, int len)
{
  if (len <= 0 || len > kMaxInlinePayload || data == nullptr)
    return "";
  char content[SEGMENT_HEADER + kMaxInlinePayload];
  SegmentHeader::write(content, seq, seq, uint32_t(len));
  for (int i = 0; i < len; ++i)
    content[SEGMENT_HEADER + i] = data[i];
  std::string out(kMarker);
  out.reserve(kMarkerLen + 2 * size_t(SEGMENT_HEADER + len));
  for (int i = 0; i < SEGMENT_HEADER + len; ++i) {
    // Unsigned first: a negative char would index before kHex. Byte 0x2f becomes "2f".
    auto b = static_cast<unsigned char>(content[i]);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool take(const uint8_t* value, size_t size, const AnnouncedRange& range, std::string& segment, std::string& why)
{
  why.clear();
  ndn::Block block;
  if (value == nullptr || !ndn::Block::fromBuffer(value, size, block).ok())
    return false;
  std::string text = block.valueAsString();
  // The range text's base ends at the last "/" and hex has none: the marker follows the range.
  size_t at = text.find(kMarker, range.base.size());
  if (at == std::string::npos)
    return false;
  // last is exclusive: 7-8 announces segment 7 alone.
  if (range.last != range.first + 1) {
    why = "inline content for " + std::to_string(range.last - range.first) + " segments";
    return false;
  }
  size_t hexAt = at + kMarkerLen;
  // The length is checked first, so oversized text is never decoded.
  if (text.size() - hexAt > 2 * size_t(SEGMENT_HEADER + kMaxInlinePayload) || !unhex(text, hexAt, segment)) {
    why = "inline content is not hex of at most " + std::to_string(SEGMENT_HEADER + kMaxInlinePayload) + " bytes";
    return false;
  }
  // Guarantees a whole header to read and keeps the length subtraction below from wrapping.
  if (segment.size() <= size_t(SEGMENT_HEADER)) {
    why = "inline content of " + std::to_string(segment.size()) + " bytes has no payload";
    return false;
  }
  SegmentHeader h = SegmentHeader::read(segment.data());
  // On a mismatch segment already holds the decoded bytes, so only the return value tells whether
  // they count.
  if (h.seq != uint32_t(range.first) || h.seq_first != h.seq || h.len != segment.size() - SEGMENT_HEADER) {
    why = "inline segment header does not match the announced segment " + std::to_string(range.first);
    return false;
  }
  return true;
}

} // namespace inline_message
