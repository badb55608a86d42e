#include "varnel/segment_store.hpp"

#include <algorithm>
#include <limits>

namespace {
// How often a writer that waits for room looks for segments whose reader has gone.
constexpr auto EXPIRY_POLL = std::chrono::milliseconds(200);
} // namespace

// Both times start at construction, so the reader gets a full keep before its silence counts.
// m_lastAdded copies m_lastAsked, which must therefore stay declared first.
SegmentStore::SegmentStore(size_t bound, std::chrono::milliseconds keep)
  : m_bound(bound), m_keep(keep), m_lastAsked(Clock::now()), m_lastAdded(m_lastAsked)
{
}

// A larger bound may admit a waiting writer at once, hence the wake-up.
void SegmentStore::setLimits(size_t bound, std::chrono::milliseconds keep)
{
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_bound = bound;
    m_keep = keep;
  }
  m_room.notify_all();
}

std::string SegmentStore::keyOf(const ndn::Name& name)
{
  ndn::Block b = name.wireEncode();
  return std::string(reinterpret_cast<const char*>(b.wire()), b.size());
}

std::string SegmentStore::keyOfWire(const ndn::Block& wire) { return keyOfWire(wire, ndn::tlv::Data); }

std::string SegmentStore::keyOfWire(const ndn::Block& wire, uint32_t packetType)
{
  // Data (and Interest) = TYPE LENGTH Name ...: the key is the Name element as it is on the wire.
  if (!wire.isValid() || wire.type() != packetType)
    return std::string();
  const uint8_t* pos = wire.value();
  const uint8_t* end = wire.value_end();
  const uint8_t* begin = pos;
  uint64_t type = 0, length = 0;
  if (!ndn::tlv::readVarNumber(pos, end, type) || type != ndn::tlv::Name || !ndn::tlv::readVarNumber(pos, end, length) ||
      length > uint64_t(end - pos))
    return std::string();
  return std::string(reinterpret_cast<const char*>(begin), size_t(pos - begin) + size_t(length));
}

bool SegmentStore::waiterDone() const
{
  return m_unfetchedBytes == 0 || (m_writerWants != 0 && fits(m_writerWants));
}

// Fetched bytes do not count, since they can be evicted. With a bound of 100 and 60 unfetched, 40
// fits and 41 waits; with nothing unfetched, even 500 passes.
bool SegmentStore::fits(size_t bytes) const
{
  return m_unfetchedBytes == 0 || m_unfetchedBytes + bytes <= m_bound;
}

bool SegmentStore::reserve(size_t bytes)
{
  std::unique_lock<std::mutex> lk(m_mutex);
  for (;;) {
    expire(Clock::now());
    if (m_closed)
      return false;
    if (fits(bytes))
      break;
    m_writerWants = bytes;
    m_room.wait_for(lk, EXPIRY_POLL);
    m_writerWants = 0;
  }
  // fetched segments make way for the new message; what is unfetched stays
  evictFetched(bytes);
  return true;
}

void SegmentStore::add(const ndn::Name& name, Segment segment)
{
  if (!segment)
    return;
  std::string key = keyOf(name);
  std::lock_guard<std::mutex> lk(m_mutex);
  addLocked(std::move(key), std::move(segment), Clock::now());
}

void SegmentStore::addAll(std::vector<ndn::Block>& wires)
{
  std::vector<std::string> keys;
  keys.reserve(wires.size());
  for (const ndn::Block& w : wires)
    keys.push_back(keyOfWire(w));
  std::lock_guard<std::mutex> lk(m_mutex);
  Clock::time_point now = Clock::now();
  for (size_t i = 0; i < wires.size(); ++i) {
    if (!keys[i].empty())
      addLocked(std::move(keys[i]), std::move(wires[i]), now);
  }
}

void SegmentStore::addLocked(std::string key, Segment segment, Clock::time_point now)
{
  size_t bytes = segment->size();
  if (m_entries.count(key) != 0)
    erase(key);  // a name is published once; a repeat replaces it
  Entry e;
  e.segment = std::move(segment);
  e.bytes = bytes;
  e.at = now;
  auto it = m_entries.emplace(std::move(key), std::move(e)).first;
  it->second.pos = m_unfetched.insert(m_unfetched.end(), &*it);
  m_heldBytes += bytes;
  m_unfetchedBytes += bytes;
  m_lastAdded = now;
  m_readerHasAll = false;
}

