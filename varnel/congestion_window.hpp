// CongestionWindow: how many fetches a socket keeps in flight, fitted to what the path between
// the two ends delivers. Each Data that comes widens it (by one per Data while below the
// threshold, then by about one per window of Data); a fetch that times out halves it, once per
// loss event: timeouts of attempts expressed before the last cut belong to that same event.
// Without it a reader keeps a fixed number of fetches in flight, and when the path (a busy
// forwarder, or the reader's own starved CPU) cannot deliver that many within the Interests'
// lifetime, each timeout brings a retry that loads it more, until the retries run out and
// streams break.
//
// Plain data, no lock: the socket's face thread alone uses it.
#pragma once
#include <chrono>
#include <cstddef>

class CongestionWindow {
public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    double initial = 128;
    double min = 4;
    double max = 1024;
  };

  CongestionWindow() : CongestionWindow(Limits{}) {}
  explicit CongestionWindow(const Limits& limits);

  // Fetches that may be in flight now (at least min).
  size_t allowed() const { return size_t(m_cwnd); }
  // The Data of a fetch came.
  void delivered();
  // A fetch attempt expressed at sentAt timed out at now. True when the window was cut.
  bool timedOut(Clock::time_point sentAt, Clock::time_point now);

  double window() const { return m_cwnd; }
  double threshold() const { return m_ssthresh; }

private:
  Limits m_limits;
  double m_cwnd;
  double m_ssthresh;
  Clock::time_point m_lastCut{};
  bool m_cut = false;
};
