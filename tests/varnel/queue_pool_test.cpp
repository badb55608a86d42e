#include "varnel/PriorQueuePool/QueuePool.h"
#include "segments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>

using testseg::cut;
using testseg::pattern;

namespace {
std::unique_ptr<QueuePool> newPool() { return std::make_unique<QueuePool>(); }

void push(QueuePool& qp, const std::string& seg) { qp.pushDataSegment(seg.data(), int(seg.size())); }

std::string ringBytes(QueuePool& qp)
{
  // get_ndata copies without consuming, so a second call returns the earlier bytes again, followed
  // by anything pushed since.
  int n = qp.r_queue.get_data_len();
  std::string s(size_t(n), '\0');
  qp.r_queue.get_ndata(&s[0], n);
  return s;
}
} // namespace

TEST(QueuePool, OneSegmentMessagesInOrder)
{
  auto qp = newPool();
  std::string all;
  for (uint32_t i = 0; i < 5; ++i) {
    std::string m = pattern(1 + i * 100, i);
    push(*qp, cut(i, m)[0]);
    all += m;
    EXPECT_EQ(qp->getWantSeq(), i + 1);
    EXPECT_EQ(qp->getFlagHead(), 0);
    EXPECT_EQ(qp->getWaitCount(), 0u);
  }
  EXPECT_EQ(ringBytes(*qp), all);
}

// Message A = segments 0,1; B = segment 2. B first waits though complete; A's last segment
// releases A and then B.
TEST(QueuePool, WaitingMessageMovesOnlyAfterThoseAhead)
{
  auto qp = newPool();
  std::string a = pattern(8001, 1), b = pattern(10, 2);
  auto as = cut(0, a);
  auto bs = cut(2, b);
  push(*qp, bs[0]);
  EXPECT_EQ(qp->getWaitCount(), 1u);
  EXPECT_EQ(qp->r_queue.get_data_len(), 0);
  push(*qp, as[1]);
  // The flag is 1 while the head message is partly held. The wanted number stays at 0, A's first
  // segment, until the whole message is in; then it jumps past A's two segments and B's one to 3.
  EXPECT_EQ(qp->getFlagHead(), 1);
  EXPECT_EQ(qp->getWantSeq(), 0u);
  EXPECT_EQ(qp->r_queue.get_data_len(), 0);
  push(*qp, as[0]);
  EXPECT_EQ(qp->getWantSeq(), 3u);
  EXPECT_EQ(qp->getFlagHead(), 0);
  EXPECT_EQ(qp->getWaitCount(), 0u);
  EXPECT_EQ(ringBytes(*qp), a + b);
}

// Many multi-segment messages, segments shuffled with repeats: the ring gets every message once,
// in order, whatever the arrival order.
TEST(QueuePool, ShuffledWithRepeatsDeliversEachMessageOnce)
{
  std::mt19937 rng(42);
  for (int round = 0; round < 20; ++round) {
    auto qp = newPool();
    std::vector<std::string> segs;
    std::string expect;
    uint32_t seq = 0;
    for (int m = 0; m < 12; ++m) {
      std::string msg = pattern(1 + rng() % 30000, uint32_t(round * 100 + m));
      auto s = cut(seq, msg);
      seq += uint32_t(s.size());
      segs.insert(segs.end(), s.begin(), s.end());
      expect += msg;
    }
    std::vector<std::string> arrivals = segs;
    for (size_t i = 0; i < segs.size(); i += 3)
      arrivals.push_back(segs[i]);  // a repeated announcement fetches these again
    std::shuffle(arrivals.begin(), arrivals.end(), rng);
    for (const auto& s : arrivals)
      push(*qp, s);
    // and repeats after everything was delivered open nothing
    for (size_t i = 0; i < segs.size(); i += 2)
      push(*qp, segs[i]);
    ASSERT_EQ(ringBytes(*qp), expect) << "round " << round;
    EXPECT_EQ(qp->getWantSeq(), seq);
    EXPECT_EQ(qp->getWaitCount(), 0u);
    EXPECT_EQ(qp->getFlagHead(), 0);
    // Repeats are not counted as dropped, whether they match a held segment or a message already
    // delivered; the counter is for refused segments.
    EXPECT_EQ(qp->getDropped(), 0u);
  }
}

