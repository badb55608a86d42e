// What a hostile or broken peer can make the reassembly pool hold: every case stays under the
// caps by the pool's own accounting, the stream to blame fails (its reader gets -1 after the
// bytes already delivered) and the other streams go on.
#include "varnel/PriorQueuePool/QueuePool.h"
#include "segments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

using testseg::content;
using testseg::cut;
using testseg::pattern;

namespace {
void push(QueuePool& qp, const std::string& key, const std::string& seg)
{
  qp.pushDataSegment(key, seg.data(), int(seg.size()));
}

// A stream that goes on beside the hostile one: one message, taken whole from the ring.
void checkOtherStreamWorks(QueuePool& qp, const std::string& key)
{
  qp.selectStream(key);
  std::string msg = pattern(20000, 77);
  for (const auto& seg : cut(0, msg))
    push(qp, key, seg);
  std::string got;
  ASSERT_EQ(qp.r_queue.take_message(got), int(msg.size()));
  EXPECT_EQ(got, msg);
}

const std::string p8000(8000, 'h');
} // namespace

TEST(PoolBounds, FirstSegmentHoldsOnlyItsOwnBytes)
{
  PriorQueue pq;
  auto seg = content(999, 0, MAX_MESSAGE_LEN, std::string(MAX_MESSAGE_LEN - 999 * 8000, 't'));
  ASSERT_EQ(pq.setDataSegment(seg.data(), int(seg.size())), PriorQueue::STORED);
  EXPECT_EQ(pq.getMaxNum(), 1000);
  EXPECT_EQ(pq.getSlotCount(), 1);
  EXPECT_EQ(pq.heldBytes(), PriorQueue::MESSAGE_OVERHEAD + PriorQueue::SLOT_OVERHEAD + (MAX_MESSAGE_LEN - 999 * 8000));
}

