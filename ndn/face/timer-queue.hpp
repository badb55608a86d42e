// The Face's clock work: TimerQueue holds the callbacks scheduled on the face thread, by due
// time; Alarm is the timer descriptor that wakes the event loop at the earliest due time of
// the timers and of the pending Interests' deadlines. Neither locks: FaceImpl calls them under
// its mutex.
#pragma once
#include "ndn/status.hpp"
#include "ndn/time.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <set>

namespace ndn {
namespace face {

using Clock = time::steady_clock;

class TimerQueue {
public:
  void add(uint64_t id, Clock::time_point when, std::function<void()> cb);
  // Takes the timer out; its callback is handed back so the caller destroys it unlocked.
  std::function<void()> cancel(uint64_t id);
  bool pending(uint64_t id) const { return m_timers.count(id) != 0; }
  bool empty() const { return m_timers.empty(); }
  // Earliest due time, or time_point::max() when none.
  Clock::time_point next() const;
  // Takes the earliest timer due at or before now; false when none is due.
  bool takeDue(Clock::time_point now, std::function<void()>& cb);
  void clear(std::map<uint64_t, std::function<void()>>& dropped);

private:
  std::map<uint64_t, std::pair<Clock::time_point, std::function<void()>>> m_timers;
  std::set<std::pair<Clock::time_point, uint64_t>> m_queue;
};

class Alarm {
public:
  Alarm() = default;
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Creates the descriptor; the error names the system's reason.
  Status open();
  int fd() const { return m_fd; }
  // Fires at when (time_point::max(): never).
  void armAt(Clock::time_point when);
  void armEarlier(Clock::time_point when)
  {
    if (when < m_armedAt)
      armAt(when);
  }
  // Reads the expiration count so the descriptor stops being readable.
  void consume();
  // After fork: closes this process's copy, no locks.
  void forget();

private:
  int m_fd = -1;
  Clock::time_point m_armedAt = Clock::time_point::max();
  bool m_reported = false;
};

} // namespace face
} // namespace ndn
