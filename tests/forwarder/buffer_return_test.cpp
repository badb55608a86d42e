// BufferReturn: what the forwarding thread lets go of is freed on the I/O thread it names, in
// batches, and only when nobody else holds it; without a heap loop it is freed at once. Real
// event loops on real threads; each buffer's deleter notes the thread that freed it.
#include "forwarder/core/buffer-return.hpp"
#include "forwarder/core/event-loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using fwd::BufferReturn;
using fwd::EventLoop;

struct FreedLog {
  std::mutex m;
  std::vector<std::thread::id> by;
  size_t count()
  {
    std::lock_guard<std::mutex> lock(m);
    return by.size();
  }
  size_t countBy(std::thread::id id)
  {
    std::lock_guard<std::mutex> lock(m);
    size_t n = 0;
    for (auto& t : by)
      n += t == id;
    return n;
  }
};

std::shared_ptr<const void> tracked(FreedLog& log)
{
  return std::shared_ptr<const int>(new int(7), [&log](const int* p) {
    delete p;
    std::lock_guard<std::mutex> lock(log.m);
    log.by.push_back(std::this_thread::get_id());
  });
}

// Runs an I/O loop on a thread of its own, as IoThreads does.
struct IoLoop {
  EventLoop loop;
  std::thread thread;
  std::thread::id id;
  IoLoop()
  {
    std::atomic<bool> started{false};
    thread = std::thread([this, &started] {
      id = std::this_thread::get_id();
      started = true;
      loop.run();
    });
    while (!started)
      std::this_thread::yield();
  }
  ~IoLoop()
  {
    loop.postFromAnyThread([this] { loop.stop(); });
    thread.join();
  }
  // Returns once every call posted to the loop before it has run.
  void drain()
  {
    std::atomic<bool> done{false};
    loop.postFromAnyThread([&done] { done = true; });
    while (!done)
      std::this_thread::yield();
  }
};

// Runs the home loop's posted calls (the flush after the current event) and nothing else.
void runHome(EventLoop& home)
{
  home.runDue();
}

TEST(BufferReturn, EachBufferIsFreedOnTheThreadOfItsHeap)
{
  FreedLog log;
  EventLoop home;
  IoLoop a, b;
  BufferReturn r(home);
  const size_t n = BufferReturn::BATCH + 10;  // more than one batch for a
  for (size_t i = 0; i < n; ++i) {
    r.give(&a.loop, tracked(log));
    if (i % 2 == 0)
      r.give(&b.loop, tracked(log));
  }
  // a's first full batch went at once; the rest waits for the end of the event
  a.drain();
  b.drain();
  EXPECT_EQ(log.countBy(a.id), BufferReturn::BATCH);
  EXPECT_EQ(log.countBy(b.id), 0u);
  runHome(home);
  a.drain();
  b.drain();
  EXPECT_EQ(log.countBy(a.id), n);
  EXPECT_EQ(log.countBy(b.id), (n + 1) / 2);
  EXPECT_EQ(log.count(), n + (n + 1) / 2);  // nothing freed anywhere else
  EXPECT_EQ(r.returned(), n + (n + 1) / 2);
}

TEST(BufferReturn, AHeldOrHomeGrownBufferIsNotSentAway)
{
  FreedLog log;
  EventLoop home;
  IoLoop io;
  std::thread::id self = std::this_thread::get_id();
  {
    BufferReturn r(home);
    // no heap loop: freed here, at once
    r.give(nullptr, tracked(log));
    EXPECT_EQ(log.countBy(self), 1u);
    // still held by a send queue, say: only let go of; its last owner frees it
    std::shared_ptr<const void> queued = tracked(log);
    r.give(&io.loop, queued);
    runHome(home);
    io.drain();
    EXPECT_EQ(log.count(), 1u);
    queued.reset();
    EXPECT_EQ(log.countBy(self), 2u);
    // pending when the owner goes: the destructor hands it over still
    r.give(&io.loop, tracked(log));
    EXPECT_EQ(r.returned(), 1u);
  }
  io.drain();
  EXPECT_EQ(log.countBy(io.id), 1u);
  EXPECT_EQ(log.count(), 3u);
  runHome(home);  // the flush posted before the owner went finds nothing
  EXPECT_EQ(log.count(), 3u);
}

} // namespace
