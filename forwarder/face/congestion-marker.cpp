/*
 * Times the marks of a congestion episode and rebuilds a packet's wire with the mark in it.
 */
#include "forwarder/face/congestion-marker.hpp"

#include "ndn/lp/packet.hpp"

#include <cmath>

namespace fwd {

bool CongestionMarker::shouldMark(size_t queueBytes, TimePoint now)
{
  if (queueBytes <= opt_.threshold) {
    inEpisode_ = false;
    return false;
  }
  if (!inEpisode_) {
    inEpisode_ = true;
    marksInEpisode_ = 0;
    nextMark_ = now + opt_.interval;
    return false;
  }
  if (now < nextMark_)
    return false;
  ++marksInEpisode_;
  ++marked_;
  // With a 100 ms interval, the second mark is due 71 ms after the first and the third 58 ms after
  // that.
  auto step = std::chrono::duration<double, Clock::period>(opt_.interval) /
              std::sqrt(static_cast<double>(marksInEpisode_ + 1));
  nextMark_ += std::chrono::duration_cast<Clock::duration>(step);
  return true;
}

SharedBuffer withCongestionMark(const SharedBuffer& wire)
{
  ndn::Block outer;
  if (!ndn::Block::fromBuffer(wire->data(), wire->size(), outer))
    return nullptr;
  ndn::lp::Packet lp;
  if (outer.type() == ndn::lp::tlv::LpPacket) {
    if (!ndn::lp::Packet::decode(outer, lp))
      return nullptr;
  } else {
    lp.fragment = outer;
  }
  lp.congestionMark = 1;
  ndn::Block out = lp.wireEncode();
  // Copied into a new buffer, so the wire passed in stays unmarked.
  return std::make_shared<std::vector<uint8_t>>(out.wire(), out.wire() + out.size());
}

} // namespace fwd
