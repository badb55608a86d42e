/*
 * Checks the collector that puts one message together from segments arriving in any order. The
 * tests cut a message into segments of at most 8000 payload bytes, feed them in through
 * setDataSegment, and compare the joined bytes with the original. The first stored segment fixes
 * the message's shape, and later ones must agree with it. Joining comes last for a collector,
 * because it empties the slots and every later segment is refused.
 */
#include "varnel/PriorQueuePool/PriorQueue.h"
#include "segments.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

using testseg::content;
using testseg::cut;
using testseg::pattern;

namespace {
// Joins and so empties the collector: call it once per collector, after the checks on count and
// fullness. The caller owns the returned buffer and must release it with free, not delete.
std::string joined(PriorQueue& pq)
{
  char* dp = pq.getDataPacket();
  if (dp == nullptr)
    return "<none>";
  // The length is still readable after the join, and passing it keeps zero bytes inside the
  // payload from ending the string early.
  std::string s(dp, pq.getDataLen());
  std::free(dp);
  return s;
}
} // namespace

TEST(PriorQueue, ShapeFromFirstSegment)
{
  // tail is len modulo 8000, so 0 means the last segment is full: 7290880 = 911 * 8000 + 2880
  // gives 912 segments and tail 2880.
  struct Case { uint32_t len; int maxNum; int tail; };
  const Case cases[] = {
    {1, 1, 1}, {8000, 1, 0}, {8001, 2, 1}, {16000, 2, 0}, {7290880, 912, 2880}, {7999999, 1000, 7999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    std::string msg = pattern(c.len, c.len);
    auto segs = cut(40, msg);
    ASSERT_EQ(int(segs.size()), c.maxNum);
    PriorQueue pq;
    EXPECT_FALSE(pq.isfull());
    // the last segment comes first: it alone must set the whole shape
    ASSERT_EQ(pq.setDataSegment(segs.back().data(), int(segs.back().size())), PriorQueue::STORED);
    EXPECT_EQ(pq.getHeadSeq(), 40u);
    EXPECT_EQ(pq.getDataLen(), c.len);
    EXPECT_EQ(pq.getMaxNum(), c.maxNum);
    EXPECT_EQ(pq.getDataTail(), c.tail);
    // The last segment is already in, so the loop stops before it. With one segment it runs zero
    // times and the collector is full at once.
    for (size_t i = 0; i + 1 < segs.size(); ++i) {
      EXPECT_FALSE(pq.isfull());
      ASSERT_EQ(pq.setDataSegment(segs[i].data(), int(segs[i].size())), PriorQueue::STORED);
    }
    EXPECT_TRUE(pq.isfull());
    EXPECT_EQ(joined(pq), msg);
    // emptied: no slots, but the message's numbers stay readable
    EXPECT_EQ(pq.getSlotCount(), 0);
    EXPECT_EQ(pq.getDataLen(), c.len);
    EXPECT_EQ(pq.getMaxNum(), c.maxNum);
    const char* why = nullptr;
    // A valid segment of the same message is refused after the join, so a late repeat cannot start
    // the message again.
    EXPECT_EQ(pq.setDataSegment(segs[0].data(), int(segs[0].size()), &why), PriorQueue::REJECTED);
    EXPECT_NE(why, nullptr);
  }
}

TEST(PriorQueue, AnyOrderJoinsInSequenceOrder)
{
  std::string msg = pattern(2 * 8000 + 123, 5);
  auto segs = cut(7, msg);
  const std::vector<std::vector<int>> orders = {{2, 0, 1}, {0, 1, 2}, {1, 2, 0}, {2, 1, 0}};
  for (const auto& order : orders) {
    PriorQueue pq;
    for (size_t k = 0; k < order.size(); ++k) {
      EXPECT_FALSE(pq.isfull());
      ASSERT_EQ(pq.setDataSegment(segs[size_t(order[k])].data(), int(segs[size_t(order[k])].size())),
                PriorQueue::STORED);
    }
    EXPECT_TRUE(pq.isfull());
    EXPECT_EQ(joined(pq), msg);
  }
  // a new collector is not full and joins nothing
  PriorQueue fresh;
  EXPECT_FALSE(fresh.isfull());
  EXPECT_EQ(fresh.getDataPacket(), nullptr);
}

TEST(PriorQueue, RepeatsCountOnce)
{
  // 8001 bytes make two segments. If the repeat were counted, the count would reach 2 and the
  // collector would look full with segment 0 missing.
  std::string msg = pattern(8001, 9);
  auto segs = cut(0, msg);
  PriorQueue pq;
  ASSERT_EQ(pq.setDataSegment(segs[1].data(), int(segs[1].size())), PriorQueue::STORED);
  EXPECT_EQ(pq.setDataSegment(segs[1].data(), int(segs[1].size())), PriorQueue::REPEATED);
  EXPECT_EQ(pq.getCount(), 1);
  EXPECT_FALSE(pq.isfull());
  ASSERT_EQ(pq.setDataSegment(segs[0].data(), int(segs[0].size())), PriorQueue::STORED);
  EXPECT_TRUE(pq.isfull());
  EXPECT_EQ(joined(pq), msg);
}

TEST(PriorQueue, CopyTakesStoredSegments)
{
  std::string msg = pattern(3 * 8000, 11);
  auto segs = cut(3, msg);
  PriorQueue a;
  a.setDataSegment(segs[0].data(), int(segs[0].size()));
  a.setDataSegment(segs[2].data(), int(segs[2].size()));
  PriorQueue b(a);
  PriorQueue c;
  c = a;
  // Each collector gets the middle segment by itself. a is filled and emptied first, so b and c
  // still showing 2 proves that they do not share its slots.
  for (PriorQueue* q : {&a, &b, &c}) {
    EXPECT_EQ(q->getCount(), 2);
    q->setDataSegment(segs[1].data(), int(segs[1].size()));
    EXPECT_EQ(joined(*q), msg);
  }
}

// Every segment outside the limits is refused, says why, and leaves the collector as it was.
TEST(PriorQueue, RejectsSegmentsOutsideTheLimits)
{
  const std::string p8000(8000, 'p');
  const std::string p1(1, 'q');
  struct Case { const char* what; std::string seg; };
  const Case cases[] = {
    {"no payload", content(0, 0, 1, "")},
    {"shorter than the header", std::string(11, '\0')},
    {"8001 payload bytes", content(0, 0, 8001, std::string(8001, 'x'))},
    {"message length 0", content(0, 0, 0, p1)},
    {"message length 8,000,000", content(0, 0, 8000000, p8000)},
    {"seq before seq_first", content(4, 5, 16000, p8000)},
    {"seq past the message", content(2, 0, 16000, p8000)},
    {"seq far past (wraps)", content(0xffffffffu, 0, 16000, p8000)},
    {"non-last segment short", content(0, 0, 16000, std::string(7999, 'x'))},
    {"last segment too long", content(1, 0, 8001, std::string(2, 'x'))},
    {"last segment too short", content(1, 0, 8100, std::string(99, 'x'))},
    {"single segment longer than len", content(0, 0, 5, std::string(6, 'x'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(PriorQueue::checkSegment(c.seg.data(), int(c.seg.size())), nullptr);
    PriorQueue pq;
    const char* why = nullptr;
    EXPECT_EQ(pq.setDataSegment(c.seg.data(), int(c.seg.size()), &why), PriorQueue::REJECTED);
    EXPECT_NE(why, nullptr);
    EXPECT_EQ(pq.getCount(), 0);
    // Still 1, the value of a collector that has stored nothing, even where the refused header
    // announced two segments.
    EXPECT_EQ(pq.getMaxNum(), 1);
  }
  // A length of 20 is more than the 12-byte header, so the null pointer itself has to be refused.
  EXPECT_NE(PriorQueue::checkSegment(nullptr, 20), nullptr);

  // headers that disagree with the first stored segment
  PriorQueue pq;
  ASSERT_EQ(pq.setDataSegment(content(10, 10, 16001, p8000).data(), 12 + 8000), PriorQueue::STORED);
  // Both are valid taken alone. 24000 bytes also make three segments, like 16001, so comparing
  // segment counts would not catch the second case.
  const Case later[] = {
    {"other seq_first", content(10, 9, 16001, p8000)},
    {"other len", content(11, 10, 24000, p8000)},
  };
  for (const auto& c : later) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pq.setDataSegment(c.seg.data(), int(c.seg.size())), PriorQueue::REJECTED);
    EXPECT_EQ(pq.getCount(), 1);
    EXPECT_EQ(pq.getDataLen(), 16001u);
  }
}

TEST(PriorQueue, SlotsThatPointIntoTheirPacketJoinLikeCopies)
{
  // Each segment lies in a buffer of its own, which the collector keeps instead of a copy.
  std::string msg = pattern(20000, 7);
  auto segs = cut(3, msg);
  ASSERT_EQ(segs.size(), 3u);
  std::vector<std::shared_ptr<std::string>> packets;
  for (const auto& s : segs)
    packets.push_back(std::make_shared<std::string>("pre" + s));
  PriorQueue shared, copied;
  // The final 0 is a repeat: both collectors must answer alike, and the shared one must not take a
  // second reference to that packet.
  for (size_t i : {2u, 0u, 1u, 0u}) {
    const std::string& p = *packets[i];
    int a = shared.setDataSegment(p.data() + 3, int(p.size() - 3), packets[i]);
    int b = copied.setDataSegment(segs[i].data(), int(segs[i].size()));
    EXPECT_EQ(a, b);
  }
  // The three bytes in front of each segment are not counted, although the packet keeps them in
  // memory.
  EXPECT_EQ(shared.heldBytes(), copied.heldBytes());
  for (const auto& p : packets)
    EXPECT_EQ(p.use_count(), 2);   // held by the slot, not copied
  // a copy of the collector points at the same bytes, which stay alive with it
  PriorQueue again = shared;
  // One reference each for the packets vector, shared and again.
  EXPECT_EQ(packets[0].use_count(), 3);
  EXPECT_EQ(joined(shared), msg);
  EXPECT_EQ(joined(copied), msg);
  EXPECT_EQ(joined(again), msg);
  for (const auto& p : packets)
    EXPECT_EQ(p.use_count(), 1);   // released with the slots
  // a rejected segment keeps nothing
  PriorQueue other;
  auto bad = std::make_shared<std::string>(segs[0].substr(0, 5));
  EXPECT_EQ(other.setDataSegment(bad->data(), int(bad->size()), bad), PriorQueue::REJECTED);
  EXPECT_EQ(bad.use_count(), 1);
}
