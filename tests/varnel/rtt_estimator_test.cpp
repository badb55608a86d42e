// RttEstimator: SRTT, RTTVAR and the RTO follow the samples as TCP's estimator does, within
// the bounds, and the first RTO before any sample is the initial one.
#include "varnel/rtt_estimator.hpp"

#include <gtest/gtest.h>

namespace {
using namespace std::chrono_literals;
using D = RttEstimator::Duration;

TEST(RttEstimator, FollowsTheSamples)
{
  struct Case {
    const char* what;
    std::vector<D> samples;
    D srtt, rttvar, rto;
  };
  const std::vector<Case> cases = {
    {"none: the initial RTO", {}, 0us, 0us, 1000ms},
    // first sample: SRTT = R, RTTVAR = R/2, RTO = R + 4 R/2 = 300 ms
    {"one of 100 ms", {100ms}, 100ms, 50ms, 300ms},
    // second: RTTVAR = 3/4 * 50 + 1/4 * |100 - 180| = 57.5, SRTT = 7/8 * 100 + 1/8 * 180 = 110
    {"then 180 ms", {100ms, 180ms}, 110ms, 57500us, 340ms},
    // steady 2 ms: RTTVAR shrinks below the granularity, the RTO stops at the 200 ms floor
    {"steady on loopback", std::vector<D>(50, 2ms), 2ms, 0us, 200ms},
    // a long path: the RTO is capped
    {"very long", {2500ms}, 2500ms, 1250ms, 3000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RttEstimator e;
    for (D s : c.samples)
      e.addSample(s);
    EXPECT_EQ(e.hasSample(), !c.samples.empty());
    EXPECT_EQ(e.rto(), c.rto);
    if (!c.samples.empty()) {
      EXPECT_EQ(e.srtt(), c.srtt);
      EXPECT_NEAR(double(e.rttvar().count()), double(c.rttvar.count()), 2.0);
    }
  }
}

TEST(RttEstimator, AJumpRaisesTheTimeoutAtOnce)
{
  RttEstimator e;
  for (int i = 0; i < 20; ++i)
    e.addSample(20ms);
  D calm = e.rto();
  e.addSample(400ms);
  EXPECT_GT(e.rto(), calm);
  EXPECT_GE(e.rto(), 400ms);  // SRTT 67.5 ms + 4 * RTTVAR (95 ms)
}

} // namespace

// The least round trip is kept apart from the smoothed one: a Data that comes sooner than it
// after a resend cannot be that resend's answer.
TEST(RttEstimator, KeepsTheLeastSample)
{
  RttEstimator e;
  EXPECT_EQ(e.minRtt(), 0us);
  for (D s : {D(30ms), D(12ms), D(50ms), D(400ms), D(13ms)})
    e.addSample(s);
  EXPECT_EQ(e.minRtt(), 12ms);
  EXPECT_GT(e.srtt(), 12ms);
}
