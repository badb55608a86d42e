// Ndn_socket: a message that came inside its announcement goes to reassembly as a fetched
// segment would, and is not fetched (inline_message.hpp); its writer counts it as fetched once
// the announcement is answered.
#include "varnel/ndn_socket.hpp"

#include "varnel/inline_message.hpp"
#include "varnel/secure/channel.hpp"

#include <iostream>

std::string Ndn_socket::inlineSuffix(uint32_t seq, const char* data, int len, const ndn::Block& wire)
{
  if (!m_inline.load())
    return "";
  // A keyed stream's segments are sealed: their plain bytes must not travel beside them.
  if (std::atomic_load(&m_sendChannel))
    return wire.isValid() ? inline_message::sealedSuffix(len, wire.wire(), wire.size()) : "";
  return inline_message::suffix(seq, data, len);
}

bool Ndn_socket::takeInline(const std::string& key, const ndn::Block& params, const AnnouncedRange& range)
{
  if (!m_inline.load())
    return false;
  std::string segment, why;
  const char* bytes = nullptr;
  size_t size = 0;
  ndn::Data sealed;
  ndn::Buffer scratch;
  if (std::atomic_load(&m_recvChannel)) {
    // Only what passes the channel's check counts, as for a fetched segment (openSegment traces
    // a refusal); a refused one is fetched.
    if (!inline_message::takeSealed(params.value(), params.value_size(), range, sealed, why) ||
        !openSegment(sealed, scratch, bytes, size) || !inline_message::matchesRange(bytes, size, range, why)) {
      if (!why.empty())
        std::cout << "inline message ignored: " << why << std::endl;
      return false;
    }
  } else {
    if (!inline_message::take(params.value(), params.value_size(), range, segment, why)) {
      // A bad one is fetched as if it were not there.
      if (!why.empty())
        std::cout << "inline message ignored: " << why << std::endl;
      return false;
    }
    bytes = segment.data();
    size = segment.size();
  }
  // A repeated announcement of a message already delivered adds nothing.
  if (uint32_t(range.first) < qp.getWantSeq())
    return true;
  qp.pushDataSegment(key, bytes, int(size));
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
  ndn::Data sealed;
  if (parseAnnouncement(params.value(), params.value_size(), MAX_MESSAGE_SEGMENTS, range, why) != AnnounceParse::Ok)
    return;
  // It has what was carried before too, or fetches what it missed (a lost answer of theirs must
  // not leave a close waiting for them).
  m_store.answeredFrom(range.base, uint32_t(range.first));
  if (!inline_message::take(params.value(), params.value_size(), range, segment, why) &&
      !inline_message::takeSealed(params.value(), params.value_size(), range, sealed, why))
    return;
  ndn::Name name;
  if (ndn::Name::fromUri(range.base + std::to_string(range.first), name).ok())
    m_store.taken(name);
}
