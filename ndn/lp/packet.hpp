// NDNLPv2 LpPacket: header fields and the Fragment that carries a network packet.
// Decoding follows ndn-cxx: fields in increasing type order, Fragment last, only Ack repeatable,
// unknown fields ignored only when in [800, 959] with type % 4 == 0.
#pragma once
#include "ndn/block.hpp"
#include "ndn/data.hpp"
#include "ndn/interest.hpp"
#include "ndn/lp/nack.hpp"

#include <optional>

namespace ndn {
namespace lp {

class Packet {
public:
  Packet() = default;

  static Status decode(const Block& wire, Packet& out);       // type 100 element
  Block wireEncode() const;

  // Network packet inside (Interest or Data TLV bytes); empty when IDLE.
  std::optional<Block> fragment;
  std::optional<uint64_t> sequence;
  std::optional<uint64_t> fragIndex, fragCount;
  std::optional<Buffer> pitToken;
  std::optional<NackHeader> nack;                  // present: the fragment is a Nacked Interest
  std::optional<uint64_t> incomingFaceId;
  std::optional<uint64_t> nextHopFaceId;
  std::optional<uint64_t> cachePolicy;             // CachePolicyType; 1 = NoCache
  std::optional<uint64_t> congestionMark;
  std::vector<uint64_t> acks;
  std::optional<uint64_t> txSequence;
  bool nonDiscovery = false;
  std::optional<Block> prefixAnnouncement;
};

// What arrives on a face, after the optional LpPacket wrapper is taken off.
struct NetPacket {
  enum class Kind { None, Interest, Data, Nack } kind = Kind::None;
  Interest interest;   // Interest, or the Nacked Interest
  Data data;
  Nack nack;
  Packet lp;           // header fields (empty for a bare packet)
  Block wire;          // the bare network packet TLV (Interest or Data)
};

// Decodes one outermost element (bare Interest, Data, or LpPacket). verifyDigest as in
// Interest::decode. An IDLE LpPacket gives Kind::None with Status OK.
Status decodeNetPacket(const Block& outer, NetPacket& out, bool verifyDigest = true);

// Encodes a Nack as the LpPacket a forwarder or producer sends.
Block encodeNack(const Nack& nack);

} // namespace lp
} // namespace ndn
