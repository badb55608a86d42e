#include "client/memory_return.hpp"

#include <malloc.h>

#include <mutex>

namespace client {

void keep_big_blocks_mapped()
{
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kBigBlock));
}

void bound_arenas()
{
  ::mallopt(M_ARENA_MAX, kMaxArenas);
}

void return_freed_memory(size_t tunnels_left)
{
  using Clock = std::chrono::steady_clock;
  static std::mutex mutex;
  static Clock::time_point last{};
  std::unique_lock<std::mutex> lk(mutex, std::defer_lock);
  if (tunnels_left == 0)
    lk.lock();  // the last one out always trims
  else if (!lk.try_lock())
    return;     // another tunnel's end is trimming right now
  Clock::time_point now = Clock::now();
  if (tunnels_left > 0 && now - last < kMinTrimInterval)
    return;
  last = now;
  ::malloc_trim(0);
}

} // namespace client
