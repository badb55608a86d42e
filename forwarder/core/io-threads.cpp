/*
 * Gives each loop one thread that stays in run() until the destructor posts it a stop. Threads
 * start only if every loop opened, so after a failed construction there is nothing to join.
 */
#include "forwarder/core/io-threads.hpp"

#include <pthread.h>

namespace fwd {

IoThreads::IoThreads(size_t count)
{
  for (size_t i = 0; i < count; ++i)
    loops_.push_back(std::make_unique<EventLoop>());
  if (!ok())
    return;
  for (auto& l : loops_) {
    EventLoop* loop = l.get();
    threads_.emplace_back([loop] {
      pthread_setname_np(pthread_self(), "fwd-io");  // tells them apart in top and perf
      loop->run();
    });
  }
}

IoThreads::~IoThreads()
{
  // Counts threads, not loops, since loops may exist without threads.
  for (size_t i = 0; i < threads_.size(); ++i) {
    EventLoop* loop = loops_[i].get();
    loop->postFromAnyThread([loop] { loop->stop(); });
  }
  for (auto& t : threads_)
    t.join();
}

bool IoThreads::ok() const
{
  for (auto& l : loops_)
    if (!l->ok())
      return false;
  return !loops_.empty();
}

EventLoop& IoThreads::next()
{
  EventLoop& l = *loops_[next_];
  // Wraps around: with 3 loops the order is 0, 1, 2, 0.
  next_ = (next_ + 1) % loops_.size();
  return l;
}

} // namespace fwd
