// The Face's clock work: TimerQueue holds the callbacks scheduled on the face thread, by due
// time; Alarm is the timer descriptor that wakes the event loop at the earliest due time of
// the timers and of the pending Interests' deadlines. Neither locks: FaceImpl calls them under
// its mutex.
//
// Most timers are cancelled long before they are due (a fetch's resend timer, answered in a
// round trip), so add and cancel are what must be cheap. Callbacks live in a pool of slots
// reused through a free list, found by id in an open-addressing table; the due times are a
// binary heap of (due, id) in one vector. A cancelled timer only leaves its heap entry behind,
// which is dropped when it reaches the top, or all at once when such entries outnumber the
// live timers (so they never hold more than twice the live ones, plus a few). Nothing of this
// allocates once the vectors have grown to the face's busiest moment. Timers due at the same time
// run in the order they were added (ids count up).
#pragma once
#include "ndn/status.hpp"
#include "ndn/time.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace ndn {
namespace face {

using Clock = time::steady_clock;

class TimerQueue {
public:
  // id: never 0, never given twice (FaceImpl counts them up).
  void add(uint64_t id, Clock::time_point when, std::function<void()> cb);
  // Takes the timer out; its callback is handed back so the caller destroys it unlocked.
  std::function<void()> cancel(uint64_t id);
  bool pending(uint64_t id) const { return find(id) != kNone; }
  bool empty() const { return m_live == 0; }
  size_t size() const { return m_live; }
  // Heap entries held, those of cancelled timers included (at most 2 size() + kSlack).
  size_t held() const { return m_heap.size(); }
  // Earliest due time, or time_point::max() when none.
  Clock::time_point next() const;
  // Takes the earliest timer due at or before now; false when none is due.
  bool takeDue(Clock::time_point now, std::function<void()>& cb);
  void clear(std::map<uint64_t, std::function<void()>>& dropped);

  static constexpr size_t kSlack = 64;

private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Slot {
    uint64_t id = 0;                 // 0: free
    std::function<void()> cb;
    uint32_t nextFree = kNone;
  };
  struct Due {
    Clock::time_point when;
    uint64_t id;
    bool operator>(const Due& o) const { return when != o.when ? when > o.when : id > o.id; }
  };

  // The id table: open addressing, linear probing, power-of-two size, at most half full;
  // each cell holds a slot index or kNone.
  uint32_t find(uint64_t id) const;
  void tableInsert(uint64_t id, uint32_t slot);
  void tableErase(uint64_t id);
  void grow();
  size_t home(uint64_t id) const { return size_t(id * 0x9E3779B97F4A7C15ull) & (m_table.size() - 1); }

  uint32_t takeSlot(uint64_t id);
  void freeSlot(uint32_t slot);
  // Drops cancelled entries from the heap's top, and all of them when they outnumber the live.
  void prune();

  std::vector<Slot> m_slots;
  uint32_t m_freeSlot = kNone;
  std::vector<uint32_t> m_table;
  std::vector<Due> m_heap;   // a min-heap by (when, id)
  size_t m_live = 0;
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