// Bad segments are dropped and counted; the stream goes on around them.
TEST(QueuePool, MalformedSegmentsAreDroppedAndStreamGoesOn)
{
  auto qp = newPool();
  std::string m0 = pattern(16000, 1), mx = pattern(8001, 2), m1 = pattern(5, 3);
  auto s0 = cut(0, m0), sx = cut(2, mx), s1 = cut(4, m1);
  push(*qp, s0[0]);  // head, one of two
  push(*qp, s1[0]);  // waits at 4
  // Apart from the first and the one with length 0, these are well formed and fail only against
  // what the pool holds. The fourth claims segments 3 and 4, while 4 already belongs to m1; the
  // last claims a two-segment message at 4, where a one-segment message waits.
  const std::string bad[] = {
    std::string(5, 'x'),                                       // no header
    testseg::content(1, 0, 24000, std::string(8000, 'y')),     // disagrees with the head's len
    testseg::content(1, 1, 3, "abc"),                          // starts inside the head message
    testseg::content(3, 3, 16000, std::string(8000, 'z')),     // would cover the message at 4
    testseg::content(7, 7, 0, "a"),                            // len 0
    testseg::content(5, 4, 8001, "b"),                         // disagrees with the waiting one
  };
  for (const auto& b : bad)
    push(*qp, b);
  EXPECT_EQ(qp->getDropped(), 6u);
  push(*qp, sx[1]);
  push(*qp, s0[1]);
  // The head's 16000 bytes go out, but m1 has to stay although complete, because mx at 2 still
  // lacks its first segment.
  EXPECT_EQ(qp->r_queue.get_data_len(), 16000);
  push(*qp, sx[0]);
  EXPECT_EQ(ringBytes(*qp), m0 + mx + m1);
  EXPECT_EQ(qp->getWantSeq(), 5u);
  EXPECT_EQ(qp->getWaitCount(), 0u);
}

// Streams interleaved on one pool, all numbered from 0: each stream's messages whole and in its
// order; selecting a stream again does not restart it.
TEST(QueuePool, StreamsReassembleIndependently)
{
  auto qp = newPool();
  std::mt19937 rng(7);
  const int kStreams = 5, kMessages = 6;
  struct Arrival { int stream; std::string seg; };
  std::vector<Arrival> arrivals;
  std::map<std::string, int> owner;  // message bytes -> stream
  std::vector<std::vector<std::string>> sent(kStreams);
  for (int s = 0; s < kStreams; ++s) {
    // A stream must be selected before segments with its key are taken; the end of this test shows
    // that an unknown key gets nothing in.
    qp->selectStream("/w" + std::to_string(s) + "/");
    uint32_t seq = 0;
    for (int m = 0; m < kMessages; ++m) {
      std::string msg = pattern(1 + rng() % 20000, uint32_t(s * 1000 + m));
      msg[0] = char(s);
      msg[1] = char(m);
      for (auto& seg : cut(seq, msg))
        arrivals.push_back({s, seg});
      seq += testseg::segmentCount(msg.size());
      sent[size_t(s)].push_back(msg);
    }
  }
  std::shuffle(arrivals.begin(), arrivals.end(), rng);
  for (const auto& a : arrivals)
    qp->pushDataSegment("/w" + std::to_string(a.stream) + "/", a.seg.data(), int(a.seg.size()));
  std::vector<int> next(kStreams, 0);
  std::string m;
  for (int i = 0; i < kStreams * kMessages; ++i) {
    ASSERT_GT(qp->r_queue.take_message(m), 0);
    int s = m[0];
    ASSERT_LT(s, kStreams);
    ASSERT_EQ(m, sent[size_t(s)][size_t(next[size_t(s)])]);
    ++next[size_t(s)];
  }
  EXPECT_EQ(qp->r_queue.get_data_len(), 0);
  // False means the stream was known already; the nonzero wanted number shows that it kept its
  // position.
  EXPECT_FALSE(qp->selectStream("/w1/"));
  EXPECT_NE(qp->getWantSeq(), 0u);

  // a stream never announced gets nothing in
  qp->pushDataSegment("/nobody/", arrivals[0].seg.data(), int(arrivals[0].seg.size()));
  EXPECT_EQ(qp->r_queue.get_data_len(), 0);
  EXPECT_FALSE(qp->hasStream("/nobody/"));
}

