// IoThreads: a fixed set of threads, each running an event loop of its own, on which faces do
// their socket I/O (reading, cutting and decoding packets, writing). The forwarding thread gives
// each new face one of them in turn and talks to it with EventLoop::postFromAnyThread.
//
// Owned by main, created before the forwarder and destroyed after it; the destructor stops the
// loops once the calls posted before it have run, and joins the threads. Construct, next() and
// destroy on the forwarding thread.
#pragma once
#include "forwarder/core/event-loop.hpp"

#include <memory>
#include <thread>
#include <vector>

namespace fwd {

class IoThreads {
public:
  explicit IoThreads(size_t count);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  bool ok() const;
  size_t size() const { return loops_.size(); }
  // The loop for the next face, round robin.
  EventLoop& next();

private:
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<std::thread> threads_;
  size_t next_ = 0;
};

} // namespace fwd
