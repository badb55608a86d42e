// Congestion marking: the marker's schedule on its own, the mark on the wire, and the real
// forwarder marking Data toward a reader that falls behind (and not toward one that keeps up).
#include "forwarder/face/congestion-marker.hpp"
#include "tests/common/forwarder_process.hpp"
#include "tests/forwarder/raw_client.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

using namespace fwd;
using fwdtest::makeData;
using fwdtest::makeInterest;
using fwdtest::RawClient;
using ndn::Name;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

namespace {

// Congestion marking is tested at three levels. The marker is driven with time points computed
// from one start time, so its due times are checked to the millisecond without waiting. The marked
// packet is then decoded and compared with the one that went in. Last, a real forwarder process
// sits between a raw producer and a raw consumer: Interests go up, Data comes back, and the marks
// reaching the consumer are counted. marksSeen runs that exchange and turns lost Data into -1, so
// its callers rule out a negative result before judging the count.
SharedBuffer bufferOf(const ndn::Block& b) { return std::make_shared<std::vector<uint8_t>>(b.wireBuffer()); }

} // namespace

// --- the schedule --------------------------------------------------------------------------

TEST(CongestionMarker, NothingIsMarkedAtOrBelowTheThreshold)
{
  CongestionMarker m;
  TimePoint t0 = Clock::now();
  // The calls span 990 ms, well past the 100 ms after which a queue one byte longer would get its
  // first mark, so it is the size alone that prevents marking.
  for (int k = 0; k < 100; ++k)
    EXPECT_FALSE(m.shouldMark(65536, t0 + milliseconds(10 * k)));
  EXPECT_EQ(m.marked(), 0u);
}

TEST(CongestionMarker, FirstMarkOneIntervalIntoTheEpisodeThenShorterSteps)
{
  CongestionMarker m;
  TimePoint t0 = Clock::now();
  // One byte over the threshold is enough to start an episode.
  const size_t over = 65537;
  EXPECT_FALSE(m.shouldMark(over, t0)) << "the packet that starts the episode is not marked";
  EXPECT_FALSE(m.shouldMark(over, t0 + milliseconds(99)));
  EXPECT_TRUE(m.shouldMark(over, t0 + milliseconds(100)));
  // next due at 100 + 100/sqrt(2) = 170.7 ms
  EXPECT_FALSE(m.shouldMark(over, t0 + milliseconds(170)));
  EXPECT_TRUE(m.shouldMark(over, t0 + milliseconds(171)));
  // then 170.7 + 100/sqrt(3) = 228.4 ms
  EXPECT_FALSE(m.shouldMark(over, t0 + milliseconds(228)));
  EXPECT_TRUE(m.shouldMark(over, t0 + milliseconds(229)));
  EXPECT_EQ(m.marked(), 3u);
}

TEST(CongestionMarker, AfterAStallSeveralPacketsInARowAreMarked)
{
  CongestionMarker m;
  TimePoint t0 = Clock::now();
  // This call only opens the episode at t0; its result, an unmarked packet, does not matter here.
  m.shouldMark(100000, t0);
  // due times 100, 170.7, 228.4, 278.4, 323.1, 363.9, 401.7: all passed at 400 ms but the last
  TimePoint late = t0 + milliseconds(400);
  int run = 0;
  // Time stands still in this loop. Each mark moves the due time on by one step from the previous
  // due time, not from the late call, so the overdue marks are paid off packet by packet until
  // 401.7 ms lies ahead of 400 ms.
  while (m.shouldMark(100000, late))
    ++run;
  EXPECT_EQ(run, 6);
}

TEST(CongestionMarker, AQueueBackUnderTheThresholdEndsTheEpisode)
{
  CongestionMarker m;
  TimePoint t0 = Clock::now();
  m.shouldMark(100000, t0);
  EXPECT_TRUE(m.shouldMark(100000, t0 + milliseconds(150)));
  EXPECT_FALSE(m.shouldMark(1000, t0 + milliseconds(160)));
  EXPECT_FALSE(m.inEpisode());
  // a new episode waits a whole interval again
  EXPECT_FALSE(m.shouldMark(100000, t0 + milliseconds(170)));
  // Had the old episode survived, its next mark would have been due at 170.7 ms and this call
  // would return true. The new one began at 170 ms, so its first mark is due at 270 ms.
  EXPECT_FALSE(m.shouldMark(100000, t0 + milliseconds(269)));
  EXPECT_TRUE(m.shouldMark(100000, t0 + milliseconds(270)));
}

