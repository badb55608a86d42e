#include "varnel/PriorQueuePool/r_queue.h"
#include "segments.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {
constexpr int N = R_Queue::N;
using namespace std::chrono_literals;

std::unique_ptr<R_Queue> newRing() { return std::make_unique<R_Queue>(); }

// Moves both indices to pos by pushing and taking pos bytes.
void advanceTo(R_Queue& q, int pos)
{
  std::string filler(size_t(pos), 'f');
  ASSERT_EQ(q.push_ndata(filler.data(), pos), 0);
  std::string sink(size_t(pos), '\0');
  ASSERT_EQ(q.take(&sink[0], pos), pos);
}
} // namespace

TEST(RQueue, NewRingAndFullRing)
{
  auto q = newRing();
  EXPECT_EQ(q->get_data_len(), 0);
  EXPECT_EQ(q->get_free_space(), N - 1);
  EXPECT_EQ(q->get_cfree_space(), N - 1);  // head is 0: the last byte must stay free
  EXPECT_TRUE(q->is_empty());
  EXPECT_FALSE(q->is_full());

  std::string big = testseg::pattern(N - 1, 7);
  ASSERT_EQ(q->push_ndata(big.data(), N - 1), 0);
  EXPECT_TRUE(q->is_full());
  EXPECT_EQ(q->get_free_space(), 0);
  EXPECT_EQ(q->get_cfree_space(), 0);
  EXPECT_EQ(q->get_rear(), N - 1);
  EXPECT_EQ(q->get_data_len(), N - 1);

  // a message that can never fit is refused at once instead of waiting for ever
  EXPECT_EQ(q->push_ndata(big.data(), -1), -1);
  std::string tooBig(size_t(N), 'x');
  auto q2 = newRing();
  EXPECT_EQ(q2->push_ndata(tooBig.data(), N), -1);
  EXPECT_EQ(q2->get_data_len(), 0);
}

// Appends that cross the end of buff: data intact and indices right, whatever the start.
TEST(RQueue, WrapAround)
{
  struct Case { int start; int n; int rear; int cdata; };
  const Case cases[] = {
    {N - 10, 20, 10, 10},   // 10 at the end, 10 at the start
    {N - 20, 20, 0, 20},    // ends exactly at the end of buff
    {N - 1, 2, 1, 1},
    {0, 5, 5, 5},           // no wrap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("start " + std::to_string(c.start));
    auto q = newRing();
    if (c.start > 0)
      advanceTo(*q, c.start);
    std::string msg = testseg::pattern(size_t(c.n), uint32_t(c.start));
    ASSERT_EQ(q->push_ndata(msg.data(), c.n), 0);
    EXPECT_EQ(q->get_rear(), c.rear);
    EXPECT_EQ(q->get_cdata_len(), c.cdata);
    EXPECT_EQ(q->get_data_len(), c.n);
    std::string peek(size_t(c.n), '\0');
    q->get_ndata(&peek[0], c.n);
    std::string peek2(size_t(c.n), '\0');
    q->get_ndata(&peek2[0], c.n);  // get_ndata moves nothing
    EXPECT_EQ(peek, msg);
    EXPECT_EQ(peek2, msg);
    std::string out(size_t(c.n), '\0');
    ASSERT_EQ(q->take(&out[0], c.n), c.n);
    EXPECT_EQ(out, msg);
    EXPECT_TRUE(q->is_empty());
  }
}