// Each case feeds one stream ("/bad/") until it fails; after every segment the pool's
// accounting is under the caps. The head message never arrives, so nothing reaches the ring.
TEST(PoolBounds, HostileStreamsFailUnderTheCap)
{
  struct Case {
    const char* what;
    size_t segments;                                      // pushed at most
    std::function<std::string(size_t)> segment;           // the i-th hostile segment
  };
  const Case cases[] = {
    {"one-segment messages out of order", 5000,
     [](size_t i) { return content(uint32_t(1 + i), uint32_t(1 + i), 8000, p8000); }},
    {"first segments of many huge messages", 5000,
     [](size_t i) {
       uint32_t first = uint32_t(1 + i * 1000);
       return content(first + 1, first, MAX_MESSAGE_LEN, p8000);
     }},
    {"huge messages nearly complete", 6000,
     [](size_t i) {
       uint32_t first = uint32_t(1 + (i / 999) * 1000);
       return content(first + uint32_t(i % 999), first, MAX_MESSAGE_LEN, p8000);
     }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QueuePool qp;
    qp.selectStream("/bad/");
    size_t maxHeld = 0;
    size_t pushed = 0;
    for (; pushed < c.segments && !qp.isFailed(); ++pushed) {
      push(qp, "/bad/", c.segment(pushed));
      maxHeld = std::max(maxHeld, qp.getPoolHeldBytes());
      ASSERT_LE(qp.getWaitCount(), QueuePool::MAX_WAITING_MESSAGES);
    }
    EXPECT_TRUE(qp.isFailed()) << "after " << pushed << " segments";
    EXPECT_LE(maxHeld, QueuePool::MAX_STREAM_BYTES);
    EXPECT_EQ(qp.getHeldBytes(), 0u);
    EXPECT_EQ(qp.getPoolHeldBytes(), 0u);
    EXPECT_EQ(qp.getFailedStreams(), 1u);
    // later segments of the failed stream are dropped, even the one it waited for
    push(qp, "/bad/", content(0, 0, 5, "hello"));
    EXPECT_EQ(qp.getHeldBytes(), 0u);
    char buf[16];
    EXPECT_EQ(qp.r_queue.take(buf, sizeof buf), -1);
    EXPECT_EQ(qp.r_queue.take(buf, sizeof buf), -1);
    checkOtherStreamWorks(qp, "/good/");
  }
}

// Several streams each under their own cap but together over the pool's: the largest fails,
// the smaller ones keep their bytes and complete.
TEST(PoolBounds, PoolCapFailsTheLargestStream)
{
  QueuePool qp;
  auto fill = [&](const std::string& key, size_t bytes) {
    qp.selectStream(key);
    for (size_t i = 0; i * 8000 < bytes; ++i) {
      ASSERT_LE(qp.getPoolHeldBytes(), QueuePool::MAX_POOL_BYTES);
      uint32_t first = uint32_t(1 + (i / 999) * 1000);
      push(qp, key, content(first + uint32_t(i % 999), first, MAX_MESSAGE_LEN, p8000));
    }
  };
  fill("/a/", size_t(30) << 20);
  qp.selectStream("/c/");
  std::string msg = pattern(16000, 3);
  auto segs = cut(0, msg);
  push(qp, "/c/", segs[0]);   // a message in progress beside them
  fill("/b/", size_t(20) << 20);
  EXPECT_EQ(qp.getFailedStreams(), 0u);
  fill("/d/", size_t(20) << 20);   // pushes the pool over
  EXPECT_LE(qp.getPoolHeldBytes(), QueuePool::MAX_POOL_BYTES);
  EXPECT_EQ(qp.getFailedStreams(), 1u);
  for (const char* key : {"/a/", "/b/", "/d/"}) {
    qp.selectStream(key);
    EXPECT_EQ(qp.isFailed(), std::string(key) == "/a/") << key;
  }
  push(qp, "/c/", segs[1]);
  // a failed stream is passed over by take_message: the other senders' messages go on
  std::string got;
  ASSERT_EQ(qp.r_queue.take_message(got), int(msg.size()));
  EXPECT_EQ(got, msg);
}

// A stream's bytes so far stay readable; the error comes after them.
TEST(PoolBounds, FailedStreamEndsAfterDeliveredBytes)
{
  QueuePool qp;
  qp.selectStream("/s/");
  push(qp, "/s/", content(0, 0, 5, "first"));
  push(qp, "/s/", content(3, 3, 4, "late"));   // waits: 1..2 never come
  EXPECT_GT(qp.getHeldBytes(), 0u);
  qp.failStream("/s/", "its fetch gave up");
  EXPECT_EQ(qp.getHeldBytes(), 0u);
  EXPECT_EQ(qp.getWaitCount(), 0u);
  char buf[16];
  ASSERT_EQ(qp.r_queue.take(buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "first");
  EXPECT_EQ(qp.r_queue.take(buf, sizeof buf), -1);
  // failing an unknown stream or a failed one again does nothing
  qp.failStream("/nobody/", "x");
  qp.failStream("/s/", "again");
  EXPECT_EQ(qp.getFailedStreams(), 1u);
}

// Messages that wait for one that never comes are given up after maxWaitAge; a stream whose
// waiting messages keep moving is not.
TEST(PoolBounds, OldWaitingMessagesAreGivenUp)
{
  QueuePool qp;
  qp.setMaxWaitAge(std::chrono::milliseconds(200));
  qp.selectStream("/stuck/");
  push(qp, "/stuck/", content(4, 4, 3, "abc"));
  qp.selectStream("/moving/");
  push(qp, "/moving/", content(1, 1, 3, "def"));
  auto t0 = QueuePool::Clock::now();
  qp.expireOld(t0 + std::chrono::milliseconds(100));
  EXPECT_EQ(qp.getFailedStreams(), 0u);
  push(qp, "/moving/", content(0, 0, 3, "xyz"));   // both of /moving/ go to the ring
  qp.expireOld(QueuePool::Clock::now() + std::chrono::milliseconds(300));
  EXPECT_EQ(qp.getFailedStreams(), 1u);
  qp.selectStream("/stuck/");
  EXPECT_TRUE(qp.isFailed());
  EXPECT_EQ(qp.getPoolHeldBytes(), 0u);
  std::string got;
  ASSERT_EQ(qp.r_queue.take_message(got), 3);
  EXPECT_EQ(got, "xyz");
  ASSERT_EQ(qp.r_queue.take_message(got), 3);
  EXPECT_EQ(got, "def");
}

// Far-ahead messages are refused one by one; messages behind the expected one are ignored.
TEST(PoolBounds, MessagesOutsideTheWindowHoldNothing)
{
  QueuePool qp;
  qp.selectStream("/w/");
  push(qp, "/w/", content(QueuePool::MAX_AHEAD_SEGMENTS, QueuePool::MAX_AHEAD_SEGMENTS, 1, "a"));
  EXPECT_EQ(qp.getWaitCount(), 0u);
  EXPECT_EQ(qp.getDropped(), 1u);
  push(qp, "/w/", content(QueuePool::MAX_AHEAD_SEGMENTS - 1, QueuePool::MAX_AHEAD_SEGMENTS - 1, 1, "b"));
  EXPECT_EQ(qp.getWaitCount(), 1u);
  EXPECT_FALSE(qp.isFailed());
}
