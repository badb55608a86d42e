/*
 * Reassembles the messages of many streams and passes their bytes, in sequence order within each
 * stream, to the one ring r_queue. A stream keeps the message starting at wantSeq in headQueue and
 * later ones in waitQueues, keyed by their first segment. push validates a segment, asks admit for
 * memory and stores it; drain then moves full heads to the ring and promotes the next waiting
 * message. Methods without a key work on cur, so selectStream must come first. Each change in
 * stored bytes goes through charge or releaseAll, which keep held and totalHeld in step.
 */
#include "varnel/PriorQueuePool/QueuePool.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <utility>

QueuePool::QueuePool()
{
  // An entry exists from the start, so cur points at a real stream even before the first
  // selectStream.
  auto it = streams.emplace(std::string(), Stream()).first;
  cur = &it->second;
  curKey = it->first;
}

QueuePool::~QueuePool() = default;

bool QueuePool::selectStream(const std::string& key)
{
  auto it = streams.find(key);
  bool fresh = it == streams.end();
  if (fresh) {
    // Eviction comes before the insertion, to make room for the new entry. cur still names the
    // previously selected stream here, and evictOne will not pick that one.
    if (streams.size() >= MAX_STREAMS)
      evictOne();
    it = streams.emplace(key, Stream()).first;
  }
  cur = &it->second;
  curKey = key;
  cur->lastUse = ++tick;
  // initSelf acts on cur, so it has to wait until cur points at the new entry.
  if (fresh)
    initSelf();
  return fresh;
}

void QueuePool::evictOne()
{
  // Forget the least recently used stream that holds nothing; if every stream is mid-message,
  // the least recently used of all (a stream that went quiet mid-message never completes).
  auto victim = streams.end();
  auto busyVictim = streams.end();
  for (auto it = streams.begin(); it != streams.end(); ++it) {
    // Erasing the selected stream would leave cur dangling.
    if (&it->second == cur)
      continue;
    bool idle = it->second.flag_head == 0 && it->second.waitQueues.empty();
    auto& best = idle ? victim : busyVictim;
    if (best == streams.end() || it->second.lastUse < best->second.lastUse)
      best = it;
  }
  if (victim == streams.end()) {
    victim = busyVictim;
    if (victim == streams.end())
      return;
    std::cout << "drop stream state of " << victim->first << " (too many streams)" << std::endl;
  }
  // The bytes must be given back to totalHeld before the entry that records them disappears.
  releaseAll(victim->second);
  streams.erase(victim);
}

// Callers measure heldBytes around a change and pass both values. A new message with one 8000-byte
// payload is charged 0 to 8352 (8000 + 96 + 256); a rejected or repeated segment leaves both equal
// and changes nothing.
void QueuePool::charge(Stream& s, size_t before, size_t after)
{
  s.held = s.held - before + after;
  totalHeld = totalHeld - before + after;
}

void QueuePool::releaseAll(Stream& s)
{
  totalHeld -= s.held;
  s.held = 0;
  s.headQueue = PriorQueue();
  s.flag_head = 0;
  s.waitQueues.clear();
}

// Frees what the stream holds but keeps its entry, so that later segments are recognised and
// ignored, and so that expireOld and admit can call this while walking streams. endPushed is
// shared with checkEnd: a stream that has already marked its end puts no error in the ring after
// it.
void QueuePool::fail(const std::string& key, Stream& s, const std::string& why)
{
  if (s.failed)
    return;
  std::cout << "stream " << key << " failed: " << why << "; " << s.held << " bytes freed" << std::endl;
  releaseAll(s);
  s.failed = true;
  ++failedStreams;
  if (!s.endPushed) {
    s.endPushed = true;
    r_queue.mark_error();
  }
}

void QueuePool::failStream(const std::string& key, const std::string& why)
{
  auto it = streams.find(key);
  if (it != streams.end())
    fail(key, it->second, why);
}

