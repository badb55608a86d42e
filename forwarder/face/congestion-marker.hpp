// CongestionMarker: decides which outgoing packets of a face carry a CongestionMark, the way
// NFD marks, so that consumers that adapt their window slow down before the queue toward them
// grows long. A congestion episode starts when the face's send queue exceeds the threshold; the
// first mark comes one interval later, the following ones at an interval that shrinks with the
// square root of the marks so far, counted from the previous due time (so after a long stall
// several packets in a row are marked). The episode ends as soon as the queue is back under
// the threshold. One per face; event loop thread only.
#pragma once
#include "forwarder/core/common.hpp"
#include "forwarder/face/transport.hpp"

#include <cstddef>
#include <cstdint>

namespace fwd {

class CongestionMarker {
public:
  struct Options {
    size_t threshold = 65536;                     // bytes queued toward the peer
    Clock::duration interval = milliseconds(100);  // before the first mark of an episode
  };

  CongestionMarker() = default;
  explicit CongestionMarker(Options o) : opt_(o) {}
  // New settings (faces/update); an episode under way goes on with them.
  void setOptions(Options o) { opt_ = o; }

  // Called for each packet about to be sent, with the bytes queued toward the peer now;
  // true when this packet is to be marked.
  bool shouldMark(size_t queueBytes, TimePoint now);

  uint64_t marked() const { return marked_; }
  bool inEpisode() const { return inEpisode_; }

private:
  Options opt_;
  bool inEpisode_ = false;
  TimePoint nextMark_{};
  uint64_t marksInEpisode_ = 0;
  uint64_t marked_ = 0;
};

// The packet with CongestionMark 1: a bare packet is wrapped in an LpPacket, an LpPacket gets
// the field (replacing any mark it had). nullptr when the wire does not parse.
SharedBuffer withCongestionMark(const SharedBuffer& wire);

} // namespace fwd
