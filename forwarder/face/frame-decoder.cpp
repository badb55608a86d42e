/*
 * Decodes a frame in stages: outer TLV block, known packet type, link-layer header with the packet
 * inside, then the header fields this forwarder refuses. The first stage that fails ends the work
 * with a Refused result, whose text the face logs.
 */
#include "forwarder/face/frame-decoder.hpp"

#include "ndn/tlv.hpp"

namespace fwd {

namespace {
// Header fields that make NFD's link service drop the packet on a face without local fields.
const char* lpRefusal(const ndn::lp::NetPacket& pkt)
{
  using K = ndn::lp::NetPacket::Kind;
  const auto& lp = pkt.lp;
  // Absent fields, a count of 1 and an index of 0 all describe a whole packet and pass; a count of
  // 2 is refused.
  if ((lp.fragCount && *lp.fragCount > 1) || (lp.fragIndex && *lp.fragIndex > 0))
    return "fragment (reassembly is off)";
  if (lp.nextHopFaceId)
    return "NextHopFaceId (local fields are off)";
  if (lp.cachePolicy && pkt.kind != K::Data)
    return "CachePolicy on a packet that is not Data";
  if (lp.nonDiscovery && pkt.kind != K::Interest)
    return "NonDiscovery on a packet that is not an Interest";
  if (lp.prefixAnnouncement && pkt.kind != K::Data)
    return "PrefixAnnouncement on a packet that is not Data";
  return nullptr;
}

DecodedFrame refused(std::string why)
{
  DecodedFrame d;
  d.result = DecodedFrame::Result::Refused;
  d.why = std::move(why);
  return d;
}
} // namespace

DecodedFrame decodeFrame(const uint8_t* frame, size_t size)
{
  ndn::Block block;
  ndn::Status st = ndn::Block::fromBuffer(frame, size, block);
  if (!st)
    return refused("dropped malformed packet: " + st.message());
  uint32_t type = block.type();
  if (type != ndn::tlv::Interest && type != ndn::tlv::Data && type != ndn::lp::tlv::LpPacket)
    return refused("dropped packet of unknown type " + std::to_string(type));
  DecodedFrame d;
  // the forwarder passes parameter digests through unchecked; the producer checks them
  st = ndn::lp::decodeNetPacket(block, d.pkt, false);
  if (!st)
    return refused("dropped malformed packet (type " + std::to_string(type) + "): " + st.message());
  // This comes before the Idle result, so a packet without content that carries, say, CachePolicy
  // is refused rather than ignored.
  if (const char* why = lpRefusal(d.pkt))
    return refused(std::string("dropped packet: ") + why);
  d.result = d.pkt.kind == ndn::lp::NetPacket::Kind::None ? DecodedFrame::Result::Idle : DecodedFrame::Result::Packet;
  return d;
}

} // namespace fwd