TEST(RQueue, SmallReadsAndMessageBoundaries)
{
  auto q = newRing();
  advanceTo(*q, N - 4);  // the messages straddle the end of buff
  ASSERT_EQ(q->push_ndata("hello", 5), 0);
  ASSERT_EQ(q->push_ndata("world!", 6), 0);

  // take keeps no boundaries: 3 + 3 + 5 bytes
  char buf[16];
  ASSERT_EQ(q->take(buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "hel");
  ASSERT_EQ(q->take(buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "low");
  // take_message returns the rest of the message at the head, then the next one whole
  ASSERT_EQ(q->push_ndata("xyz", 3), 0);
  std::string m;
  ASSERT_EQ(q->take_message(m), 5);
  EXPECT_EQ(m, "orld!");
  ASSERT_EQ(q->take_message(m), 3);
  EXPECT_EQ(m, "xyz");
  EXPECT_TRUE(q->is_empty());

  // buf_sz below 1 takes nothing and does not block
  ASSERT_EQ(q->push_ndata("a", 1), 0);
  EXPECT_EQ(q->take(buf, 0), 0);
  EXPECT_EQ(q->get_data_len(), 1);
}

TEST(RQueue, EndMarks)
{
  char buf[8];
  std::string m;
  {
    SCOPED_TRACE("a mark with nothing behind it: take keeps returning 0, take_message takes it");
    auto q = newRing();
    ASSERT_EQ(q->push_ndata("abcd", 4), 0);
    q->mark_end();
    EXPECT_TRUE(q->is_ended());
    ASSERT_EQ(q->take(buf, 3), 3);
    ASSERT_EQ(q->take_message(m), 1);
    EXPECT_EQ(m, "d");
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(q->take(buf, 8), 0);
    m = "x";
    EXPECT_EQ(q->take_message(m), 0);
    EXPECT_TRUE(m.empty());
    EXPECT_FALSE(q->is_ended());
    ASSERT_EQ(q->push_ndata("next", 4), 0);  // a later stream goes on
    ASSERT_EQ(q->take(buf, 8), 4);
    q->close();
    EXPECT_EQ(q->take(buf, 8), -1);
    EXPECT_EQ(q->take_message(m), -1);
  }
  {
    SCOPED_TRACE("bytes behind a mark: a read stops at the mark, the next passes over it");
    auto q = newRing();
    ASSERT_EQ(q->push_ndata("ab", 2), 0);
    q->mark_end();
    ASSERT_EQ(q->push_ndata("cd", 2), 0);
    ASSERT_EQ(q->take(buf, 8), 2);
    EXPECT_EQ(std::string(buf, 2), "ab");
    ASSERT_EQ(q->take(buf, 8), 2);
    EXPECT_EQ(std::string(buf, 2), "cd");
    EXPECT_FALSE(q->is_ended());
  }
  {
    SCOPED_TRACE("two marks in a row: 0 once the last is reached");
    auto q = newRing();
    q->mark_end();
    q->mark_end();
    EXPECT_EQ(q->take(buf, 8), 0);
    EXPECT_EQ(q->take(buf, 8), 0);
    EXPECT_EQ(q->take_message(m), 0);
    EXPECT_FALSE(q->is_ended());
  }
}

TEST(RQueue, TakeWithShowsTheBytesWhereTheyLie)
{
  auto q = newRing();
  advanceTo(*q, N - 100);   // the message wraps: two spans
  std::string msg = testseg::pattern(300, 9);
  ASSERT_EQ(q->push_ndata(msg.data(), int(msg.size())), 0);
  std::vector<int> spans;
  std::string got;
  auto all = [&](const char* p, int n) {
    spans.push_back(n);
    got.append(p, size_t(n));
    return n;
  };
  EXPECT_EQ(q->take_with(1000, all), 300);
  EXPECT_EQ(spans, (std::vector<int>{100, 200}));
  EXPECT_EQ(got, msg);
  EXPECT_EQ(q->get_data_len(), 0);

  // max caps the read; a sink that uses fewer ends it and keeps the rest; its failure keeps
  // what it did not use
  ASSERT_EQ(q->push_ndata(msg.data(), int(msg.size())), 0);
  got.clear();
  spans.clear();
  EXPECT_EQ(q->take_with(50, all), 50);
  EXPECT_EQ(q->take_with(1000, [&](const char* p, int n) {
    got.append(p, 20);
    return n > 20 ? 20 : n;
  }), 20);
  EXPECT_EQ(q->take_with(1000, [](const char*, int) { return -1; }), R_Queue::TAKE_SINK_FAILED);
  EXPECT_EQ(q->get_data_len(), 230);
  EXPECT_EQ(q->take_with(1000, [](const char*, int n) { return n + 1; }), R_Queue::TAKE_SINK_FAILED)
    << "a sink may not claim more than it was shown";
  EXPECT_EQ(q->get_data_len(), 230);
  std::string rest(230, '\0');
  EXPECT_EQ(q->take(&rest[0], 230), 230);
  EXPECT_EQ(got + rest, msg);   // 50 shown whole, 20 used of the next, 230 taken
  EXPECT_EQ(spans, (std::vector<int>{50}));

  // marks and close as take: 0 at the end, -1 once closed, and sink is not called
  bool called = false;
  auto note = [&](const char*, int n) {
    called = true;
    return n;
  };
  q->mark_end();
  EXPECT_EQ(q->take_with(10, note), 0);
  q->close();
  EXPECT_EQ(q->take_with(10, note), -1);
  EXPECT_FALSE(called);
}

TEST(RQueue, CloseWithDataHeld)
{
  auto q = newRing();
  ASSERT_EQ(q->push_ndata("abc", 3), 0);
  q->close();
  q->close();
  char buf[8];
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(q->take(buf, 8), -1);
  std::string m;
  EXPECT_EQ(q->take_message(m), -1);
  EXPECT_EQ(q->push_ndata("d", 1), -1);
}

// Blocking behaviour: a waiter wakes on one byte, on close, on end; a full ring holds the
// appender asleep until the reader makes room, and close releases it without blocking.
TEST(RQueueThreaded, WaitersWake)
{
  {
    auto q = newRing();
    auto reader = std::async(std::launch::async, [&] {
      char c = 0;
      int n = q->take(&c, 8);
      return std::make_pair(n, c);
    });
    EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
    ASSERT_EQ(q->push_ndata("z", 1), 0);
    auto r = reader.get();
    EXPECT_EQ(r.first, 1);
    EXPECT_EQ(r.second, 'z');
  }
  struct Case { const char* what; bool useClose; bool whole; int expect; };
  const Case cases[] = {
    {"close, take", true, false, -1}, {"close, take_message", true, true, -1},
    {"end, take", false, false, 0}, {"end, take_message", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto q = newRing();
    auto reader = std::async(std::launch::async, [&] {
      char b[4];
      std::string m;
      return c.whole ? q->take_message(m) : q->take(b, 4);
    });
    EXPECT_EQ(reader.wait_for(30ms), std::future_status::timeout);
    if (c.useClose)
      q->close();
    else
      q->mark_end();
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reader.get(), c.expect);
  }
}

TEST(RQueueThreaded, FullRingBlocksAppenderUntilRoom)
{
  auto q = newRing();
  std::string big = testseg::pattern(N - 1, 3);
  ASSERT_EQ(q->push_ndata(big.data(), N - 1), 0);
  std::string next = testseg::pattern(100, 4);
  auto appender = std::async(std::launch::async, [&] { return q->push_ndata(next.data(), 100); });
  EXPECT_EQ(appender.wait_for(50ms), std::future_status::timeout);
  // room made in two steps: the first is not enough for the waiting message, the second is
  std::string sink(60, '\0');
  ASSERT_EQ(q->take(&sink[0], 60), 60);
  EXPECT_EQ(appender.wait_for(30ms), std::future_status::timeout);
  ASSERT_EQ(q->take(&sink[0], 60), 60);
  ASSERT_EQ(appender.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(appender.get(), 0);
  EXPECT_EQ(q->get_data_len(), N - 1 - 120 + 100);

  // full again: close from the reader's own thread returns at once and frees the appender
  ASSERT_EQ(q->push_ndata(big.data(), q->get_free_space()), 0);
  auto blocked = std::async(std::launch::async, [&] { return q->push_ndata("x", 1); });
  EXPECT_EQ(blocked.wait_for(30ms), std::future_status::timeout);
  auto t0 = std::chrono::steady_clock::now();
  q->close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), -1);
}

// Two appenders at once, each message uniform in its own byte: a reader that takes whole
// messages sees every message unmixed, and each appender's messages in its order.
TEST(RQueueThreaded, AppendersNeverInterleave)
{
  auto q = newRing();
  constexpr int kMessages = 300;
  auto writer = [&](char tag) {
    for (int i = 0; i < kMessages; ++i) {
      int len = 1000 + (i * 7919) % 60000;
      std::string m(size_t(len), tag);
      m[0] = char(i & 0x7f);  // order mark
      if (q->push_ndata(m.data(), len) != 0)
        return false;
    }
    return true;
  };
  auto a = std::async(std::launch::async, writer, 'A');
  auto b = std::async(std::launch::async, writer, 'B');
  int next[2] = {0, 0};
  std::string m;
  for (int got = 0; got < 2 * kMessages; ++got) {
    ASSERT_GT(q->take_message(m), 0);
    char tag = m.back();
    ASSERT_TRUE(tag == 'A' || tag == 'B');
    int w = tag == 'A' ? 0 : 1;
    ASSERT_EQ(m[0], char(next[w] & 0x7f));
    ASSERT_EQ(m.find_first_not_of(tag, 1), std::string::npos);
    ASSERT_EQ(int(m.size()), 1000 + (next[w] * 7919) % 60000);
    ++next[w];
  }
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

// A message read with a time limit: the message when one is there or comes in time, the
// time-out when none does (the ring is left as it was), a mark and a close as without a limit.
TEST(RQueue, TakeMessageWithATimeLimit)
{
  auto q = newRing();
  std::string got = "old";
  EXPECT_EQ(q->take_message(got, 0), R_Queue::TAKE_TIMED_OUT);
  EXPECT_EQ(q->take_message(got, 20), R_Queue::TAKE_TIMED_OUT);
  EXPECT_EQ(got, "old");
  EXPECT_EQ(q->get_data_len(), 0);
  ASSERT_EQ(q->push_ndata("first", 5), 0);
  ASSERT_EQ(q->push_ndata("second", 6), 0);
  EXPECT_EQ(q->take_message(got, 0), 5);
  EXPECT_EQ(got, "first");
  EXPECT_EQ(q->take_message(got, 1000), 6);
  EXPECT_EQ(got, "second");
  // One that comes while the reader waits is taken (the limit is far off: no race with it).
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(20ms);
    return q->push_ndata("late", 4);
  });
  EXPECT_EQ(q->take_message(got, 60000), 4);
  EXPECT_EQ(got, "late");
  EXPECT_EQ(later.get(), 0);
  q->mark_end();
  EXPECT_EQ(q->take_message(got, 0), 0);
  EXPECT_EQ(got, "");
  q->close();
  EXPECT_EQ(q->take_message(got, 0), -1);
}