// --- the mark on the wire ------------------------------------------------------------------

TEST(CongestionMark, BarePacketIsWrappedAndLpPacketGetsTheField)
{
  ndn::Data d = makeData("/cm/1", "x");
  SharedBuffer marked = withCongestionMark(bufferOf(d.wireEncode()));
  ASSERT_TRUE(marked);
  // LpPacket, CongestionMark 1 as NFD writes it, then the Fragment
  const std::vector<uint8_t> head{0xFD, 0x03, 0x40, 0x01, 0x01, 0x50};
  // The header takes at most 4 bytes here, so this keeps the comparison with head below inside the
  // buffer.
  ASSERT_GT(marked->size(), 4 + head.size());
  EXPECT_EQ((*marked)[0], 0x64);
  // The outer length takes one byte, or three when it starts with 0xFD, so the first field begins
  // at offset 2 or 4.
  size_t at = (*marked)[1] == 0xFD ? 4 : 2;
  EXPECT_TRUE(std::equal(head.begin(), head.end(), marked->begin() + static_cast<ptrdiff_t>(at)));

  struct Case {
    const char* what;
    ndn::Block wire;
  };
  ndn::lp::Packet withToken;
  withToken.pitToken = ndn::Buffer{1, 2, 3};
  // A mark already present must be replaced: the loop below expects 1 for this case too, not 7,
  // and the PIT token must survive.
  withToken.congestionMark = 7;
  withToken.fragment = d.wireEncode();
  Case cases[] = {
    {"bare Data", d.wireEncode()},
    {"bare Interest", makeInterest("/cm/i").wireEncode()},
    {"Nack", ndn::lp::encodeNack(ndn::lp::Nack(makeInterest("/cm/n"), ndn::lp::NackReason::NO_ROUTE))},
    {"Data with a PIT token and another mark", withToken.wireEncode()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SharedBuffer m = withCongestionMark(bufferOf(c.wire));
    ASSERT_TRUE(m);
    ndn::Block in = c.wire, out;
    ASSERT_TRUE(ndn::Block::fromBuffer(m->data(), m->size(), out));
    ndn::lp::NetPacket before, after;
    ASSERT_TRUE(ndn::lp::decodeNetPacket(in, before, false));
    ASSERT_TRUE(ndn::lp::decodeNetPacket(out, after, false));
    EXPECT_EQ(after.lp.congestionMark, std::optional<uint64_t>(1));
    EXPECT_EQ(after.kind, before.kind);
    EXPECT_EQ(after.wire.wireBuffer(), before.wire.wireBuffer()) << "the packet inside is untouched";
    EXPECT_EQ(after.lp.pitToken, before.lp.pitToken);
    EXPECT_EQ(after.lp.nack.has_value(), before.lp.nack.has_value());
  }
  // A Data header that announces 5 bytes but has none behind it yields a null buffer, so callers
  // have to check the result.
  EXPECT_FALSE(withCongestionMark(std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{0x06, 0x05})));
}

// --- through the forwarder -----------------------------------------------------------------

