// CongestionWindow: widens with delivered Data, halves once per loss event, stays within its
// bounds; and the fetch window stops at the path's cap for every stream, the favoured one too.
#include "varnel/congestion_window.hpp"
#include "varnel/fetch_window.hpp"

#include <gtest/gtest.h>

namespace {
using namespace std::chrono_literals;
using Clock = CongestionWindow::Clock;

CongestionWindow::Limits limits(double initial, double min, double max)
{
  CongestionWindow::Limits l;
  l.initial = initial;
  l.min = min;
  l.max = max;
  return l;
}

TEST(CongestionWindow, GrowsByOnePerDataUpToItsMax)
{
  CongestionWindow w(limits(8, 2, 20));
  EXPECT_EQ(w.allowed(), 8u);
  for (int i = 0; i < 5; ++i)
    w.delivered();
  EXPECT_EQ(w.allowed(), 13u);
  for (int i = 0; i < 100; ++i)
    w.delivered();
  EXPECT_EQ(w.allowed(), 20u);
}

TEST(CongestionWindow, ATimeoutHalvesItOncePerLossEvent)
{
  CongestionWindow w(limits(64, 4, 1024));
  Clock::time_point t0 = Clock::now();
  // 64 fetches sent at t0 all time out a second later: one event, one cut
  EXPECT_TRUE(w.timedOut(t0, t0 + 1000ms));
  for (int i = 0; i < 63; ++i)
    EXPECT_FALSE(w.timedOut(t0, t0 + 1001ms));
  EXPECT_EQ(w.allowed(), 32u);
  EXPECT_EQ(w.threshold(), 32);
  // a retry sent after the cut that times out again is a new event
  EXPECT_TRUE(w.timedOut(t0 + 1001ms, t0 + 2201ms));
  EXPECT_EQ(w.allowed(), 16u);
}

TEST(CongestionWindow, AboveTheThresholdItGrowsByAboutOnePerWindow)
{
  CongestionWindow w(limits(40, 4, 1024));
  Clock::time_point t0 = Clock::now();
  w.timedOut(t0, t0 + 1000ms);  // window and threshold 20
  ASSERT_EQ(w.allowed(), 20u);
  for (int i = 0; i < 20; ++i)
    w.delivered();
  EXPECT_EQ(w.allowed(), 20u);  // 20.99..., not 40
  for (int i = 0; i < 21; ++i)
    w.delivered();
  EXPECT_EQ(w.allowed(), 21u);
}

TEST(CongestionWindow, NeverBelowItsMin)
{
  CongestionWindow w(limits(16, 4, 1024));
  Clock::time_point t = Clock::now();
  for (int i = 0; i < 10; ++i) {
    t += 2s;
    w.timedOut(t - 1s, t);
  }
  EXPECT_EQ(w.allowed(), 4u);
  EXPECT_EQ(CongestionWindow(limits(1, 4, 1024)).allowed(), 4u);
  EXPECT_EQ(CongestionWindow(limits(5000, 4, 1024)).allowed(), 1024u);
}

TEST(FetchWindowPathCap, HoldsEveryStreamTheFavouredOneToo)
{
  FetchWindow w;
  w.announce("/peer", "/peer/", 0, 100);
  w.setPathCap(10);
  auto favoured = [](const std::string& k) { return k == "/peer"; };
  auto first = w.take(favoured);
  EXPECT_EQ(first.size(), 10u);
  EXPECT_EQ(w.inFlight(), 10u);
  EXPECT_EQ(w.lastCapHit(), 3);
  EXPECT_TRUE(w.take(favoured).empty());
  // one place frees: one more goes out
  w.done(first[0].stream, first[0].seq);
  EXPECT_EQ(w.take(favoured).size(), 1u);
  // a wider path lets more go
  w.setPathCap(30);
  EXPECT_EQ(w.take(favoured).size(), 20u);
  EXPECT_EQ(w.inFlight(), 30u);
  // a stream with nothing in flight still gets one, and only one, beyond the cap
  w.announce("/other", "/other/", 0, 100);
  auto more = w.take(favoured);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].stream, "/other");
  EXPECT_TRUE(w.take(favoured).empty());
}

} // namespace

