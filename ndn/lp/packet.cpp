/*
 * Translates between LpPacket bytes and Packet's fields, and takes that wrapper off or puts it on
 * around network packets. On receipt, decodeNetPacket runs an LpPacket through Packet::decode,
 * then gives the inner element, or a bare packet directly, to the Interest or Data decoder; a Nack
 * header turns an Interest into a Nack. For sending, encodeNack fills a Packet and calls
 * Packet::wireEncode, whose field order must match the order Packet::decode enforces. Both
 * decoders build a local result and assign `out` only on success, so a failure leaves the caller's
 * object untouched.
 */
#include "ndn/lp/packet.hpp"

namespace ndn {
namespace lp {

namespace {

// Copies the whole element, its type and length included, not just its value.
void appendBlock(Buffer& out, const Block& b) { out.insert(out.end(), b.wire(), b.wire() + b.size()); }

// The length depends on the value, so the header is sized from the same v that is written next:
// 150 takes one byte, 300 takes two.
void appendNni(Buffer& out, uint32_t type, uint64_t v) {
  ndn::tlv::writeHeader(out, type, ndn::tlv::sizeOfNonNegativeInteger(v));
  ndn::tlv::writeNonNegativeInteger(out, v);
}

// Big-endian and always 8 bytes, whatever the value: 1 is written as seven zero bytes, then 01.
// readFixed64 rejects any other length.
void appendFixed64(Buffer& out, uint32_t type, uint64_t v) {
  ndn::tlv::writeHeader(out, type, 8);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Status readFixed64(const Block& e, uint64_t& v) {
  if (e.value_size() != 8) return Status::malformed("LpPacket: field " + std::to_string(e.type()) + " must be 8 bytes");
  v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | e.value()[i];
  return Status::OK();
}

// The field is set only after a successful read, so an absent field stays distinct from one that
// holds 0.
Status readNni(const Block& e, std::optional<uint64_t>& field) {
  uint64_t v = 0;
  Status st = encoding::readNonNegativeInteger(e, v);
  if (!st) return st;
  field = v;
  return Status::OK();
}

// The mapping loses information: code 120 becomes NONE, and wireEncode would then write it back as
// 0.
NackReason reasonFromCode(uint64_t code) {
  switch (code) {
  case 50: return NackReason::CONGESTION;
  case 100: return NackReason::DUPLICATE;
  case 150: return NackReason::NO_ROUTE;
  default: return NackReason::NONE;   // unknown reasons are read as None
  }
}

} // namespace

Status Packet::decode(const Block& wire, Packet& out) {
  if (wire.type() != lp::tlv::LpPacket) return Status::malformed("not an LpPacket element");
  if (wire.size() > MAX_NDN_PACKET_SIZE) return Status::error(Status::Code::TooLarge, "LpPacket larger than 8800 bytes");
  Status st = wire.parse();
  if (!st) return st;
  Packet r;
  uint32_t last = 0;
  for (const Block& e : wire.elements()) {
    uint32_t t = e.type();
    // Tested before the type is looked at, so a second Fragment fails here as well as a late
    // header field.
    if (r.fragment) return Status::malformed("LpPacket: element after Fragment");
    if (t == lp::tlv::Fragment) {
      if (e.value_size() == 0) return Status::malformed("LpPacket: empty Fragment");
      // Unix faces never fragment, so the value must be exactly one network packet.
      Block net;
      size_t used = 0;
      // The offset counts from the start of the buffer behind e, not from e itself. The parsed
      // element may end before or beyond the Fragment's value, hence the comparison of `used` that
      // follows; a split packet has to be reassembled before it comes here.
      st = Block::fromBuffer(e.buffer(), static_cast<size_t>(e.value() - e.buffer()->data()), net, &used);
      if (!st) return st;
      if (used != e.value_size()) return Status::malformed("LpPacket: Fragment is not exactly one packet");
      r.fragment = net;
      continue;
    }
    // Equal types count as repeats, except Ack. Fragment never reaches this test, because its
    // branch continues the loop first.
    if (t < last || (t == last && t != lp::tlv::Ack))
      return Status::malformed("LpPacket: header field " + std::to_string(t) + " out of order or repeated");
    last = t;
    switch (t) {
    case lp::tlv::Sequence: {
      uint64_t v = 0;
      if (!(st = readFixed64(e, v))) return st;
      r.sequence = v;
      break;
    }
    case lp::tlv::FragIndex: if (!(st = readNni(e, r.fragIndex))) return st; break;
    case lp::tlv::FragCount: if (!(st = readNni(e, r.fragCount))) return st; break;
    case lp::tlv::PitToken:
      if (e.value_size() < 1 || e.value_size() > 32) return Status::malformed("LpPacket: PitToken must be 1-32 bytes");
      r.pitToken = Buffer(e.value(), e.value() + e.value_size());
      break;
    case lp::tlv::Nack: {
      if (!(st = e.parse())) return st;
      // A Nack without a NackReason is still a Nack: h keeps NONE and r.nack is set.
      NackHeader h;
      if (const Block* reason = e.find(lp::tlv::NackReason)) {
        uint64_t code = 0;
        if (!(st = encoding::readNonNegativeInteger(*reason, code))) return st;
        h.setReason(reasonFromCode(code));
      }
      r.nack = h;
      break;
    }
    case lp::tlv::IncomingFaceId: if (!(st = readNni(e, r.incomingFaceId))) return st; break;
    case lp::tlv::NextHopFaceId: if (!(st = readNni(e, r.nextHopFaceId))) return st; break;
    case lp::tlv::CachePolicy: {
      if (!(st = e.parse())) return st;
      const Block* type = e.find(lp::tlv::CachePolicyType);
      if (!type) return Status::malformed("LpPacket: CachePolicy without CachePolicyType");
      if (!(st = readNni(*type, r.cachePolicy))) return st;
      break;
    }
    case lp::tlv::CongestionMark: if (!(st = readNni(e, r.congestionMark))) return st; break;
    case lp::tlv::Ack: {
      uint64_t v = 0;
      if (!(st = readFixed64(e, v))) return st;
      r.acks.push_back(v);
      break;
    }
    case lp::tlv::TxSequence: {
      uint64_t v = 0;
      if (!(st = readFixed64(e, v))) return st;
      r.txSequence = v;
      break;
    }
    case lp::tlv::NonDiscovery:
      if (e.value_size() != 0) return Status::malformed("LpPacket: NonDiscovery must be empty");
      r.nonDiscovery = true;
      break;
    case lp::tlv::PrefixAnnouncement:
      r.prefixAnnouncement = e;
      break;
    // Skipped fields are not stored, so re-encoding drops them; they still had to pass the order
    // test above. For example, 804 is skipped, while 805 fails on its low bits.
    default:
      // Unknown fields may be skipped only in [800, 959] with the two low bits clear.
      if (t >= 800 && t <= 959 && (t & 3) == 0) break;
      return Status::malformed("LpPacket: unknown header field " + std::to_string(t));
    }
  }
  out = std::move(r);
  return Status::OK();
}

// Writes only what is present and validates nothing, so the caller must keep values decode
// accepts, such as a pitToken of 1 to 32 bytes. With no fields set, the result is an empty
// LpPacket, which decodes as IDLE.
Block Packet::wireEncode() const {
  Buffer v;
  if (sequence) appendFixed64(v, lp::tlv::Sequence, *sequence);
  if (fragIndex) appendNni(v, lp::tlv::FragIndex, *fragIndex);
  if (fragCount) appendNni(v, lp::tlv::FragCount, *fragCount);
  if (pitToken) {
    ndn::tlv::writeHeader(v, lp::tlv::PitToken, pitToken->size());
    v.insert(v.end(), pitToken->begin(), pitToken->end());
  }
  if (nack) {
    uint64_t code = static_cast<uint64_t>(nack->getReason());
    // The outer Nack header needs its length before the inner element exists, so rs adds the inner
    // header and value sizes. For code 150, that is the NackReason header plus 1 byte. CachePolicy
    // below is sized the same way.
    size_t rs = ndn::tlv::sizeOfHeader(lp::tlv::NackReason, ndn::tlv::sizeOfNonNegativeInteger(code)) +
                ndn::tlv::sizeOfNonNegativeInteger(code);
    ndn::tlv::writeHeader(v, lp::tlv::Nack, rs);
    appendNni(v, lp::tlv::NackReason, code);
  }
  if (incomingFaceId) appendNni(v, lp::tlv::IncomingFaceId, *incomingFaceId);
  if (nextHopFaceId) appendNni(v, lp::tlv::NextHopFaceId, *nextHopFaceId);
  if (cachePolicy) {
    size_t cs = ndn::tlv::sizeOfHeader(lp::tlv::CachePolicyType, ndn::tlv::sizeOfNonNegativeInteger(*cachePolicy)) +
                ndn::tlv::sizeOfNonNegativeInteger(*cachePolicy);
    ndn::tlv::writeHeader(v, lp::tlv::CachePolicy, cs);
    appendNni(v, lp::tlv::CachePolicyType, *cachePolicy);
  }
  if (congestionMark) appendNni(v, lp::tlv::CongestionMark, *congestionMark);
  for (uint64_t a : acks) appendFixed64(v, lp::tlv::Ack, a);
  if (txSequence) appendFixed64(v, lp::tlv::TxSequence, *txSequence);
  if (nonDiscovery) ndn::tlv::writeHeader(v, lp::tlv::NonDiscovery, 0);
  if (prefixAnnouncement) appendBlock(v, *prefixAnnouncement);
  // A packet that came from decode holds the inner Interest or Data here, so re-encoding takes the
  // branch that adds a Fragment header.
  if (fragment) {
    // A Fragment holds the packet bytes; accept either the packet itself or a type-80 block.
    if (fragment->type() == lp::tlv::Fragment) {
      appendBlock(v, *fragment);
    } else {
      ndn::tlv::writeHeader(v, lp::tlv::Fragment, fragment->size());
      appendBlock(v, *fragment);
    }
  }
  return Block(lp::tlv::LpPacket, std::move(v));
}

Status decodeNetPacket(const Block& outer, NetPacket& out, bool verifyDigest) {
  NetPacket r;
  // Also covers bare packets, which never reach the limit in Packet::decode.
  if (outer.size() > MAX_NDN_PACKET_SIZE)
    return Status::error(Status::Code::TooLarge, "packet larger than 8800 bytes");
  Block net;
  if (outer.type() == lp::tlv::LpPacket) {
    Status st = Packet::decode(outer, r.lp);
    if (!st) return st;
    // Kind stays None and `wire` stays unset, but the header fields, such as Acks, are still
    // delivered in `lp`.
    if (!r.lp.fragment) {   // IDLE: header only
      out = std::move(r);
      return Status::OK();
    }
    net = r.lp.fragment->shallow();
  } else {
    net = outer.shallow();
  }

  if (net.type() == ndn::tlv::Interest) {
    Status st = Interest::decode(net, r.interest, verifyDigest);
    if (!st) return st;
    if (r.lp.nack) {
      r.kind = NetPacket::Kind::Nack;
      // The Interest is decoded first because the Nack takes it as an argument; r.interest stays
      // filled too.
      r.nack = Nack(r.interest, r.lp.nack->getReason());
    } else {
      r.kind = NetPacket::Kind::Interest;
    }
  } else if (net.type() == ndn::tlv::Data) {
    if (r.lp.nack) return Status::malformed("Nack carrying a Data");
    Status st = Data::decode(net, r.data);
    if (!st) return st;
    r.kind = NetPacket::Kind::Data;
  } else {
    // An LpPacket nested inside a Fragment ends here, since only one wrapper is taken off.
    return Status::malformed("unknown network packet type " + std::to_string(net.type()));
  }
  // Moved last because the branches above still read net.
  r.wire = std::move(net);
  out = std::move(r);
  return Status::OK();
}

Block encodeNack(const Nack& nack) {
  Packet p;
  // Setting the header, even with reason NONE, is what makes the receiver see a Nack instead of an
  // Interest.
  p.nack = nack.getHeader();
  // Encoding gives the Interest a random nonce if it has none, so one that must match the received
  // Interest has to be set beforehand.
  p.fragment = nack.getInterest().wireEncode();
  return p.wireEncode();
}

} // namespace lp
} // namespace ndn