// True while an end is announced but segments before it have not all gone to the ring; a failed
// stream is not waiting for anything.
bool QueuePool::isShortOfEnd(const std::string& key) const
{
  auto it = streams.find(key);
  return it != streams.end() && it->second.ended && !it->second.endPushed && !it->second.failed;
}

bool QueuePool::reachedEnd(const std::string& key) const
{
  auto it = streams.find(key);
  return it != streams.end() && it->second.ended && it->second.endPushed && !it->second.failed;
}

bool QueuePool::roomFor(const std::string& key, size_t n) const
{
  // Assumes the worst case for each of the n segments: a full payload in a message of its own,
  // 8352 bytes. Ten segments therefore need 83520 bytes free in both the stream's and the pool's
  // allowance.
  size_t each = size_t(SEGMENT_PAYLOAD) + PriorQueue::SLOT_OVERHEAD + PriorQueue::MESSAGE_OVERHEAD;
  size_t held = 0, waiting = 0;
  auto it = streams.find(key);
  if (it != streams.end()) {
    if (it->second.failed)
      return false;
    held = it->second.held;
    waiting = it->second.waitQueues.size();
  }
  return waiting + n <= MAX_WAITING_MESSAGES && held + n * each <= MAX_STREAM_BYTES &&
         totalHeld + n * each <= MAX_POOL_BYTES;
}

// Returns half-open ranges of the segments in [first, last) that still have to be fetched. With 5
// stored, asking for 3 to 8 gives {3,5} and {6,8}. An unknown stream lacks the whole range, while
// a failed one asks for nothing.
std::vector<std::pair<uint32_t, uint32_t>> QueuePool::missing(const std::string& key, uint32_t first,
                                                              uint32_t last) const
{
  std::vector<std::pair<uint32_t, uint32_t>> out;
  auto it = streams.find(key);
  if (it == streams.end()) {
    if (first < last)
      out.push_back({first, last});
    return out;
  }
  const Stream& s = it->second;
  if (s.failed)
    return out;
  auto stored = [&s](uint32_t seq) {
    // The signed difference keeps the comparison right when sequence numbers wrap past 2^32.
    if (static_cast<int32_t>(seq - s.wantSeq) < 0)
      return true;  // in a message already in the ring
    if (s.flag_head == 1 && s.headQueue.holds(seq))
      return true;
    // Waiting messages do not overlap, so only the last one starting at or before seq can contain
    // it.
    auto w = s.waitQueues.upper_bound(seq);
    return w != s.waitQueues.begin() && std::prev(w)->second.holds(seq);
  };
  for (uint32_t seq = first; seq < last; ++seq) {
    if (stored(seq))
      continue;
    if (!out.empty() && out.back().second == seq)
      out.back().second = seq + 1;
    else
      out.push_back({seq, seq + 1});
  }
  return out;
}

void QueuePool::expireOld(Clock::time_point now)
{
  for (auto& kv : streams) {
    Stream& s = kv.second;
    // progress moves when a head message completes or when a first message starts waiting, not
    // with single segments. A stream with nothing in waitQueues does not expire here.
    if (!s.failed && !s.waitQueues.empty() && now - s.progress > maxWaitAge)
      fail(kv.first, s,
           "messages waited " +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - s.progress).count()) +
             " ms for the one ahead of them");
  }
}

