// CongestionWindow: how many fetches a socket keeps in flight, fitted to what the path between
// the two ends delivers. Each Data that comes widens it (by one per Data while below the
// threshold, then by about one per window of Data); a fetch that times out halves it, once per
// loss event: timeouts of attempts expressed before the last cut belong to that same event. A
// cut that proves wrong (the Data was late, not lost: it came too soon after the resend to be
// the resend's answer) is taken back, as long as no other cut came after it.
//
// A segment lost while the round trip shows no queue on the path (the smoothed round trip within
// queueAllowance, or the least round trip when that is longer, of the least one) was not lost to
// congestion but to a lossy link, and halving the window for it would only slow the stream down:
// at 1% packet loss, when a segment crosses in six datagrams, every fifteenth segment is lost,
// and a window halved that often never leaves its minimum. Such a loss leaves the window alone; a
// queue that the window itself builds up makes the path's round trip grow, and the losses then
// cut it as before. A fetch whose whole lifetime ran out always counts.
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
    std::chrono::microseconds queueAllowance = std::chrono::milliseconds(10);
  };

  CongestionWindow() : CongestionWindow(Limits{}) {}
  explicit CongestionWindow(const Limits& limits);

  // Fetches that may be in flight now (at least min).
  size_t allowed() const { return size_t(m_cwnd); }
  // The Data of a fetch came.
  void delivered();
  // A fetch attempt expressed at sentAt timed out at now. True when the window was cut.
  bool timedOut(Clock::time_point sentAt, Clock::time_point now);
  // An attempt expressed at sentAt was found lost at now (its resend goes out), with the path's
  // smoothed and least round trips as measured so far (zero when none was): as timedOut when they
  // show a queue or were not measured, otherwise nothing. True when the window was cut.
  bool lost(Clock::time_point sentAt, Clock::time_point now, std::chrono::microseconds srtt,
            std::chrono::microseconds minRtt);
  // The cut made at cutAt (the `now` of a timedOut that returned true) answered a Data that was
  // only late: window and threshold go back to what they were, unless a later cut came since.
  // True when it was taken back.
  bool undo(Clock::time_point cutAt);

  // Whether the path's smoothed round trip shows a queue on it (see above); not before both
  // were measured.
  bool queueShown(std::chrono::microseconds srtt, std::chrono::microseconds minRtt) const;

  double window() const { return m_cwnd; }
  double threshold() const { return m_ssthresh; }

private:
  Limits m_limits;
  double m_cwnd;
  double m_ssthresh;
  Clock::time_point m_lastCut{};
  bool m_cut = false;
  double m_cwndBefore = 0;      // before the last cut
  double m_ssthreshBefore = 0;
};
