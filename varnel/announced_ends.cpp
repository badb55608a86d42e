/*
 * Keeps one running end per stream, stamped from a counter that rises with every note, so the
 * stalest entry can be found.
 */
#include "varnel/announced_ends.hpp"

uint32_t AnnouncedEnds::note(const std::string& stream, uint32_t first, uint32_t last)
{
  ++m_clock;
  auto it = m_ends.find(stream);
  if (it == m_ends.end()) {
    makeRoom();
    m_ends[stream] = End{last, m_clock};
    return first;
  }
  End& e = it->second;
  e.used = m_clock;
  uint32_t from = first;
  // With e.end 10, [14, 20) returns 10; beyond maxGap it returns 14.
  if (e.end < first && first - e.end <= m_limits.maxGap)
    from = e.end;
  if (last > e.end)
    e.end = last;
  return from;
}

void AnnouncedEnds::makeRoom()
{
  if (m_ends.size() < m_limits.maxStreams || m_ends.empty())
    return;
  auto oldest = m_ends.begin();
  for (auto it = m_ends.begin(); it != m_ends.end(); ++it)
    if (it->second.used < oldest->second.used)
      oldest = it;
  m_ends.erase(oldest);
}
