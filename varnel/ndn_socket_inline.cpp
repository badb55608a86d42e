// Ndn_socket: a message that came inside its announcement goes to reassembly as a fetched
// segment would, and is not fetched (inline_message.hpp).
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
