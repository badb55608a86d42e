// libFuzzer target: messages carried in announcements, on any bytes. The input is an
// announcement's parameters value; whatever parses as a range is offered to both inline readers
// (segment content, and a keyed stream's sealed Data packet), whose results must keep their
// promises: a taken segment matches the announced one and fits the bound, a taken packet is
// named as the announced segment. Then the input's tail as a payload must come back unchanged
// from the text a writer would append.
#include "varnel/announcement.hpp"
#include "varnel/inline_message.hpp"

#include "varnel/PriorQueuePool/PriorQueue.h"

#include "ndn/block.hpp"
#include "ndn/tlv.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool ok)
{
  if (!ok)
    std::abort();
}

void offered(const uint8_t* data, size_t size)
{
  AnnouncedRange r;
  std::string why;
  if (parseAnnouncement(data, size, MAX_MESSAGE_SEGMENTS, r, why) != AnnounceParse::Ok)
    return;
  std::string segment;
  if (inline_message::take(data, size, r, segment, why)) {
    check(r.last == r.first + 1);
    check(segment.size() > size_t(SEGMENT_HEADER) &&
          segment.size() <= size_t(SEGMENT_HEADER + inline_message::kMaxInlinePayload));
    check(inline_message::matchesRange(segment.data(), segment.size(), r, why));
  }
  ndn::Data packet;
  if (inline_message::takeSealed(data, size, r, packet, why)) {
    check(r.last == r.first + 1);
    ndn::Name expected;
    check(ndn::Name::fromUri(r.base + std::to_string(r.first), expected).ok() && packet.getName() == expected);
  }
}

void roundTrip(const uint8_t* data, size_t size)
{
  const int len = int(size > size_t(inline_message::kMaxInlinePayload) ? inline_message::kMaxInlinePayload : size);
  if (len == 0)
    return;
  const char* payload = reinterpret_cast<const char*>(data);
  std::string text = "/f/1/7-8" + inline_message::suffix(7, payload, len);
  ndn::Block wire = ndn::encoding::makeBinaryBlock(ANNOUNCE_TYPE, text.data(), text.size());
  AnnouncedRange r;
  std::string why, segment;
  check(parseAnnouncement(wire.wire(), wire.size(), MAX_MESSAGE_SEGMENTS, r, why) == AnnounceParse::Ok);
  check(inline_message::take(wire.wire(), wire.size(), r, segment, why));
  check(segment.compare(SEGMENT_HEADER, std::string::npos, payload, size_t(len)) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  offered(data, size);
  roundTrip(data, size);
  return 0;
}
