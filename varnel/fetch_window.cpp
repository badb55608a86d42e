/*
 * Moves each segment number from a stream's queued ranges to its flying set and then out:
 * announce() queues what is in neither, take() moves the lowest numbers across under the caps, and
 * done() or drop() frees their places. A number is thus in at most one of the two, and m_inFlight
 * stays the sum of the flying sets' sizes.
 */
#include "varnel/fetch_window.hpp"

#include <algorithm>

std::vector<std::pair<uint32_t, uint32_t>> FetchWindow::minus(const std::set<uint32_t>& flying, uint32_t first,
                                                              uint32_t last)
{
  std::vector<std::pair<uint32_t, uint32_t>> out;
  uint32_t from = first;
  for (auto it = flying.lower_bound(first); it != flying.end() && *it < last; ++it) {
    // Each flying number splits the range: [3, 10) with 5 and 6 flying gives [3, 5) and [7, 10).
    // At 6, from is 6 already, so no empty piece is pushed.
    if (*it > from)
      out.push_back({from, *it});
    from = *it + 1;
  }
  if (from < last)
    out.push_back({from, last});
  return out;
}

namespace {

// Segments of [first, last) already covered by the disjoint ranges.
size_t covered(const std::map<uint32_t, uint32_t>& ranges, uint32_t first, uint32_t last)
{
  size_t n = 0;
  auto it = ranges.upper_bound(first);
  // The range before may start at or below first and still reach past it; if it ends earlier, a <
  // b drops it.
  if (it != ranges.begin())
    --it;
  for (; it != ranges.end() && it->first < last; ++it) {
    uint32_t a = std::max(first, it->first), b = std::min(last, it->second);
    if (a < b)
      n += b - a;
  }
  return n;
}

} // namespace

size_t FetchWindow::merge(Stream& s, uint32_t first, uint32_t last)
{
  // Counted before the ranges change: afterwards new numbers cannot be told from old ones.
  size_t fresh = (last - first) - covered(s.ranges, first, last);
  uint32_t a = first, b = last;
  auto it = s.ranges.upper_bound(a);
  // Ranges that only touch are joined too, which keeps the map free of adjacent ones: [5, 8) added
  // to [2, 5) and [8, 9) leaves [2, 9), with fresh 3.
  if (it != s.ranges.begin() && std::prev(it)->second >= a)
    --it;
  while (it != s.ranges.end() && it->first <= b) {
    a = std::min(a, it->first);
    b = std::max(b, it->second);
    it = s.ranges.erase(it);
  }
  s.ranges.emplace(a, b);
  s.queued += fresh;
  return fresh;
}

FetchWindow::Added FetchWindow::announce(const std::string& stream, const std::string& base, uint32_t first,
                                         uint32_t last)
{
  if (first >= last)
    return Added::Nothing;
  auto found = m_streams.find(stream);
  if (found == m_streams.end() && m_streams.size() >= m_limits.maxStreams)
    return Added::TooManyStreams;
  Stream probe;
  Stream& s = found != m_streams.end() ? found->second : probe;
  auto pieces = minus(s.flying, first, last);
  size_t fresh = 0;
  for (auto& p : pieces)
    fresh += (p.second - p.first) - covered(s.ranges, p.first, p.second);
  if (fresh == 0)
    return Added::Nothing;
  if (s.queued + fresh > m_limits.maxQueued)
    return Added::TooManySegments;
  // A merge adds at most one range per piece.
  if (s.ranges.size() + pieces.size() > m_limits.maxRanges)
    return Added::TooManyRanges;
  // Reached only after every limit has passed, so an announcement is queued whole or not at all.
  Stream& target = found != m_streams.end() ? found->second : m_streams[stream];
  target.base = base;
  for (auto& p : pieces)
    merge(target, p.first, p.second);
  return Added::Queued;
}

// Needs a non-empty queue, which take() ensures by testing queued. A map key cannot be changed in
// place, so [4, 9) is erased and [5, 9) put back.
uint32_t FetchWindow::popLowest(Stream& s)
{
  auto it = s.ranges.begin();
  uint32_t seq = it->first;
  uint32_t end = it->second;
  s.ranges.erase(it);
  if (seq + 1 < end)
    s.ranges.emplace(seq + 1, end);
  --s.queued;
  return seq;
}

std::vector<FetchWindow::Fetch> FetchWindow::take(const std::function<bool(const std::string&)>& favoured,
                                                  const std::function<bool(const std::string&, size_t)>& room)
{
  std::vector<Fetch> out;
  m_lastCap = 0;
  std::vector<std::string> keys;
  for (auto& kv : m_streams)
    if (kv.second.queued > 0)
      keys.push_back(kv.first);
  if (keys.empty())
    return out;
  // The hash map's order can change as it grows; sorted keys give m_turn a steady order to rotate
  // over.
  std::sort(keys.begin(), keys.end());
  size_t start = m_turn++ % keys.size();
  for (size_t k = 0; k < keys.size(); ++k) {
    const std::string& key = keys[(start + k) % keys.size()];
    Stream& s = m_streams[key];
    bool free = favoured && favoured(key);
    while (s.queued > 0) {
      if (m_inFlight >= m_pathCap && !s.flying.empty()) {
        // A stream held back later in the same round overwrites this, so the last one's cap is
        // reported.
        m_lastCap = 3;
        break;
      }
      if (m_inFlight >= m_limits.perSocket && !free && !s.flying.empty()) {
        m_lastCap = 2;
        break;
      }
      if (s.flying.size() >= (free && m_peerWide ? std::max(m_limits.peerStream, m_limits.perStream) : m_limits.perStream)) {
        m_lastCap = 1;
        break;
      }
      if (room && !s.flying.empty() && !room(key, s.flying.size() + 1)) {
        m_lastCap = 4;
        break;
      }
      uint32_t seq = popLowest(s);
      s.flying.insert(seq);
      ++m_inFlight;
      out.push_back({key, s.base, seq});
    }
  }
  return out;
}

void FetchWindow::done(const std::string& stream, uint32_t seq)
{
  auto it = m_streams.find(stream);
  // A number not in flight, as after drop() or a second done(), must return before the decrement,
  // or m_inFlight would wrap below zero.
  if (it == m_streams.end() || it->second.flying.erase(seq) == 0)
    return;
  --m_inFlight;
  forgetIfIdle(stream);
}

void FetchWindow::drop(const std::string& stream)
{
  auto it = m_streams.find(stream);
  if (it == m_streams.end())
    return;
  m_inFlight -= it->second.flying.size();
  m_streams.erase(it);
}

// Finished streams would otherwise keep counting towards maxStreams until new ones were refused.
void FetchWindow::forgetIfIdle(const std::string& key)
{
  auto it = m_streams.find(key);
  if (it != m_streams.end() && it->second.queued == 0 && it->second.flying.empty())
    m_streams.erase(it);
}

size_t FetchWindow::inFlight(const std::string& stream) const
{
  auto it = m_streams.find(stream);
  return it == m_streams.end() ? 0 : it->second.flying.size();
}

size_t FetchWindow::queued(const std::string& stream) const
{
  auto it = m_streams.find(stream);
  return it == m_streams.end() ? 0 : it->second.queued;
}

bool FetchWindow::isInFlight(const std::string& stream, uint32_t seq) const
{
  auto it = m_streams.find(stream);
  return it != m_streams.end() && it->second.flying.count(seq) != 0;
}