SegmentStore::Segment SegmentStore::answer(const ndn::Name& name)
{
  Segment out;
  std::string key;
  // whatever copy may still be queued: this caller hands the segment on itself
  if (lookup(name, std::numeric_limits<uint64_t>::max(), out, key) != Lookup::Held)
    return Segment();
  sentKey(key, 0);
  return out;
}

SegmentStore::Lookup SegmentStore::lookup(const ndn::Name& name, uint64_t written, Segment& out,
                                          std::string& key) const
{
  key = keyOf(name);
  return lookupKey(written, out, key);
}

SegmentStore::Lookup SegmentStore::lookup(const ndn::Interest& fetch, uint64_t written, Segment& out,
                                          std::string& key) const
{
  key = keyOfWire(fetch.wireEncode(), ndn::tlv::Interest);
  if (key.empty())
    key = keyOf(fetch.getName());
  return lookupKey(written, out, key);
}

const SegmentStore::Node* SegmentStore::findLocked(const std::string& key) const
{
  // A reader fetches in order: its next fetch is mostly for the oldest segment not fetched yet,
  // found without the hash and the bucket's walk.
  if (!m_unfetched.empty() && m_unfetched.front()->first == key)
    return m_unfetched.front();
  auto it = m_entries.find(key);
  return it == m_entries.end() ? nullptr : &*it;
}

SegmentStore::Lookup SegmentStore::lookupKey(uint64_t written, Segment& out, const std::string& key) const
{
  std::lock_guard<std::mutex> lk(m_mutex);
  const Node* n = findLocked(key);
  if (n == nullptr)
    return Lookup::Missing;
  if (n->second.fetched && n->second.putMark > written)
    return Lookup::Queued;
  out = n->second.segment;
  return Lookup::Held;
}

void SegmentStore::sent(const ndn::Name& name, uint64_t putMark) { sentKey(keyOf(name), putMark); }

void SegmentStore::sentKey(const std::string& key, uint64_t putMark)
{
  bool wake;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    sentLocked(key, putMark, Clock::now());
    wake = waiterDone();
  }
  if (wake)
    m_room.notify_all();
}

void SegmentStore::sentLocked(const std::string& key, uint64_t putMark, Clock::time_point now, bool mayBeAsked)
{
  Node* node = const_cast<Node*>(findLocked(key));   // the map's own entry, found in a const call
  if (node == nullptr)
    return;
  Entry& e = node->second;
  if (e.fetched) {
    m_fetched.erase(e.pos);
  } else {
    m_unfetched.erase(e.pos);
    e.fetched = true;
    m_unfetchedBytes -= e.bytes;
  }
  if (e.carried) {
    m_carried.erase(e.carriedAt);
    e.carried = false;
  }
  e.at = now;
  e.putMark = putMark;
  e.pos = m_fetched.insert(m_fetched.end(), node);
  m_lastAsked = now;
  if (mayBeAsked)
    m_lastServed = now;
  m_readerUnreachable = false;
  ++m_answered;
}

void SegmentStore::taken(const ndn::Name& name)
{
  std::string key = keyOf(name);
  bool wake;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end())
      return;
    // A Data answer of ours still on its way stays marked as queued: a retry finds that copy.
    sentLocked(key, it->second.putMark, Clock::now(), false);
    wake = waiterDone();
  }
  if (wake)
    m_room.notify_all();
}

void SegmentStore::carried(const std::string& base, uint32_t seq, const ndn::Name& name)
{
  std::string key = keyOf(name);
  std::lock_guard<std::mutex> lk(m_mutex);
  auto it = m_entries.find(key);
  if (it == m_entries.end() || it->second.fetched || it->second.carried)
    return;
  it->second.carried = true;
  it->second.carriedAt = {base, seq};
  m_carried[it->second.carriedAt] = it->first;
}

