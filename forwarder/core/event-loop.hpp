// Single-threaded event loop: epoll for descriptors, an ordered map for timers, and a queue of
// deferred calls that run after the current event (used to destroy objects safely).
// Everything runs on the thread that calls run(); the calls other threads may make are
// postFromAnyThread, which hands a call to that thread (face I/O threads talk to the forwarding
// thread this way, and back), and, on a loop shared with shareWithOtherThreads, runInline.
//
// A shared loop is a monitor: its thread holds the loop's lock while it runs anything (all but
// its wait in epoll), and another thread that finds the lock free may run a call in the loop's
// place (runInline), as if it were one of the loop's events. So a face I/O thread runs the
// forwarding pipelines for the batch it just decoded itself, without two cross-thread wake-ups.
#pragma once
#include "forwarder/core/common.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace fwd {

class EventLoop {
public:
  using IoHandler = std::function<void(uint32_t events)>;
  using IoId = uint64_t;
  using TimerId = uint64_t;

  // A loop of calls and timers only (no descriptors: addFd fails) waits on a condition variable
  // and takes no descriptor of its own: the forwarding shards run on these.
  enum class Kind { Descriptors, CallsOnly };
  explicit EventLoop(Kind kind = Kind::Descriptors);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  bool ok() const { return callsOnly_ || epfd_ >= 0; }

  // Watches fd; the handler gets the epoll event bits. Returns 0 on failure.
  IoId addFd(int fd, uint32_t events, IoHandler handler);
  void modifyFd(IoId id, uint32_t events);
  void removeFd(IoId id);

  TimerId schedule(Clock::duration delay, std::function<void()> cb);
  void cancel(TimerId id);

  // Runs after the current event handler returns.
  void post(std::function<void()> cb);
  // Thread-safe: runs on the loop's thread soon, in the order posted.
  void postFromAnyThread(std::function<void()> cb);

  // Makes the loop a monitor (see above); a loop with descriptors only. Before run(), on the
  // thread that will run it.
  // When run() returns the loop is no longer shared: what its thread does afterwards (closing
  // the faces, destroying the forwarder) is its own.
  void shareWithOtherThreads() { shared_ = !callsOnly_; }
  // On a shared loop whose lock is free: runs fn on the calling thread as one of the loop's
  // events (current() is this loop meanwhile, and what fn posts runs before the lock is let go
  // of) and returns true. False (fn not run) when the loop is busy, not shared, or no longer
  // runs. Waiting for the lock instead was slower: under 32 downloads through the tunnel the I/O
  // threads queued up on it (half the throughput), where handing the batch over lets them read on.
  bool runInline(const std::function<void()>& fn);
  // Whether the calling thread is the one that runs this loop.
  bool onItsThread() const;

  void run();
  void stop() { running_ = false; }
  // Runs the timers that are due and the calls posted so far, without waiting for descriptors:
  // for drivers that feed faces themselves (the fuzz target) and need no system call per step.
  void runDue();
  TimePoint now() const { return Clock::now(); }
  // The loop running on the calling thread (inside run or runDue), else null: code that any
  // shard may call defers work to the caller's own loop with it.
  static EventLoop* current();
  // Buckets of the timer index: after a load's timers ended it shrinks back (see runTimers).
  size_t timerBuckets() const { return timerIndex_.bucket_count(); }

private:
  void runTimers();
  void runPosted();
  void runMailbox();
  void runCallsOnly();

  struct IoEntry {
    int fd;
    std::shared_ptr<IoHandler> handler;
  };

  bool callsOnly_ = false;
  std::atomic<bool> shared_{false};
  std::mutex monitor_;  // shared loops: held by whoever runs the loop's events
  int epfd_ = -1;
  bool running_ = false;
  IoId nextIoId_ = 1;
  std::unordered_map<IoId, IoEntry> io_;
  TimerId nextTimerId_ = 1;
  std::map<std::pair<TimePoint, TimerId>, std::function<void()>> timers_;
  std::unordered_map<TimerId, TimePoint> timerIndex_;
  std::vector<std::function<void()>> posted_;
  int wakeFd_ = -1;  // eventfd: the mailbox has calls
  std::mutex mailboxMutex_;
  std::vector<std::function<void()>> mailbox_;  // guarded by mailboxMutex_
  bool wakePending_ = false;                    // guarded by mailboxMutex_
  std::condition_variable mailboxReady_;        // CallsOnly: the mailbox has calls
};

} // namespace fwd
