// Ndn_socket: which announced segments are fetched when. The window keeps the Interests that
// announcements can cause in flight bounded, per sender stream and per socket, and the
// congestion window fits that to what the path delivers.
#include "varnel/ndn_socket.hpp"

#include <cstdlib>
#include <iostream>

namespace {
using namespace std::chrono_literals;

constexpr auto FIRST_FETCH_LIFETIME = 1000ms;
// Cap and refusal lines come at most this often per socket.
constexpr auto CAP_TRACE_EVERY = 5s;

const char* refusal(FetchWindow::Added a)
{
  switch (a) {
  case FetchWindow::Added::TooManyStreams: return "too many sender streams";
  case FetchWindow::Added::TooManyRanges: return "too many pending ranges in its stream";
  case FetchWindow::Added::TooManySegments: return "too many pending segments in its stream";
  default: return nullptr;
  }
}

// The segment number that ends a fetch name; false when it is not a decimal number.
bool segmentNumber(const ndn::Name& name, uint32_t& out)
{
  if (name.empty())
    return false;
  const auto& c = name.get(-1);
  if (c.value_size() == 0 || c.value_size() > 10)
    return false;
  uint64_t v = 0;
  for (size_t i = 0; i < c.value_size(); ++i) {
    uint8_t d = c.value_data()[i];
    if (d < '0' || d > '9')
      return false;
    v = v * 10 + (d - '0');
  }
  if (v > UINT32_MAX)
    return false;
  out = uint32_t(v);
  return true;
}
} // namespace

void Ndn_socket::queueFetches(const std::string& key, const std::string& base, int first, int last)
{
  // A repeated announcement (its answer was lost, so the writer sent it again) names segments
  // that reassembly has already: only the others are fetched.
  for (const auto& piece : qp.missing(key, uint32_t(first), uint32_t(last))) {
    FetchWindow::Added added = m_window.announce(key, base, piece.first, piece.second);
    if (const char* why = refusal(added)) {
      auto now = std::chrono::steady_clock::now();
      if (now - m_capTraced >= CAP_TRACE_EVERY) {
        m_capTraced = now;
        std::cout << "announcement of " << key << " " << first << "-" << last << " refused: " << why << std::endl;
      }
      return;
    }
  }
  pumpFetches();
}

void Ndn_socket::retryWhenRoom(const ndn::Interest& interest)
{
  m_deferred.push_back(interest);
  expressDeferred();
}

void Ndn_socket::expressDeferred()
{
  if (!state.load()) {
    m_deferred.clear();  // nobody reads any more
    return;
  }
  while (!m_deferred.empty() && m_activeFetches < m_path.allowed()) {
    ndn::Interest next = std::move(m_deferred.front());
    m_deferred.pop_front();
    express(next, false);
  }
}

bool Ndn_socket::queueOnPath() const
{
  auto least = m_rtt.minRtt();
  if (m_floor && m_floor->least().count() > 0 && (least.count() == 0 || m_floor->least() < least))
    least = m_floor->least();
  return m_path.queueShown(m_rtt.srtt(), least);
}

void Ndn_socket::pumpFetches()
{
  if (!state.load())
    return;  // nobody reads any more
  expressDeferred();
  std::string peer = peerPrefix();
  auto favoured = [&peer](const std::string& key) { return stream_signal::baseIsUnder(key, peer); };
  m_window.setPathCap(m_path.allowed());
  // Beyond the narrow cap the peer's stream widens only while its round trip shows no queue: a
  // long path needs that many fetches to be filled, a short one only fills a queue with them.
  // The least round trip it is held against is the least that any of our sockets saw to the
  // peer's process: one that started into a busy path has seen no empty one itself.
  if (peer != m_floorPeer) {
    m_floorPeer = peer;
    m_floor = PathFloor::floorFor(peer);
    if (m_floor && m_rtt.hasSample())
      m_floor->lower(m_rtt.minRtt());
  }
  m_window.setPeerWide(!queueOnPath());
  auto room = [this](const std::string& key, size_t n) { return qp.roomFor(key, n); };
  for (const FetchWindow::Fetch& f : m_window.take(favoured, room)) {
    ndn::Name name;
    if (!m_names.fetchName(f.base, f.seq, name)) {
      m_window.done(f.stream, f.seq);
      continue;
    }
    ndn::Interest request_int(name);
    request_int.setInterestLifetime(FIRST_FETCH_LIFETIME);
    express(request_int, false);
  }
  int cap = m_window.lastCapHit();
  auto now = std::chrono::steady_clock::now();
  if ((cap == 1 || cap == 2) && now - m_capTraced >= CAP_TRACE_EVERY) {
    m_capTraced = now;
    const FetchWindow::Limits& l = m_window.limits();
    if (cap == 1)
      std::cout << "fetch window: " << l.perStream << " segments of one stream in flight (" << l.peerStream
                << " of the peer's: the cap); the rest wait" << std::endl;
    else
      std::cout << "fetch window: " << l.perSocket << " segments in flight on this socket (the cap); the rest wait"
                << std::endl;
  }
}

void Ndn_socket::fetchTimedOut(const ndn::Interest& interest)
{
  auto now = std::chrono::steady_clock::now();
  m_path.timedOut(now - std::chrono::milliseconds(interest.getInterestLifetime().count()), now);
}

void Ndn_socket::fetchEnded(const ndn::Name& name, bool gaveUp)
{
  uint32_t seq = 0;
  if (!segmentNumber(name, seq))
    return;
  std::string key = m_names.keyOf(name);
  bool mine = m_window.isInFlight(key, seq);
  m_window.done(key, seq);
  if (gaveUp && mine) {
    // The stream's bytes already in the ring are still read, then read returns -1.
    m_window.drop(key);
    qp.failStream(key, "the fetch of " + name.toUri() + " gave up");
    if (isPeerStream(key))
      endStream(StreamEnd::FetchFailed, name.toUri());
  }
  pumpAfterFetch();
}

void Ndn_socket::pumpAfterFetch()
{
  if (m_face.inHandlers()) {
    m_pumpPending = true;
    return;
  }
  pumpFetches();
  failIfStalledAfterPeer();
}

void Ndn_socket::pumpDeferred()
{
  while (m_pumpPending) {
    m_pumpPending = false;
    pumpFetches();
    failIfStalledAfterPeer();
  }
}
