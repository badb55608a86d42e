#include "varnel/PriorQueuePool/r_queue.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

R_Queue::R_Queue() : rear(0), head(0) {}

int R_Queue::get_head()
{
  std::lock_guard<std::mutex> lk(m_mutex);
  return head.load(std::memory_order_acquire);
}

int R_Queue::get_rear() { return rear.load(std::memory_order_acquire); }

bool R_Queue::is_full()
{
  return (rear.load(std::memory_order_acquire) + 1) % N == head.load(std::memory_order_acquire);
}

bool R_Queue::is_empty()
{
  std::lock_guard<std::mutex> lk(m_mutex);
  return head.load(std::memory_order_acquire) == rear.load(std::memory_order_acquire);
}

char* R_Queue::get_head_p() { return buff + head.load(std::memory_order_acquire); }
char* R_Queue::get_rear_p() { return buff + rear.load(std::memory_order_acquire); }

int R_Queue::get_data_len()
{
  std::lock_guard<std::mutex> lk(m_mutex);
  return held(head.load(std::memory_order_acquire), rear.load(std::memory_order_acquire));
}

int R_Queue::get_free_space()
{
  return room(head.load(std::memory_order_acquire), rear.load(std::memory_order_acquire));
}

int R_Queue::get_cfree_space()
{
  int32_t h = head.load(std::memory_order_acquire);
  int32_t r = rear.load(std::memory_order_acquire);
  if (h > r)
    return h - r - 1;
  // With head at 0 the last byte of buff must stay free, or rear would wrap onto head and a full
  // ring would look empty.
  return N - r - (h == 0 ? 1 : 0);
}

int R_Queue::get_cdata_len()
{
  int32_t h = head.load(std::memory_order_acquire);
  int32_t r = rear.load(std::memory_order_acquire);
  // Wrapped data counts only up to the end of buff; the part from index 0 shows once head has
  // wrapped too.
  if (r < h)
    return N - h;
  return r - h;
}

void R_Queue::publish_locked(int n)
{
  // The release store pairs with the acquire loads of rear, so whoever sees the new position also
  // sees the bytes copied before it.
  rear.store((rear.load(std::memory_order_relaxed) + n) % N, std::memory_order_release);
  appended_total += uint64_t(n);
}

void R_Queue::consume_locked(int n)
{
  head.store((head.load(std::memory_order_relaxed) + n) % N, std::memory_order_release);
  removed_total += uint64_t(n);
  // keep the message boundaries in step with the bytes taken
  uint32_t left = static_cast<uint32_t>(n);
  // With lengths 5 and 8, msg_taken 2 and n = 6, the first message has 3 bytes left and is popped,
  // and the other 3 become msg_taken of the second.
  while (left > 0 && !msg_lens.empty()) {
    uint32_t rest = msg_lens.front() - msg_taken;
    if (left < rest) {
      msg_taken += left;
      break;
    }
    left -= rest;
    msg_lens.pop_front();
    msg_taken = 0;
  }
}

void R_Queue::add_n(int n)
{
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    publish_locked(n);
  }
  has_data.notify_all();
}

void R_Queue::rmv_n(int n)
{
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    consume_locked(n);
  }
  // An appender may wait for more room than one byte, so every removal may end its wait.
  has_space.notify_all();
}

void R_Queue::get_ndata(int start, char* data, int n)
{
  if (n <= 0)
    return;
  // A span ending exactly at N takes the else branch, where the second copy has length zero.
  if (start + n < N) {
    std::memcpy(data, buff + start, static_cast<size_t>(n));
  } else {
    std::memcpy(data, buff + start, static_cast<size_t>(N - start));
    std::memcpy(data + (N - start), buff, static_cast<size_t>(start + n - N));
  }
}

void R_Queue::get_ndata(char* data, int n) { get_ndata(head.load(std::memory_order_acquire), data, n); }

void R_Queue::copy_in(int32_t at, const char* data, int n)
{
  int first = std::min(n, N - at);
  std::memcpy(buff + at, data, static_cast<size_t>(first));
  if (n > first)
    std::memcpy(buff, data + first, static_cast<size_t>(n - first));
}

int R_Queue::push_ndata(const char* data, int n)
{
  // A negative length would become a huge size_t in the Piece, so it is refused first.
  if (n < 0)
    return -1;
  return push_pieces({Piece{data, size_t(n)}});
}

