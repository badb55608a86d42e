// MemoryReturn: hands heap pages freed by a shrinking table back to the system.
//
// The content store's packets are small blocks of the heap; once a load's entries are dropped
// their pages stay with the process until malloc_trim gives them back. That walks the whole heap,
// so it runs only once enough was freed since the last time, or once freeing stopped with some
// left to give back (the tail of a load), and at most once per interval.
// Thread contract: one thread (the forwarder's event loop).
#pragma once
#include "forwarder/core/common.hpp"

#include <cstddef>

namespace fwd {

class MemoryReturn {
public:
  static constexpr size_t MIN_FREED = size_t(4) << 20;
  static constexpr milliseconds MIN_INTERVAL{1000};

  // bytes were freed at now (0: nothing this time); returns whether the heap was trimmed.
  bool freed(size_t bytes, TimePoint now);

private:
  size_t pending_ = 0;
  TimePoint last_{};
};

} // namespace fwd