TEST(QueuePool, QuietStreamsAreBounded)
{
  auto qp = newPool();
  // one stream mid-message: it must outlive the idle ones
  qp->selectStream("/busy/");
  auto busy = cut(0, pattern(8001, 1));
  push(*qp, busy[0]);
  // Going 50 past the limit forces the pool to forget streams: the first idle one has to go, while
  // the newest and the half-received one stay.
  for (size_t i = 0; i < QueuePool::MAX_STREAMS + 50; ++i) {
    qp->selectStream("/idle/" + std::to_string(i) + "/");
    push(*qp, cut(0, "m")[0]);
  }
  EXPECT_LE(qp->streamCount(), QueuePool::MAX_STREAMS);
  EXPECT_TRUE(qp->hasStream("/busy/"));
  EXPECT_FALSE(qp->hasStream("/idle/0/"));
  EXPECT_TRUE(qp->hasStream("/idle/" + std::to_string(QueuePool::MAX_STREAMS + 49) + "/"));
  qp->pushDataSegment("/busy/", busy[1].data(), int(busy[1].size()));
  // Forgetting a stream leaves its delivered bytes in the ring: one byte from each idle stream
  // plus the 8001 of the busy one.
  EXPECT_EQ(qp->r_queue.get_data_len(), int(QueuePool::MAX_STREAMS + 50 + 8001));
}

TEST(QueuePool, EndOfStreamAfterEveryEarlierMessage)
{
  struct Case { const char* what; bool endFirst; };
  for (const Case& c : {Case{"end announced before the data", true}, Case{"end announced after", false}}) {
    SCOPED_TRACE(c.what);
    auto qp = newPool();
    qp->selectStream("/s/");
    // a takes segments 0 and 1 and b takes 2, so the end is announced as 3, the number after the
    // last segment.
    std::string a = pattern(9000, 1), b = pattern(3, 2);
    auto as = cut(0, a), bs = cut(2, b);
    if (c.endFirst)
      qp->markEnd(3);
    push(*qp, bs[0]);
    push(*qp, as[1]);
    // Even with the end known and b complete, the ring must not end while segment 0 is absent, or
    // the reader would see the end before both messages.
    EXPECT_FALSE(qp->r_queue.is_ended());
    push(*qp, as[0]);
    if (!c.endFirst)
      qp->markEnd(3);
    EXPECT_TRUE(qp->r_queue.is_ended());
    std::string m;
    ASSERT_EQ(qp->r_queue.take_message(m), 9000);
    ASSERT_EQ(qp->r_queue.take_message(m), 3);
    char buf[4];
    EXPECT_EQ(qp->r_queue.take(buf, 4), 0);
    // a message of the ended stream after its end never reaches the ring
    push(*qp, cut(3, "late")[0]);
    EXPECT_EQ(qp->r_queue.take(buf, 4), 0);
    EXPECT_EQ(qp->r_queue.get_data_len(), 0);
  }
  // an empty stream ends at once; another stream's later message is still delivered
  auto qp = newPool();
  qp->selectStream("/e/");
  qp->markEnd(0);
  char buf[4];
  EXPECT_EQ(qp->r_queue.take(buf, 4), 0);
  qp->selectStream("/other/");
  push(*qp, cut(0, "abc")[0]);
  // The end mark is still in the ring, since take returned 0 without removing it. Now that bytes
  // lie behind it, take passes over the mark and returns those 3.
  EXPECT_EQ(qp->r_queue.take(buf, 4), 3);
}

TEST(QueuePool, InitSelfRestartsTheCurrentStream)
{
  auto qp = newPool();
  push(*qp, cut(0, "abc")[0]);
  push(*qp, cut(5, "later")[0]);  // waits: 1..4 never came
  EXPECT_EQ(qp->getWantSeq(), 1u);
  EXPECT_EQ(qp->getWaitCount(), 1u);
  // initSelf resets the wanted number and drops the waiting message but leaves the ring alone, so
  // "abc" survives. Without the reset, another segment 0 would count as already delivered and be
  // ignored.
  qp->initSelf();
  EXPECT_EQ(qp->getWantSeq(), 0u);
  EXPECT_EQ(qp->getWaitCount(), 0u);
  push(*qp, cut(0, "new")[0]);
  EXPECT_EQ(ringBytes(*qp), "abcnew");
}

