// Ndn_socket: a message that came inside its announcement goes to reassembly as a fetched
// segment would, and is not fetched (inline_message.hpp); its writer counts it as fetched once
// the announcement is answered.
#include "varnel/ndn_socket.hpp"

#include "varnel/inline_message.hpp"
#include "varnel/secure/channel.hpp"

#include <iostream>

std::string Ndn_socket::inlineSuffix(uint32_t seq, const char* data, int len)
{
  // A keyed stream's segments are sealed: their plain bytes must not travel beside them.
  if (!m_inline.load() || std::atomic_load(&m_sendChannel))
    return "";
  return inline_message::suffix(seq, data, len);
}

bool Ndn_socket::takeInline(const std::string& key, const ndn::Block& params, const AnnouncedRange& range)
{
  // On a keyed stream only what passes the channel's check counts: every segment is fetched.
  if (!m_inline.load() || std::atomic_load(&m_recvChannel))
    return false;
  std::string segment, why;
  if (!inline_message::take(params.value(), params.value_size(), range, segment, why)) {
    // A bad one is fetched as if it were not there.
    if (!why.empty())
      std::cout << "inline message ignored: " << why << std::endl;
    return false;
  }
  // A repeated announcement of a message already delivered adds nothing.
  if (uint32_t(range.first) < qp.getWantSeq())
    return true;
  qp.pushDataSegment(key, segment.data(), int(segment.size()));
  return true;
}

void Ndn_socket::inlineAnswered(const ndn::Interest& announcement)
{
  // The reader has the announcement, and with it an inline message: no fetch will come for its
  // segment (a reader that does not take them fetches it at once; the segment stays held for that).
  if (!announcement.hasParameters())
    return;
  const ndn::Block& params = announcement.getParameters();
  AnnouncedRange range;
  std::string segment, why;
  if (parseAnnouncement(params.value(), params.value_size(), MAX_MESSAGE_SEGMENTS, range, why) != AnnounceParse::Ok ||
      !inline_message::take(params.value(), params.value_size(), range, segment, why))
    return;
  ndn::Name name;
  if (ndn::Name::fromUri(range.base + std::to_string(range.first), name).ok())
    m_store.sent(name);
}