namespace {

// The consumer asks for `bursts` bursts of `perBurst` names; the producer answers each Interest
// with 7 KB of Data. With readAtEnd the consumer reads nothing until every burst is out.
// Returns how many of the Data that came back carried a CongestionMark (-1: some went missing).
int marksSeen(int bursts, int perBurst, bool readAtEnd, std::string& log)
{
  ForwarderProcess fwd;
  if (!fwd.ok())
    return -1;
  RawClient producer(fwd.socketPath()), consumer(fwd.socketPath());
  if (!producer.registerPrefix("/cm"))
    return -1;
  const std::string payload(7000, 'c');
  int marks = 0, got = 0;
  // Stops at the first timeout or packet that is not Data. That leaves got short, which makes the
  // whole run return -1.
  auto take = [&](int n) {
    for (int k = 0; k < n; ++k) {
      auto p = consumer.receive(5000ms);
      if (!p || p->kind != ndn::lp::NetPacket::Kind::Data)
        return;
      ++got;
      if (p->lp.congestionMark.value_or(0) > 0)
        ++marks;
    }
  };
  int seq = 0;
  for (int b = 0; b < bursts; ++b) {
    for (int k = 0; k < perBurst; ++k)
      consumer.send(makeInterest(Name("/cm").appendNumber(ndn::tlv::SequenceNumNameComponent, seq + k), false, false, 10s));
    for (int k = 0; k < perBurst; ++k) {
      auto i = producer.receive(5000ms);
      // A missing Interest only ends this burst's answers; the shortfall shows up later in got.
      if (!i || i->kind != ndn::lp::NetPacket::Kind::Interest)
        break;
      producer.send(makeData(i->interest.getName(), payload));
    }
    seq += perBurst;
    // Draining each burst before the next keeps at most one burst queued. Otherwise the pause
    // outlasts the marker's 100 ms first interval, so a later burst meets a due time that has
    // passed if the queue stayed over the threshold.
    if (!readAtEnd)
      take(perBurst);
    else
      std::this_thread::sleep_for(250ms);
  }
  if (readAtEnd)
    take(bursts * perBurst);
  // Copied while the forwarder process object still exists, as it is destroyed on return.
  log = fwd.log();
  return got == bursts * perBurst ? marks : -1;
}

} // namespace

TEST(CongestionMarkingThroughTheForwarder, AReaderThatFallsBehindGetsMarkedData)
{
  std::string log;
  // ~1.2 MB queued toward a reader that reads nothing for half a second
  int marks = marksSeen(3, 60, true, log);
  ASSERT_GE(marks, 0) << log;
  std::cout << "marked " << marks << " of 180 Data (NFD marked 10 in the same pattern)\n";
  EXPECT_GE(marks, 1) << "no Data marked although the reader fell far behind";
  // 60 is a third of the 180 Data sent.
  EXPECT_LE(marks, 60) << "marks are a signal now and then, not on every packet";
}

TEST(CongestionMarkingThroughTheForwarder, AReaderThatKeepsUpGetsNoMarks)
{
  std::string log;
  // 8 x 7 KB at a time stays below the 64 KB threshold
  int marks = marksSeen(20, 8, false, log);
  ASSERT_GE(marks, 0) << log;
  EXPECT_EQ(marks, 0);
}

TEST(CongestionMarkingThroughTheForwarder, MarksTravelWithInterestsAndData)
{
  ForwarderProcess fwd;
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  RawClient producer(fwd.socketPath()), consumer(fwd.socketPath());
  ASSERT_TRUE(producer.registerPrefix("/travel"));
  // Wraps a packet in an LpPacket that carries nothing but the mark and the fragment.
  auto marked = [](const ndn::Block& packet) {
    ndn::lp::Packet lp;
    lp.congestionMark = 1;
    lp.fragment = packet;
    return lp.wireEncode();
  };
  // The marked round goes first, so the plain round also shows that a mark does not stick to the
  // connection. One small packet each way stays far below the queue threshold, so a mark seen here
  // came from the sender.
  for (bool mark : {true, false}) {
    SCOPED_TRACE(mark ? "marked" : "unmarked");
    // The names differ so that the second Interest cannot be answered from cached Data and has to
    // reach the producer.
    Name name(mark ? "/travel/marked" : "/travel/plain");
    ndn::Interest i = makeInterest(name);
    ASSERT_TRUE(consumer.send(mark ? marked(i.wireEncode()) : i.wireEncode()));
    auto up = producer.receive();
    ASSERT_TRUE(up);
    ASSERT_EQ(up->kind, ndn::lp::NetPacket::Kind::Interest);
    EXPECT_EQ(up->lp.congestionMark.value_or(0), mark ? 1u : 0u);
    ndn::Data d = makeData(name, "x");
    ASSERT_TRUE(producer.send(mark ? marked(d.wireEncode()) : d.wireEncode()));
    auto down = consumer.receive();
    ASSERT_TRUE(down);
    ASSERT_EQ(down->kind, ndn::lp::NetPacket::Kind::Data);
    EXPECT_EQ(down->lp.congestionMark.value_or(0), mark ? 1u : 0u);
  }
}