TEST(QueuePool, DumpOfNewPool)
{
  auto qp = newPool();
  testing::internal::CaptureStdout();
  qp->printQueuePool();
  std::string out = testing::internal::GetCapturedStdout();
  const std::string dash = "--------------------------------------------------------------------\n";
  EXPECT_EQ(out, "*********The Queue Pool State Information********\n"
                 "the wantSeq is: 0\n" + dash +
                 "the r_queue data now is null. \n" + dash +
                 "the head queue of the first level queue is null.\n" + dash +
                 "the first level queue map size is:  0\n"
                 "***************************************************\n");
  // Segment 3 waits while 0 is delivered, so one dump shows a wanted number of 1, two bytes in the
  // ring and a waiting message at 3.
  push(*qp, cut(3, "w")[0]);
  push(*qp, cut(0, "hi")[0]);
  testing::internal::CaptureStdout();
  qp->printQueuePool();
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("the wantSeq is: 1\n"), std::string::npos);
  EXPECT_NE(out.find("r_queue_data_len: 2\nthe r_queue data now is: hi\n"), std::string::npos);
  EXPECT_NE(out.find("Their headSeq(s) are:  3  \n"), std::string::npos);
}

// What a repeated announcement still needs fetched: neither segments of messages already in the
// ring nor those stored in collectors (the head one, or one waiting out of order).
TEST(QueuePool, MissingLeavesOutWhatReassemblyHolds)
{
  auto qp = newPool();
  qp->selectStream("/s");
  auto m0 = cut(0, pattern(16000, 1));  // 0-1, delivered
  auto m1 = cut(2, pattern(24000, 2));  // 2-4, segment 3 stored (head)
  auto m2 = cut(5, pattern(24000, 3));  // 5-7, segment 7 stored (waiting)
  for (auto& s : m0)
    qp->pushDataSegment("/s", s.data(), int(s.size()));
  qp->pushDataSegment("/s", m1[1].data(), int(m1[1].size()));
  qp->pushDataSegment("/s", m2[2].data(), int(m2[2].size()));
  using R = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(qp->missing("/s", 0, 2), R{});
  EXPECT_EQ(qp->missing("/s", 0, 10), (R{{2, 3}, {4, 7}, {8, 10}}));
  EXPECT_EQ(qp->missing("/s", 3, 4), R{});
  EXPECT_EQ(qp->missing("/never", 3, 5), (R{{3, 5}}));
  EXPECT_EQ(qp->missing("/s", 5, 5), R{});
  qp->failStream("/s", "test");
  EXPECT_EQ(qp->missing("/s", 0, 10), R{});
}

// Room for n more segments: the stream's bytes and waiting messages and the pool's bytes, each
// with its cap; a failed stream has none.
TEST(QueuePool, RoomForCountsEachSegmentAsAMessageOfItsOwn)
{
  auto qp = newPool();
  qp->selectStream("/s");
  const size_t each = SEGMENT_PAYLOAD + PriorQueue::SLOT_OVERHEAD + PriorQueue::MESSAGE_OVERHEAD;
  EXPECT_TRUE(qp->roomFor("/s", QueuePool::MAX_WAITING_MESSAGES));
  EXPECT_FALSE(qp->roomFor("/s", QueuePool::MAX_WAITING_MESSAGES + 1));
  EXPECT_TRUE(qp->roomFor("/unknown", 1));
  // one-segment messages 1..100 wait behind the missing message 0
  for (uint32_t i = 1; i <= 100; ++i) {
    auto s = cut(i, pattern(8000, i))[0];
    qp->pushDataSegment("/s", s.data(), int(s.size()));
  }
  ASSERT_EQ(qp->getWaitCount(), 100u);
  EXPECT_TRUE(qp->roomFor("/s", QueuePool::MAX_WAITING_MESSAGES - 100));
  EXPECT_FALSE(qp->roomFor("/s", QueuePool::MAX_WAITING_MESSAGES - 99));
  size_t bytesLeft = QueuePool::MAX_STREAM_BYTES - qp->getHeldBytes();
  EXPECT_EQ(qp->roomFor("/s", bytesLeft / each), bytesLeft / each + 100 <= QueuePool::MAX_WAITING_MESSAGES);
  EXPECT_FALSE(qp->roomFor("/s", bytesLeft / each + 1));
  qp->failStream("/s", "test");
  EXPECT_FALSE(qp->roomFor("/s", 1));
}