// Decides before anything is stored whether the segment fits. Exceeding a limit fails a stream
// rather than just refusing the segment, and false means that s itself has failed. An 8000-byte
// payload counts 8096 bytes, or 8352 when it opens a waiting message.
bool QueuePool::admit(Stream& s, size_t payload, bool fresh)
{
  size_t more = payload + PriorQueue::SLOT_OVERHEAD + (fresh ? PriorQueue::MESSAGE_OVERHEAD : 0);
  if (fresh && s.waitQueues.size() >= MAX_WAITING_MESSAGES) {
    fail(curKey, s, "more than " + std::to_string(MAX_WAITING_MESSAGES) + " messages waiting out of order");
    return false;
  }
  if (s.held + more > MAX_STREAM_BYTES) {
    fail(curKey, s, "more than " + std::to_string(MAX_STREAM_BYTES) + " bytes waiting for reassembly");
    return false;
  }
  // Failing the largest holder frees its bytes, then the total is tested again. Other streams may
  // fail this way while s goes on; once s is the largest, its segment is refused.
  while (totalHeld + more > MAX_POOL_BYTES) {
    // the stream that holds most is to blame
    auto big = streams.begin();
    for (auto it = streams.begin(); it != streams.end(); ++it)
      if (it->second.held > big->second.held)
        big = it;
    fail(big->first, big->second,
         "the socket holds more than " + std::to_string(MAX_POOL_BYTES) + " bytes for reassembly, this stream most");
    if (&big->second == &s)
      return false;
  }
  return true;
}

void QueuePool::drop(const char* why, const char* data, int len)
{
  ++dropped;
  // The header is read only when all 12 of its bytes are there.
  if (data != nullptr && len >= SEGMENT_HEADER) {
    SegmentHeader h = SegmentHeader::read(data);
    std::printf("drop segment: %s (content %d bytes, seq %u, seq_first %u, len %u)\n", why, len, h.seq,
                h.seq_first, h.len);
  } else {
    std::printf("drop segment: %s (content %d bytes)\n", why, len);
  }
  std::fflush(stdout);
}

// Tells whether a message of n segments starting at first would share a segment with one already
// held. With a waiting message at 10 to 14, a new one at 8 with 3 segments reaches 10 (10 - 8 <
// 3), and one at 14 starts inside it (14 - 10 < 5), but one at 15 is clear.
bool QueuePool::overlaps(uint32_t first, uint32_t n) const
{
  const Stream& s = *cur;
  if (s.flag_head == 1 && first - s.wantSeq < uint32_t(s.headQueue.getMaxNum()))
    return true;
  auto succ = s.waitQueues.upper_bound(first);
  if (succ != s.waitQueues.end() && succ->first - first < n)
    return true;
  if (succ != s.waitQueues.begin()) {
    auto pred = std::prev(succ);
    if (first - pred->first < uint32_t(pred->second.getMaxNum()))
      return true;
  }
  return false;
}

void QueuePool::pushDataSegment(const char* data, int len) { push(data, len, nullptr); }

