// PeerWatch: a peer is gone only on NoRoute at two moments far enough apart with nothing heard
// between; quiet streams are probed.
#include "varnel/peer_watch.hpp"

#include <gtest/gtest.h>

namespace {
using namespace std::chrono_literals;
using Clock = PeerWatch::Clock;

TEST(PeerWatch, NoRouteTwiceApartMeansGone)
{
  PeerWatch w;
  Clock::time_point t = Clock::now();
  EXPECT_FALSE(w.noRoute(t, false));  // not watching yet
  w.start(t);
  EXPECT_FALSE(w.noRoute(t, false));
  EXPECT_FALSE(w.noRoute(t + 100ms, false));  // a burst of Nacks at one moment is one
  EXPECT_TRUE(w.noRoute(t + 950ms, false));
}

TEST(PeerWatch, HeardBetweenClearsTheFirstNoRoute)
{
  PeerWatch w;
  Clock::time_point t = Clock::now();
  w.start(t);
  EXPECT_FALSE(w.noRoute(t, false));
  w.heard(t + 500ms);
  EXPECT_FALSE(w.noRoute(t + 1000ms, false));
  EXPECT_TRUE(w.noRoute(t + 2000ms, false));
  w.stop();
  EXPECT_FALSE(w.noRoute(t + 5000ms, false));
}

TEST(PeerWatch, QuietStreamIsProbedAndAFailedProbeIsConfirmedSoon)
{
  PeerWatch w;
  Clock::time_point t = Clock::now();
  w.start(t);
  EXPECT_FALSE(w.probeDue(t + 1000ms));
  EXPECT_TRUE(w.probeDue(t + 2000ms));
  EXPECT_FALSE(w.probeDue(t + 2500ms));  // one per interval
  w.heard(t + 3000ms);
  EXPECT_FALSE(w.probeDue(t + 4500ms));
  EXPECT_TRUE(w.probeDue(t + 5000ms));
  EXPECT_FALSE(w.noRoute(t + 5001ms, true));
  EXPECT_FALSE(w.probeDue(t + 5500ms));
  EXPECT_TRUE(w.probeDue(t + 5901ms));  // brought forward
  EXPECT_TRUE(w.noRoute(t + 5902ms, true));
}

} // namespace