namespace {
// Waits (without a limit that could fail the test) until a reader waits with its direct sink.
void untilDirectWaits(R_Queue& q)
{
  while (!q.direct_waiting())
    std::this_thread::sleep_for(1ms);
}

struct Seen {
  std::string bytes;
  std::thread::id thread;
  int calls = 0;
};
} // namespace

// A reader waiting with a direct sink: the next small message is handed to that sink on the
// appender's thread; what it leaves stays in the ring, in order, for the next reads.
TEST(RQueueThreaded, DirectSinkTakesTheNextSmallMessage)
{
  struct Case {
    const char* what;
    int size;         // the message, pushed in two pieces when split > 0
    int split;
    int directTakes;  // per call: at most this many bytes (-1: fails)
    int expectRead;   // what the waiting read returns
    bool direct;      // whether the direct sink was shown the message
  };
  const Case cases[] = {
    {"all of it", 300, 0, 100000, 300, true},
    {"part of it", 300, 0, 120, 120, true},
    {"part of the second piece", 300, 100, 100000, 300, true},
    {"stops in the first piece", 300, 100, 40, 40, true},
    {"nothing: the reader's sink takes it", 300, 0, 0, 300, true},
    {"a failure", 300, 0, -1, R_Queue::TAKE_SINK_FAILED, true},
    {"too large for it", R_Queue::kDirectMax + 1, 0, 100000, R_Queue::kDirectMax + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto q = newRing();
    std::string msg = testseg::pattern(size_t(c.size), 3);
    Seen direct, normal;
    R_Queue::Sink directSink = [&](const char* p, int n) {
      direct.thread = std::this_thread::get_id();
      ++direct.calls;
      if (c.directTakes < 0)
        return -1;
      int took = std::min(n, c.directTakes - int(direct.bytes.size()));
      direct.bytes.append(p, size_t(took));
      return took;
    };
    R_Queue::Sink sink = [&](const char* p, int n) {
      normal.thread = std::this_thread::get_id();
      ++normal.calls;
      normal.bytes.append(p, size_t(n));
      return n;
    };
    auto reader = std::async(std::launch::async, [&] { return q->take_with(1 << 30, sink, &directSink); });
    untilDirectWaits(*q);
    if (c.split > 0) {
      ASSERT_EQ(q->push_pieces({{msg.data(), size_t(c.split)}, {msg.data() + c.split, msg.size() - size_t(c.split)}}), 0);
    } else {
      ASSERT_EQ(q->push_ndata(msg.data(), int(msg.size())), 0);
    }
    EXPECT_EQ(reader.get(), c.expectRead);
    EXPECT_EQ(direct.calls > 0, c.direct);
    if (c.direct) {
      EXPECT_EQ(direct.thread, std::this_thread::get_id()) << "the direct sink runs on the appender's thread";
    }
    if (normal.calls > 0) {
      EXPECT_NE(normal.thread, std::this_thread::get_id()) << "the reader's sink runs on the reader's thread";
    }
    // Whatever neither took is still there, as the rest of the same message, and the stream's
    // bytes come out in order.
    int left = q->get_data_len();
    std::string m;
    if (left > 0) {
      ASSERT_EQ(q->take_message(m), left);
    }
    EXPECT_EQ(direct.bytes + normal.bytes + m, msg);
    EXPECT_EQ(q->get_data_len(), 0);
  }
}

// The direct sink is never shown bytes out of turn or after the end: a message already held,
// an end mark and a close wake the reader as without it, and then it is not called.
TEST(RQueueThreaded, DirectSinkOnlyForAnEmptyRing)
{
  int directCalls = 0;
  R_Queue::Sink directSink = [&](const char*, int n) {
    ++directCalls;
    return n;
  };
  std::string got;
  R_Queue::Sink sink = [&](const char* p, int n) {
    got.append(p, size_t(n));
    return n;
  };
  auto q = newRing();
  ASSERT_EQ(q->push_ndata("held", 4), 0);
  EXPECT_EQ(q->take_with(100, sink, &directSink), 4);   // held: no wait, no direct sink
  EXPECT_EQ(got, "held");
  EXPECT_FALSE(q->direct_waiting());

  auto ended = std::async(std::launch::async, [&] { return q->take_with(100, sink, &directSink); });
  untilDirectWaits(*q);
  q->mark_end();
  EXPECT_EQ(ended.get(), 0);
  EXPECT_FALSE(q->direct_waiting());
  // after the mark, a message lies behind it: no direct sink for it either
  ASSERT_EQ(q->push_ndata("next", 4), 0);
  EXPECT_EQ(q->take_with(100, sink, &directSink), 4);
  EXPECT_EQ(got, "heldnext");

  auto closed = std::async(std::launch::async, [&] { return q->take_with(100, sink, &directSink); });
  untilDirectWaits(*q);
  q->close();
  EXPECT_EQ(closed.get(), -1);
  EXPECT_EQ(q->push_ndata("late", 4), -1);
  EXPECT_EQ(directCalls, 0);
}

// Many small messages, each to a reader that may or may not wait yet: every byte comes out once
// and in order, whichever sink took it.
TEST(RQueueThreaded, DirectAndRingKeepTheStreamOrder)
{
  auto q = newRing();
  constexpr int kMessages = 2000;
  std::string out;
  std::mutex outMutex;   // the direct sink writes from the appender's thread
  R_Queue::Sink directSink = [&](const char* p, int n) {
    std::lock_guard<std::mutex> lk(outMutex);
    int took = (n + 1) / 2;   // half of each: the rest goes through the ring
    out.append(p, size_t(took));
    return took;
  };
  R_Queue::Sink sink = [&](const char* p, int n) {
    std::lock_guard<std::mutex> lk(outMutex);
    out.append(p, size_t(n));
    return n;
  };
  std::string expected;
  for (int i = 0; i < kMessages; ++i)
    expected += std::to_string(i) + ",";
  auto reader = std::async(std::launch::async, [&] {
    size_t total = 0;
    while (total < expected.size()) {
      int n = q->take_with(1 << 20, sink, &directSink);
      if (n <= 0)
        return n;
      total += size_t(n);
    }
    return 1;
  });
  for (int i = 0; i < kMessages; ++i) {
    std::string m = std::to_string(i) + ",";
    ASSERT_EQ(q->push_ndata(m.data(), int(m.size())), 0);
  }
  EXPECT_EQ(reader.get(), 1);
  EXPECT_EQ(out, expected);
}