int R_Queue::push_pieces(const std::vector<Piece>& pieces)
{
  size_t total = 0;
  for (const Piece& p : pieces)
    total += p.size;
  if (total > size_t(MAX_FILL))
    return -1;
  int n = int(total);
  std::lock_guard<std::mutex> serial(m_append);
  int32_t at;
  {
    std::unique_lock<std::mutex> lk(m_mutex);
    // A reader waits on the empty ring with a direct sink: the message goes to it from here.
    if (parked != nullptr && !closed && n > 0 && n <= kDirectMax && n <= parked->max && marks.empty() &&
        head.load(std::memory_order_relaxed) == rear.load(std::memory_order_relaxed)) {
      Direct* d = parked;
      parked = nullptr;
      d->claimed = true;
      lk.unlock();
      return push_direct(*d, pieces);
    }
    if (!closed && wait_hook && room(head.load(std::memory_order_acquire), rear.load(std::memory_order_relaxed)) < n) {
      lk.unlock();
      wait_hook();
      lk.lock();
    }
    has_space.wait(lk, [&] {
      return closed || room(head.load(std::memory_order_acquire), rear.load(std::memory_order_relaxed)) >= n;
    });
    if (closed)
      return -1;
    at = rear.load(std::memory_order_relaxed);
  }
  // Only this appender writes the free part, and the reader never reads past rear: copy unlocked.
  for (const Piece& p : pieces) {
    copy_in(at, p.data, int(p.size));
    at = int32_t((at + int32_t(p.size)) % N);
  }
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (closed)
      return -1;
    publish_locked(n);
    if (n > 0)
      msg_lens.push_back(static_cast<uint32_t>(n));
  }
  has_data.notify_all();
  return 0;
}

int R_Queue::push_direct(Direct& d, const std::vector<Piece>& pieces)
{
  // The reader waits for done (it holds the sink), and the ring is empty: nobody else touches
  // what is used here until done is set.
  int used = 0;
  bool failed = false;
  for (const Piece& p : pieces) {
    if (p.size == 0)
      continue;
    int took = (*d.sink)(p.data, int(p.size));
    if (took < 0 || took > int(p.size)) {
      failed = true;
      break;
    }
    used += took;
    if (took < int(p.size))
      break;
  }
  // What the sink left is the head of the stream now: into the ring, in order.
  int32_t at = rear.load(std::memory_order_relaxed);
  int skip = used;
  int rest = 0;
  for (const Piece& p : pieces) {
    int size = int(p.size);
    if (skip >= size) {
      skip -= size;
      continue;
    }
    copy_in(at, p.data + skip, size - skip);
    at = int32_t((at + size - skip) % N);
    rest += size - skip;
    skip = 0;
  }
  bool ok;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    ok = !closed;
    if (ok && rest > 0) {
      publish_locked(rest);
      msg_lens.push_back(static_cast<uint32_t>(rest));
    }
    d.used = failed ? TAKE_SINK_FAILED : used;
    d.done = true;
  }
  has_data.notify_all();
  return ok ? 0 : -1;
}

void R_Queue::wait4data()
{
  std::unique_lock<std::mutex> lk(m_mutex);
  has_data.wait(lk, [&] {
    return closed || !marks.empty() || head.load(std::memory_order_relaxed) != rear.load(std::memory_order_relaxed);
  });
}

void R_Queue::wait4space()
{
  std::unique_lock<std::mutex> lk(m_mutex);
  has_space.wait(lk, [&] {
    return closed || (rear.load(std::memory_order_relaxed) + 1) % N != head.load(std::memory_order_relaxed);
  });
}

void R_Queue::close()
{
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    // Set under m_mutex so that a waiter cannot miss the change between testing its condition and
    // falling asleep.
    closed = true;
  }
  has_data.notify_all();
  has_space.notify_all();
}

bool R_Queue::is_closed()
{
  std::lock_guard<std::mutex> lk(m_mutex);
  return closed;
}

void R_Queue::mark_end()
{
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    // With 100 bytes appended and 40 removed, the mark sits at 100 and is reached after 60 more
    // bytes.
    marks.push_back(Mark{appended_total, false});
  }
  has_data.notify_all();
}

