/*
 * Pairs a table of live ids with a heap of due times that may still name cancelled ones. An id is
 * live only while find() reaches its slot, so cancel() can leave the heap entry behind, and
 * prune(), run after each removal, keeps a live timer on top for next() and takeDue(). Alarm turns
 * such a time into a readable descriptor: open(), armAt(), then consume() once it fires.
 */
#include "ndn/face/timer-queue.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace ndn {
namespace face {

uint32_t TimerQueue::find(uint64_t id) const
{
  // home() masks with the table size minus one, so an empty table must be turned away first. The
  // probe below ends because add() keeps at least half the cells empty.
  if (m_table.empty() || id == 0)
    return kNone;
  for (size_t i = home(id);; i = (i + 1) & (m_table.size() - 1)) {
    uint32_t s = m_table[i];
    if (s == kNone)
      return kNone;
    if (m_slots[s].id == id)
      return s;
  }
}

void TimerQueue::tableInsert(uint64_t id, uint32_t slot)
{
  size_t i = home(id);
  while (m_table[i] != kNone)
    i = (i + 1) & (m_table.size() - 1);
  m_table[i] = slot;
}

void TimerQueue::tableErase(uint64_t id)
{
  size_t mask = m_table.size() - 1;
  size_t i = home(id);
  // The id must be in the table: this probe does not stop at an empty cell.
  while (m_slots[m_table[i]].id != id)
    i = (i + 1) & mask;
  // Backward shift: later cells of the run move up where their probe allows, so no tombstones.
  for (size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
    uint32_t s = m_table[j];
    if (s == kNone)
      break;
    size_t h = home(m_slots[s].id);
    // The entry at j may fill the hole at i only if its home h is not cyclically within i + 1 to
    // j, or find() would miss it. With i = 5 and j = 7, home 5 moves and home 6 stays; wrapped,
    // with i = 62 and j = 1, home 62 moves and home 63 stays.
    bool movable = i <= j ? (h <= i || h > j) : (h <= i && h > j);
    if (movable) {
      m_table[i] = s;
      i = j;
    }
  }
  m_table[i] = kNone;
}

void TimerQueue::grow()
{
  size_t n = m_table.empty() ? 64 : m_table.size() * 2;
  m_table.assign(n, kNone);
  for (uint32_t s = 0; s < m_slots.size(); ++s) {
    if (m_slots[s].id == 0)
      continue;
    size_t i = home(m_slots[s].id);
    while (m_table[i] != kNone)
      i = (i + 1) & (n - 1);
    m_table[i] = s;
  }
}

uint32_t TimerQueue::takeSlot(uint64_t id)
{
  uint32_t s = m_freeSlot;
  if (s != kNone) {
    m_freeSlot = m_slots[s].nextFree;
  } else {
    s = static_cast<uint32_t>(m_slots.size());
    m_slots.emplace_back();
  }
  m_slots[s].id = id;
  m_slots[s].nextFree = kNone;
  return s;
}

void TimerQueue::freeSlot(uint32_t s)
{
  m_slots[s].id = 0;
  m_slots[s].cb = nullptr;
  m_slots[s].nextFree = m_freeSlot;
  m_freeSlot = s;
}

void TimerQueue::prune()
{
  auto later = [](const Due& a, const Due& b) { return a > b; };
  // With 10 live timers the limit is 84, so 85 entries are swept down to 10. remove_if breaks the
  // heap order, which make_heap restores.
  if (m_heap.size() > 2 * m_live + kSlack) {
    m_heap.erase(std::remove_if(m_heap.begin(), m_heap.end(), [this](const Due& d) { return find(d.id) == kNone; }),
                 m_heap.end());
    std::make_heap(m_heap.begin(), m_heap.end(), later);
  }
  while (!m_heap.empty() && find(m_heap.front().id) == kNone) {
    std::pop_heap(m_heap.begin(), m_heap.end(), later);
    m_heap.pop_back();
  }
}

void TimerQueue::add(uint64_t id, Clock::time_point when, std::function<void()> cb)
{
  // The 33rd live timer gives 66 > 64 and doubles the table to 128.
  if ((m_live + 1) * 2 > m_table.size())
    grow();   // before the new slot holds its id: grow() re-enters every held one
  uint32_t s = takeSlot(id);
  m_slots[s].cb = std::move(cb);
  tableInsert(id, s);
  ++m_live;
  m_heap.push_back({when, id});
  std::push_heap(m_heap.begin(), m_heap.end(), [](const Due& a, const Due& b) { return a > b; });
}

std::function<void()> TimerQueue::cancel(uint64_t id)
{
  uint32_t s = find(id);
  if (s == kNone)
    return nullptr;
  std::function<void()> cb = std::move(m_slots[s].cb);
  // Must precede freeSlot(), which zeroes the id that tableErase() looks for.
  tableErase(id);
  freeSlot(s);
  --m_live;
  prune();
  return cb;
}

Clock::time_point TimerQueue::next() const
{
  // prune() keeps a live timer on top
  return m_heap.empty() ? Clock::time_point::max() : m_heap.front().when;
}

bool TimerQueue::takeDue(Clock::time_point now, std::function<void()>& cb)
{
  if (m_heap.empty() || m_heap.front().when > now)
    return false;
  uint64_t id = m_heap.front().id;
  std::pop_heap(m_heap.begin(), m_heap.end(), [](const Due& a, const Due& b) { return a > b; });
  m_heap.pop_back();
  uint32_t s = find(id);
  cb = std::move(m_slots[s].cb);
  tableErase(id);
  freeSlot(s);
  --m_live;
  prune();
  return true;
}

void TimerQueue::clear(std::map<uint64_t, std::function<void()>>& dropped)
{
  for (Slot& s : m_slots)
    if (s.id != 0)
      dropped.emplace(s.id, std::move(s.cb));
  m_slots.clear();
  m_freeSlot = kNone;
  m_table.clear();
  m_heap.clear();
  m_live = 0;
}

Alarm::~Alarm()
{
  if (m_fd >= 0)
    ::close(m_fd);
}

Status Alarm::open()
{
  if (m_fd >= 0)
    return Status::OK();
  m_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (m_fd < 0)
    return Status::error(Status::Code::IoError, std::string("cannot create the face's timer descriptor: ") +
                                                    std::strerror(errno));
  return Status::OK();
}

void Alarm::armAt(Clock::time_point when)
{
  // Keeps its past value after a firing, so a later deadline has to come through armAt();
  // armEarlier() would ignore it.
  m_armedAt = when;
  if (m_fd < 0)
    return;
  // Stays all zero for max(), which disarms the timer.
  itimerspec spec{};
  if (when != Clock::time_point::max()) {
    auto ns = std::chrono::duration_cast<time::nanoseconds>(when.time_since_epoch()).count();
    if (ns <= 0)
      ns = 1;   // zero would disarm
    // tv_nsec must stay below one second: 2500000000 ns becomes 2 s and 500000000 ns.
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  if (::timerfd_settime(m_fd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0 && !m_reported) {
    // The loop still wakes for other events; deadlines are then late, which the trace says once.
    m_reported = true;
    std::string line = std::string("ndn::Face: cannot arm the timer descriptor: ") + std::strerror(errno) + "\n";
    ssize_t r = ::write(STDERR_FILENO, line.data(), line.size());
    (void)r;
  }
}

void Alarm::consume()
{
  uint64_t v;
  // A read resets the count, so the next one fails with EAGAIN and ends the loop; this needs
  // TFD_NONBLOCK.
  while (m_fd >= 0 && ::read(m_fd, &v, sizeof(v)) > 0) {
  }
}

void Alarm::forget()
{
  int fd = m_fd;
  m_fd = -1;
  if (fd >= 0)
    ::close(fd);
}

} // namespace face
} // namespace ndn
