// Ndn_socket: a peer that left after its end of stream leaves its segments to be fetched to
// that end. When bytes before the end are missing and nothing of its stream is queued or in
// flight any more (their announcements were lost, say, and the writer that would send them
// again is gone), nothing would ever bring them: the stream fails there, so the reader gets
// the bytes delivered and then -1 instead of waiting for ever.
#include "varnel/ndn_socket.hpp"

void Ndn_socket::failIfStalledAfterPeer()
{
  if (!m_peerEnded || m_end.load() != StreamEnd::PeerGone || m_peerEndedKey.empty())
    return;
  const std::string& key = m_peerEndedKey;
  if (m_window.queued(key) != 0 || m_window.inFlight(key) != 0 || !qp.isShortOfEnd(key))
    return;
  qp.failStream(key, "the peer left before its segments up to its end came, and none is fetched any more");
}
