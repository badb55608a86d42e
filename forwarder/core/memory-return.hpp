// MemoryReturn: hands heap pages freed by a shrinking table back to the system.
//
// The content store's packets are small blocks of the heap; once a load's entries are dropped
// their pages stay with the process until malloc_trim gives them back. That walks the whole heap
// and holds each arena's lock while it gives that arena's pages back: tens of milliseconds for a
// large load's worth at once, a stall for every thread that allocates meanwhile. So it runs on a
// thread of its own, never on the thread that reports what was freed, and often, each time on
// what little was freed since the last: once enough came together, or once freeing stopped with
// some left to give back (the tail of a load), at most once per interval.
// Thread contract: freed() from one thread (the forwarder's event loop); the trimming thread is
// started by the constructor and joined by the destructor.
#pragma once
#include "forwarder/core/common.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace fwd {

class MemoryReturn {
public:
  static constexpr size_t MIN_FREED = size_t(4) << 20;
  static constexpr milliseconds MIN_INTERVAL{100};

  MemoryReturn();
  ~MemoryReturn();
  MemoryReturn(const MemoryReturn&) = delete;
  MemoryReturn& operator=(const MemoryReturn&) = delete;

  // bytes were freed at now (0: nothing this time); returns whether a trim was started.
  bool freed(size_t bytes, TimePoint now);

private:
  void trimLoop();

  size_t pending_ = 0;
  TimePoint last_{};

  std::mutex mutex_;
  std::condition_variable wake_;
  bool due_ = false;
  bool stop_ = false;
  std::thread trimmer_;   // for the whole life of the object: a process's threads stay as many
};

} // namespace fwd