// The order of the tests matters: the header is trusted for routing only after checkSegment, a
// failed stream takes nothing more, and the head is tried before the test for old messages. Only a
// segment that matches no held message gets as far as opening a new collector.
void QueuePool::push(const char* data, int len, std::shared_ptr<const void> owner)
{
  Stream& s = *cur;
  if (const char* bad = PriorQueue::checkSegment(data, len)) {
    drop(bad, data, len);
    return;
  }
  if (s.failed) {
    ++dropped;   // quietly: a failed stream's fetches may still be answered
    return;
  }
  SegmentHeader h = SegmentHeader::read(data);
  uint32_t seq_first = h.seq_first;
  size_t payload = size_t(len - SEGMENT_HEADER);
  const char* why = nullptr;

  // head path
  if (s.flag_head == 1 && s.headQueue.getHeadSeq() == seq_first) {
    if (!admit(s, payload, false))
      return;
    size_t before = s.headQueue.heldBytes();
    if (s.headQueue.setDataSegment(data, len, std::move(owner), &why) == PriorQueue::REJECTED)
      drop(why, data, len);
    charge(s, before, s.headQueue.heldBytes());
    drain();
    return;
  }
  // A repeat of a message already in the ring (a repeated announcement): nothing to do.
  if (static_cast<int32_t>(seq_first - s.wantSeq) < 0)
    return;
  // The signed test above has ruled out earlier messages, so this difference is the true distance
  // ahead of wantSeq.
  if (seq_first - s.wantSeq >= MAX_AHEAD_SEGMENTS) {
    drop("message starts too far ahead of the one expected", data, len);
    return;
  }

  // waiting path
  auto w = s.waitQueues.find(seq_first);
  if (w != s.waitQueues.end()) {
    if (!admit(s, payload, false))
      return;
    size_t before = w->second.heldBytes();
    if (w->second.setDataSegment(data, len, std::move(owner), &why) == PriorQueue::REJECTED)
      drop(why, data, len);
    charge(s, before, w->second.heldBytes());
    return;
  }

  // new message
  uint32_t n = h.len / SEGMENT_PAYLOAD + (h.len % SEGMENT_PAYLOAD ? 1 : 0);
  if (overlaps(seq_first, n)) {
    drop("message overlaps another message of its stream", data, len);
    return;
  }
  bool head = s.flag_head == 0 && s.wantSeq == seq_first;
  // A message that becomes the head is passed as not fresh, because the limit on waiting messages
  // does not concern it.
  if (!admit(s, payload, !head))
    return;
  // Filled as a local first, so a rejected segment leaves no empty collector in the stream.
  PriorQueue pq;
  if (pq.setDataSegment(data, len, std::move(owner), &why) == PriorQueue::REJECTED) {
    drop(why, data, len);
    return;
  }
  charge(s, 0, pq.heldBytes());
  if (head) {
    setHeadQueue(std::move(pq));
    s.flag_head = 1;
    drain();
  } else {
    // The waiting time starts with the first message to wait; otherwise a long quiet spell before
    // it would count towards maxWaitAge.
    if (s.waitQueues.empty())
      s.progress = Clock::now();
    // std::move is only a cast, so the key is read before emplace moves the collector into the
    // map.
    s.waitQueues.emplace(pq.getHeadSeq(), std::move(pq));
  }
}

void QueuePool::pushDataSegment(char* data, int len)
{
  pushDataSegment(static_cast<const char*>(data), len);
}

void QueuePool::pushDataSegment(const std::string& key, const char* data, int len)
{
  pushDataSegment(key, data, len, nullptr);
}

void QueuePool::pushDataSegment(const std::string& key, const char* data, int len, std::shared_ptr<const void> owner)
{
  Clock::time_point now = Clock::now();
  // Old streams are looked for at most about once a second, and only when a segment arrives
  // through this overload.
  if (now - lastExpire > std::chrono::seconds(1)) {
    lastExpire = now;
    expireOld(now);
  }
  if (curKey != key) {
    // selectStream would create the missing entry, so a segment for an unknown stream has to be
    // turned away first.
    if (!hasStream(key)) {
      drop("segment of a stream never announced", data, len);
      return;
    }
    selectStream(key);
  }
  push(data, len, std::move(owner));
}

void QueuePool::drain()
{
  // One arrival can release several messages: when the head 0-2 completes, a full message waiting
  // at 3 is promoted and moved in the next pass.
  while (cur->flag_head == 1 && cur->headQueue.isfull()) {
    moveDataPacket();
    updateHeadQueue();
  }
  checkEnd();
}

void QueuePool::checkEnd()
{
  Stream& s = *cur;
  // endSeq is one past the last segment, so with endSeq 3 the end is marked once segments 0 to 2
  // have gone to the ring.
  if (s.ended && !s.endPushed && s.flag_head == 0 && s.wantSeq == s.endSeq) {
    s.endPushed = true;
    r_queue.mark_end();
  }
}

void QueuePool::updateHeadQueue()
{
  Stream& s = *cur;
  if (s.flag_head == 1) {
    std::cout << "update head queue error." << std::endl;
    return;
  }
  auto it = s.waitQueues.find(s.wantSeq);
  if (it == s.waitQueues.end())
    return;
  // The bytes stay in the same stream, so the move from waitQueues to headQueue needs no charge.
  setHeadQueue(std::move(it->second));
  s.flag_head = 1;
  s.waitQueues.erase(it);
}