void SegmentStore::answeredFrom(const std::string& base, uint32_t first)
{
  bool wake = false;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    Clock::time_point now = Clock::now();
    auto c = m_carried.lower_bound({base, 0});
    while (c != m_carried.end() && c->first.first == base && c->first.second < first) {
      std::string key = c->second;
      ++c;  // sentLocked takes the entry out of m_carried
      auto it = m_entries.find(key);
      // A reader that missed its announcement fetches it now: a close waits the quiet for that.
      if (it != m_entries.end())
        sentLocked(key, it->second.putMark, now, true);
    }
    wake = waiterDone();
  }
  if (wake)
    m_room.notify_all();
}

bool SegmentStore::waitAllFetched(std::chrono::milliseconds timeout)
{
  std::unique_lock<std::mutex> lk(m_mutex);
  // a closed store or an unreachable reader will see no more fetches: no use waiting on
  m_room.wait_for(lk, timeout, [&] { return m_unfetchedBytes == 0 || m_closed || noReader(); });
  return m_unfetchedBytes == 0;
}

bool SegmentStore::lingerUntilFetched()
{
  std::unique_lock<std::mutex> lk(m_mutex);
  // Also when nothing was fetched yet: a message written just before close is still on its way.
  // Segments the reader got from a forwarder's store stay unfetched here: its word counts.
  while (m_unfetchedBytes > 0 && !noReader() && !m_readerHasAll &&
         Clock::now() - std::max(m_lastAsked, m_lastAdded) <= m_keep)
    m_room.wait_for(lk, EXPIRY_POLL);
  return m_unfetchedBytes == 0 || m_readerHasAll;
}

void SegmentStore::lingerWhileAsked(std::chrono::milliseconds quiet)
{
  std::unique_lock<std::mutex> lk(m_mutex);
  while (!noReader() && !m_readerHasAll && Clock::now() - m_lastServed < quiet)
    m_room.wait_for(lk, EXPIRY_POLL);
}

void SegmentStore::readerHasAll()
{
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_readerHasAll = true;
  }
  m_room.notify_all();
}

void SegmentStore::readerUnreachable()
{
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_readerUnreachable = true;
  }
  m_room.notify_all();
}

void SegmentStore::readerGone()
{
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_readerGone = true;
  }
  m_room.notify_all();
}

void SegmentStore::close()
{
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_closed = true;
  }
  m_room.notify_all();
}

void SegmentStore::expireOld()
{
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    expire(Clock::now());
  }
  m_room.notify_all();
}

void SegmentStore::expire(Clock::time_point now)
{
  while (!m_fetched.empty() && now - m_fetched.front()->second.at > m_keep)
    erase(m_fetched.front()->first);
  // unfetched Data goes only once its reader has stopped asking for anything
  if (now - m_lastAsked <= m_keep)
    return;
  while (!m_unfetched.empty() && now - m_unfetched.front()->second.at > m_keep)
    erase(m_unfetched.front()->first);
}

void SegmentStore::evictFetched(size_t room)
{
  while (!m_fetched.empty() && m_heldBytes + room > m_bound)
    erase(m_fetched.front()->first);
}

void SegmentStore::erase(const std::string& key)
{
  // key may be the entry's own (the caller's reference dies with it): used only to find it.
  auto it = m_entries.find(key);
  if (it == m_entries.end())
    return;
  Entry& e = it->second;
  m_heldBytes -= e.bytes;
  if (e.carried)
    m_carried.erase(e.carriedAt);
  if (e.fetched) {
    m_fetched.erase(e.pos);
  } else {
    m_unfetched.erase(e.pos);
    m_unfetchedBytes -= e.bytes;
  }
  m_entries.erase(it);
}

size_t SegmentStore::heldBytes() const
{
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_heldBytes;
}

bool SegmentStore::unfetched(const ndn::Name& name) const
{
  std::string key = keyOf(name);
  std::lock_guard<std::mutex> lk(m_mutex);
  auto it = m_entries.find(key);
  return it != m_entries.end() && !it->second.fetched;
}

bool SegmentStore::readerMayFetch() const
{
  std::lock_guard<std::mutex> lk(m_mutex);
  return !noReader();
}

size_t SegmentStore::unfetchedBytes() const
{
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_unfetchedBytes;
}

size_t SegmentStore::segments() const
{
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_entries.size();
}

// Counts repeated sends of the same segment too.
uint64_t SegmentStore::answered() const
{
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_answered;
}