// A loss found before the lifetime ran out cuts only when the round trip shows a queue: a link
// that loses packets at random while the path is empty is no reason to slow down.
TEST(CongestionWindow, ALossCutsOnlyWhenTheRoundTripShowsAQueue)
{
  struct Case {
    const char* what;
    std::chrono::microseconds srtt, minRtt;
    bool cuts;
  };
  const Case cases[] = {
    {"no round trip measured", 0us, 0us, true},
    {"empty short path", 600us, 400us, false},
    {"short path, 9 ms of queue", 9400us, 400us, false},
    {"short path, 11 ms of queue", 11400us, 400us, true},
    {"long path, 40 ms above its 50", 90ms, 50ms, false},
    {"long path, twice its round trip and more", 101ms, 50ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CongestionWindow w(limits(64, 4, 1024));
    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(w.lost(t0, t0 + 5ms, c.srtt, c.minRtt), c.cuts);
    EXPECT_EQ(w.allowed(), c.cuts ? 32u : 64u);
  }
}

// A cut that a late Data proved wrong is taken back; one that a later cut followed stands, and
// a loss after a taken-back cut is an event of its own.
TEST(CongestionWindow, ACutProvenWrongIsTakenBack)
{
  CongestionWindow w(limits(64, 4, 1024));
  Clock::time_point t0 = Clock::now();
  ASSERT_TRUE(w.timedOut(t0, t0 + 300ms));
  ASSERT_EQ(w.allowed(), 32u);
  for (int i = 0; i < 3; ++i)
    w.delivered();  // grew meanwhile, above the threshold now
  EXPECT_FALSE(w.undo(t0 + 301ms));  // not the time of that cut
  EXPECT_TRUE(w.undo(t0 + 300ms));
  EXPECT_EQ(w.allowed(), 64u);
  EXPECT_EQ(w.threshold(), 1024);
  EXPECT_FALSE(w.undo(t0 + 300ms));  // once
  // sent before the cut that was taken back, lost for real: cut again
  EXPECT_TRUE(w.timedOut(t0 + 100ms, t0 + 400ms));
  EXPECT_EQ(w.allowed(), 32u);
  // two cuts: the earlier can no longer be taken back
  EXPECT_TRUE(w.timedOut(t0 + 500ms, t0 + 800ms));
  EXPECT_EQ(w.allowed(), 16u);
  EXPECT_FALSE(w.undo(t0 + 400ms));
  EXPECT_EQ(w.allowed(), 16u);
  EXPECT_TRUE(w.undo(t0 + 800ms));
  EXPECT_EQ(w.allowed(), 32u);
}

// A stream whose reassembly has no room for the next fetch takes none while fetches of it are in
// flight, until room is made; the others go on. With none in flight it gets one, as with every
// cap (what it waits for was never announced: reassembly's own caps then decide).
TEST(FetchWindowRoom, AStreamWithoutRoomInReassemblyWaits)
{
  FetchWindow w;
  w.announce("/full", "/full/", 0, 100);
  w.announce("/free", "/free/", 0, 100);
  size_t roomOfFull = 3;
  auto room = [&](const std::string& k, size_t n) { return k != "/full" || n <= roomOfFull; };
  auto f = w.take({}, room);
  EXPECT_EQ(w.inFlight("/full"), 3u);
  EXPECT_EQ(w.inFlight("/free"), 100u);
  EXPECT_EQ(f.size(), 103u);
  EXPECT_EQ(w.lastCapHit(), 4);
  // fetches in flight and no room: it waits
  roomOfFull = 0;
  EXPECT_TRUE(w.take({}, room).empty());
  for (auto& x : f)
    if (x.stream == "/full")
      w.done(x.stream, x.seq);
  // nothing in flight, still no room: one
  auto one = w.take({}, room);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].seq, 3u);
  EXPECT_EQ(w.queued("/full"), 96u);
  roomOfFull = 10;
  auto g = w.take({}, room);
  ASSERT_EQ(g.size(), 9u);
  EXPECT_EQ(g.front().seq, 4u);  // lowest first, as always
}