void QueuePool::setHeadQueue(PriorQueue pq) { cur->headQueue = std::move(pq); }

void QueuePool::moveDataPacket()
{
  Stream& s = *cur;
  if (s.flag_head == 0) {
    std::cout << "move data packet error." << std::endl;
    return;
  }
  size_t before = s.headQueue.heldBytes();
  std::vector<std::pair<const char*, size_t>> parts;
  // parts points into the head's slots, so release has to wait until push_pieces has returned.
  bool whole = s.headQueue.pieces(parts);
  unsigned datalen = s.headQueue.getDataLen();
  s.progress = Clock::now();
  if (whole) {
    // Joined in the ring itself: no copy of the whole message on the way.
    if (s.endPushed) {
      std::cout << "message of " << datalen << " bytes after the end of its stream dropped" << std::endl;
    } else {
      std::vector<R_Queue::Piece> pieces;
      pieces.reserve(parts.size());
      for (const auto& p : parts)
        pieces.push_back(R_Queue::Piece{p.first, p.second});
      r_queue.push_pieces(pieces);  // fails only once the socket is closed
    }
    s.headQueue.release();
  }
  // An emptied collector still reports its 256 bytes of overhead in heldBytes, so 0 is passed to
  // clear the whole charge.
  charge(s, before, 0);   // the emptied collector is replaced or idle
  setWantSeq(s.wantSeq, unsigned(s.headQueue.getMaxNum()));
  // updateHeadQueue refuses to install a new head while this flag is set.
  s.flag_head = 0;
}

void QueuePool::initSelf()
{
  Stream& s = *cur;
  // The first message of a new stream must start at segment 0 to become the head; one starting
  // later waits.
  s.wantSeq = 0;
  releaseAll(s);
  s.ended = false;
  s.endPushed = false;
}

void QueuePool::markEnd(uint32_t seq)
{
  Stream& s = *cur;
  // The first announced end stands, and repeats are ignored.
  if (s.ended)
    return;
  s.ended = true;
  s.endSeq = seq;
  // The last message may already be in the ring, in which case no further segment would trigger
  // the check.
  checkEnd();
}

void QueuePool::printRQueue()
{
  int n = r_queue.get_data_len();
  if (n != 0) {
    std::string copy(size_t(n), '\0');
    r_queue.get_ndata(&copy[0], n);
    std::cout << "r_queue_data_len: " << n << std::endl;
    std::cout << "the r_queue data now is: " << copy << std::endl;
  } else {
    std::cout << "the r_queue data now is null. " << std::endl;
  }
}

// Shows the reassembly state of the selected stream only, whereas the ring contents it prints come
// from all streams.
void QueuePool::printQueuePool()
{
  const Stream& s = *cur;
  std::cout << "*********The Queue Pool State Information********" << std::endl;
  std::cout << "the wantSeq is: " << s.wantSeq << std::endl;
  std::cout << "--------------------------------------------------------------------" << std::endl;
  printRQueue();
  std::cout << "--------------------------------------------------------------------" << std::endl;
  if (s.flag_head == 0)
    std::cout << "the head queue of the first level queue is null." << std::endl;
  else
    std::cout << "the head queue's headSeq is:  " << s.headQueue.getHeadSeq() << std::endl;
  std::cout << "--------------------------------------------------------------------" << std::endl;
  std::cout << "the first level queue map size is:  " << s.waitQueues.size() << std::endl;
  if (!s.waitQueues.empty()) {
    std::cout << "Their headSeq(s) are:  ";
    for (const auto& kv : s.waitQueues)
      std::cout << kv.first << "  ";
    std::cout << std::endl;
  }
  std::cout << "***************************************************" << std::endl;
}
