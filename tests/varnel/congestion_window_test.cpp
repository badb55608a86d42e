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
