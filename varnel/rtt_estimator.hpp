// RttEstimator: the smoothed round-trip time of a socket's fetches and the retransmission
// timeout made from it, in the manner of TCP's (RFC 6298): SRTT and RTTVAR follow each sample
// with gains 1/8 and 1/4, RTO = SRTT + max(granularity, 4 RTTVAR), within [min, max]. Until the
// first sample the RTO is `initial`. Samples come only from fetches answered on their first
// attempt: the Data of a retried one may answer any of its attempts. The least sample seen is
// kept too: a Data that comes sooner than that after a resend answers an earlier attempt.
//
// Plain data, no lock: the socket's face thread alone uses it.
#pragma once
#include <chrono>

class RttEstimator {
public:
  using Duration = std::chrono::microseconds;

  struct Limits {
    Duration min = std::chrono::milliseconds(200);
    Duration max = std::chrono::milliseconds(3000);
    Duration initial = std::chrono::milliseconds(1000);
    Duration granularity = std::chrono::milliseconds(10);
  };

  RttEstimator() : RttEstimator(Limits{}) {}
  explicit RttEstimator(const Limits& limits) : m_limits(limits) {}

  void addSample(Duration rtt);
  bool hasSample() const { return m_samples > 0; }
  Duration rto() const;
  Duration srtt() const { return m_srtt; }
  Duration rttvar() const { return m_rttvar; }
  // The least sample so far (zero before the first).
  Duration minRtt() const { return m_min; }

private:
  Limits m_limits;
  Duration m_srtt{0};
  Duration m_rttvar{0};
  Duration m_min{0};
  unsigned long m_samples = 0;
};
