/*
 * Sorts segment bases into peer and foreign by comparing strings. bind picks the mode and the
 * prefix, admit pins the first base that matches, and check gives the same verdict without
 * changing anything. Both go through judge, which reads the shared mode, prefix and pin and takes
 * no lock itself, so its callers must hold m_mutex.
 */
#include "varnel/peer_filter.hpp"

#include "varnel/stream_end.hpp"

namespace {

// base = prefix + "/" + at least one more component + "/" (a stamp, as writers make them).
bool stampedUnder(const std::string& base, const std::string& prefix)
{
  // The size test asks for a non-empty stamp: under "/a", "/a/s/" has 5 characters and passes (5 >
  // 4), while "/a//" has 4 and fails.
  return stream_signal::baseIsUnder(base, prefix) && base.size() > prefix.size() + 2 && base.back() == '/';
}

// base = serverPrefix + digits + "/" + at least one more byte, ending in "/".
bool underFamily(const std::string& base, const std::string& serverPrefix)
{
  if (serverPrefix.empty() || base.compare(0, serverPrefix.size(), serverPrefix) != 0)
    return false;
  size_t i = serverPrefix.size();
  // For the server prefix "/x/S", the base "/x/S12/t/" stops at the slash after 12 and is then
  // tested under "/x/S12"; "/x/S/t/" has no digits and is refused.
  size_t digits = base.find_first_not_of("0123456789", i);
  if (digits == std::string::npos || digits == i || base[digits] != '/')
    return false;
  return stampedUnder(base, base.substr(0, digits));
}

} // namespace

void PeerFilter::bind(const std::string& daddr)
{
  static const std::string rendezvous = "_base";
  std::lock_guard<std::mutex> lk(m_mutex);
  bool family = daddr.size() > rendezvous.size() &&
                daddr.compare(daddr.size() - rendezvous.size(), rendezvous.size(), rendezvous) == 0;
  m_mode = family ? Mode::Family : Mode::Prefix;
  m_peer = family ? daddr.substr(0, daddr.size() - rendezvous.size()) : daddr;
  // A pin survives a new bind only if it also fits the new peer; otherwise the next matching base
  // is pinned afresh.
  bool keep = family ? underFamily(m_pinned, m_peer) : stampedUnder(m_pinned, m_peer);
  if (!keep)
    m_pinned.clear();
}

void PeerFilter::refuseUntilBound()
{
  std::lock_guard<std::mutex> lk(m_mutex);
  // Only Open turns into Closed, so calling this after bind does not undo the binding.
  if (m_mode == Mode::Open)
    m_mode = Mode::Closed;
}

bool PeerFilter::underPeer(const std::string& base) const
{
  if (m_mode == Mode::Family)
    return underFamily(base, m_peer);
  return stampedUnder(base, m_peer);
}

PeerFilter::Verdict PeerFilter::judge(const std::string& base) const
{
  if (m_mode == Mode::Open)
    return Verdict::Open;
  if (m_mode == Mode::Closed)
    return Verdict::Foreign;
  // Once pinned, even another base under the peer's own prefix is foreign.
  if (!m_pinned.empty())
    return base == m_pinned ? Verdict::Peer : Verdict::Foreign;
  return underPeer(base) ? Verdict::Peer : Verdict::Foreign;
}

PeerFilter::Verdict PeerFilter::admit(const std::string& base)
{
  std::lock_guard<std::mutex> lk(m_mutex);
  Verdict v = judge(base);
  if (v == Verdict::Peer && m_pinned.empty())
    m_pinned = base;
  if (v == Verdict::Foreign)
    ++m_refused;
  return v;
}

PeerFilter::Verdict PeerFilter::check(const std::string& base) const
{
  std::lock_guard<std::mutex> lk(m_mutex);
  return judge(base);
}

std::string PeerFilter::pinned() const
{
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_pinned;
}

uint64_t PeerFilter::refused() const
{
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_refused;
}
