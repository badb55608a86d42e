/*
 * Keeps timers in two containers that must change together: m_timers finds a callback by id, and
 * m_queue orders pairs of due time and id so that the earliest is in front. Callbacks are moved
 * out to the caller and not run here. Alarm wraps a timerfd: open() creates it, armAt() sets its
 * absolute deadline, and consume() drains it once it has fired.
 */
#include "ndn/face/timer-queue.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ndn {
namespace face {

void TimerQueue::add(uint64_t id, Clock::time_point when, std::function<void()> cb)
{
  m_timers.emplace(id, std::make_pair(when, std::move(cb)));
  m_queue.emplace(when, id);
}

std::function<void()> TimerQueue::cancel(uint64_t id)
{
  auto it = m_timers.find(id);
  if (it == m_timers.end())
    return nullptr;
  m_queue.erase({it->second.first, id});
  std::function<void()> cb = std::move(it->second.second);
  m_timers.erase(it);
  return cb;
}

Clock::time_point TimerQueue::next() const
{
  return m_queue.empty() ? Clock::time_point::max() : m_queue.begin()->first;
}

// Timers due at the same instant come out in id order, one per call.
bool TimerQueue::takeDue(Clock::time_point now, std::function<void()>& cb)
{
  while (!m_queue.empty() && m_queue.begin()->first <= now) {
    uint64_t id = m_queue.begin()->second;
    m_queue.erase(m_queue.begin());
    auto it = m_timers.find(id);
    if (it == m_timers.end())
      continue;
    cb = std::move(it->second.second);
    m_timers.erase(it);
    return true;
  }
  return false;
}

void TimerQueue::clear(std::map<uint64_t, std::function<void()>>& dropped)
{
  for (auto& kv : m_timers)
    dropped.emplace(kv.first, std::move(kv.second.second));
  m_timers.clear();
  m_queue.clear();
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
  m_armedAt = when;
  if (m_fd < 0)
    return;
  itimerspec spec{};
  // For max() the zero it_value stays, which disarms the timer.
  if (when != Clock::time_point::max()) {
    // The count is passed as an absolute CLOCK_MONOTONIC time, so both clocks must share one
    // origin; 2.5 s becomes tv_sec 2 and tv_nsec 500000000.
    auto ns = std::chrono::duration_cast<time::nanoseconds>(when.time_since_epoch()).count();
    if (ns <= 0)
      ns = 1;   // zero would disarm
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

// Reading ends when the non-blocking descriptor has no count left. m_armedAt keeps the past
// deadline, so the next one must be set through armAt(); armEarlier() would ignore a later time.
void Alarm::consume()
{
  uint64_t v;
  while (m_fd >= 0 && ::read(m_fd, &v, sizeof(v)) > 0) {
  }
}

// After a fork the timer itself is shared with the parent, so the copy is closed but the timer is
// not disarmed. Setting m_fd to -1 keeps the destructor from closing it again.
void Alarm::forget()
{
  int fd = m_fd;
  m_fd = -1;
  if (fd >= 0)
    ::close(fd);
}

} // namespace face
} // namespace ndn
