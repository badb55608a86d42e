// PeerWatch: is the peer of a stream still there?
//
// A peer whose program ended leaves no route to its prefix behind, so the forwarder answers
// Interests toward it with Nack NoRoute. One such Nack may be a moment of a route being
// replaced; NoRoute seen at two moments at least `noRouteSpan` apart, with nothing heard from the
// peer in between, means it is gone. While the stream is quiet a probe goes toward the peer every
// `probeEvery`, so that a peer that vanished is noticed also when nobody sends. A peer that
// ignores probes (it answers nothing) is not taken for gone: only NoRoute counts.
//
// Pure logic over the times it is given; the socket's face thread alone calls it.
#pragma once
#include <chrono>

class PeerWatch {
public:
  using Clock = std::chrono::steady_clock;

  struct Timing {
    std::chrono::milliseconds probeEvery{2000};
    std::chrono::milliseconds noRouteSpan{900};
  };

  PeerWatch() = default;
  explicit PeerWatch(const Timing& t) : m_timing(t) {}

  // Watching starts (a destination is set) or starts afresh; the peer counts as just heard.
  void start(Clock::time_point now);
  void stop() { m_watching = false; }
  bool watching() const { return m_watching; }

  // Something came from the peer: Data of its stream, an answer to a probe, an announcement.
  void heard(Clock::time_point now);
  // An Interest toward the peer was Nacked NoRoute. True once the peer is to be taken as gone.
  // A first NoRoute for a probe brings the next probe forward, to confirm or clear it soon
  // (other Interests have retries of their own).
  bool noRoute(Clock::time_point now, bool forProbe);
  // True when a probe should go out now (the caller sends it); counts it as sent.
  bool probeDue(Clock::time_point now);
  // The next probe is due at once (a closing writer asks whether its reader is still there).
  void probeSoon(Clock::time_point now);

  const Timing& timing() const { return m_timing; }

private:
  Timing m_timing;
  bool m_watching = false;
  bool m_haveNoRoute = false;
  Clock::time_point m_firstNoRoute{};
  Clock::time_point m_lastActivity{};  // last heard, or last probe sent
};
