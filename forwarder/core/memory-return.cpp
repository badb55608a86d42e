/*
 * Adds up freed bytes on the caller's thread and signals a worker thread, which runs malloc_trim.
 */
#include "forwarder/core/memory-return.hpp"

#include <malloc.h>

namespace fwd {

MemoryReturn::MemoryReturn() : trimmer_([this] { trimLoop(); }) {}

MemoryReturn::~MemoryReturn()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (trimmer_.joinable())
    trimmer_.join();
}

bool MemoryReturn::freed(size_t bytes, TimePoint now)
{
  pending_ += bytes;
  // 3 MiB alone waits; a later call with 0 bytes lets it through, once 100 ms have passed since
  // the last request.
  bool enough = pending_ >= MIN_FREED || (bytes == 0 && pending_ > 0);
  if (!enough || now - last_ < MIN_INTERVAL)
    return false;
  pending_ = 0;
  last_ = now;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    due_ = true;   // a trim still running when the next is due takes both
  }
  wake_.notify_one();
  return true;
}

void MemoryReturn::trimLoop()
{
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return due_ || stop_; });
    if (stop_)
      return;
    due_ = false;
    // Unlocked so that freed() does not block for the length of a trim.
    lock.unlock();
    ::malloc_trim(0);
    lock.lock();
  }
}

} // namespace fwd