void R_Queue::mark_error()
{
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    marks.push_back(Mark{appended_total, true});
  }
  has_data.notify_all();
}

bool R_Queue::is_ended()
{
  std::lock_guard<std::mutex> lk(m_mutex);
  return !marks.empty();
}

int R_Queue::wait_readable(int max, Direct* offer)
{
  std::unique_lock<std::mutex> lk(m_mutex);
  if (max <= 0)
    return closed ? -1 : 0;
  for (;;) {
    while (!marks.empty() && marks.front().at < removed_total)
      marks.pop_front();  // passed by a raw rmv_n
    auto readable = [&] {
      return closed || atMark() || head.load(std::memory_order_relaxed) != rear.load(std::memory_order_relaxed);
    };
    if (offer != nullptr && !offer->claimed && !readable() && marks.empty()) {
      offer->max = max;
      parked = offer;
    }
    // A claimed offer runs on the appender's thread: its end is waited for, even past a close.
    has_data.wait(lk, [&] { return offer != nullptr && offer->claimed ? offer->done : readable(); });
    if (parked == offer)
      parked = nullptr;
    if (offer != nullptr && offer->done) {
      if (offer->used != 0)
        return 0;   // take_with returns what the direct sink used
      offer = nullptr;  // it took nothing: the message is in the ring, for sink
      continue;
    }
    if (closed)
      return -1;
    if (!atMark())
      break;
    if (marks.front().error)
      return -1;  // the stream failed here; it stays so
    if (appended_total == removed_total && marks.size() == 1)
      return 0;  // end of stream, nothing behind it
    marks.pop_front();  // another stream's bytes follow
  }
  uint64_t before = marks.empty() ? UINT64_MAX : marks.front().at - removed_total;
  int n = held(head.load(std::memory_order_relaxed), rear.load(std::memory_order_relaxed));
  return int(std::min<uint64_t>({uint64_t(n), uint64_t(max), before}));
}

int R_Queue::take(char* data, int buf_sz)
{
  std::lock_guard<std::mutex> serial(m_reader);
  int n = wait_readable(buf_sz);
  if (n <= 0)
    return n;
  // Only this reader moves head, and the appender never writes into held bytes: copy unlocked.
  get_ndata(head.load(std::memory_order_acquire), data, n);
  rmv_n(n);
  return n;
}

int R_Queue::take_with(int max, const Sink& sink, const Sink* direct)
{
  std::lock_guard<std::mutex> serial(m_reader);
  Direct offer;
  offer.sink = direct;
  int n = wait_readable(max, direct != nullptr ? &offer : nullptr);
  if (offer.done && offer.used != 0)
    return offer.used;
  if (n <= 0)
    return n;
  // As in take, the held bytes stay put while this reader looks at them; at most two spans.
  int32_t at = head.load(std::memory_order_acquire);
  int used = 0;
  while (used < n) {
    int span = std::min(n - used, N - (at + used) % N);
    int took = sink(buff + (at + used) % N, span);
    if (took < 0 || took > span) {
      rmv_n(used);
      return TAKE_SINK_FAILED;
    }
    used += took;
    if (took < span)
      break;
  }
  rmv_n(used);
  return used;
}

bool R_Queue::direct_waiting()
{
  std::lock_guard<std::mutex> lk(m_mutex);
  return parked != nullptr;
}

int R_Queue::take_message(std::string& out, int timeout_ms)
{
  std::lock_guard<std::mutex> serial(m_reader);
  int n;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  {
    std::unique_lock<std::mutex> lk(m_mutex);
    for (;;) {
      auto ready = [&] { return closed || atMark() || !msg_lens.empty(); };
      if (timeout_ms < 0)
        has_data.wait(lk, ready);
      else if (!has_data.wait_until(lk, deadline, ready))
        return TAKE_TIMED_OUT;
      if (closed)
        return -1;
      if (!atMark())
        break;
      bool error = marks.front().error;
      marks.pop_front();
      if (!error) {
        out.clear();
        return 0;
      }
      // one sender's failed stream; the others' messages go on
    }
    n = static_cast<int>(msg_lens.front() - msg_taken);
  }
  out.resize(static_cast<size_t>(n));
  get_ndata(head.load(std::memory_order_acquire), &out[0], n);
  rmv_n(n);
  return n;
}
