// libFuzzer target: any bytes as one packet off a face. Decoders must refuse or accept without
// faults, and whatever they accept must encode again into something they accept.
#include "ndn/data.hpp"
#include "ndn/interest.hpp"
#include "ndn/lp/packet.hpp"

#include <cstdint>
#include <cstdlib>

using namespace ndn;

static void check(bool ok) {
  if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Block outer;
  if (!Block::fromBuffer(data, size, outer)) return 0;
  for (bool verify : {true, false}) {
    lp::NetPacket np;
    if (!lp::decodeNetPacket(outer, np, verify)) continue;
    if (outer.type() == lp::tlv::LpPacket) {
      lp::Packet again;
      check(lp::Packet::decode(np.lp.wireEncode(), again).ok());
    }
    switch (np.kind) {
    case lp::NetPacket::Kind::Interest:
    case lp::NetPacket::Kind::Nack: {
      Interest copy = np.interest;
      copy.setNonce(copy.getNonce());   // drop the kept wire: encode from the fields
      Interest back;
      check(Interest::decode(copy.wireEncode(), back, verify).ok());
      check(back.getName() == np.interest.getName());
      check(back.getNonce() == copy.getNonce());
      (void)np.interest.extractSignedPortion();
      (void)np.interest.toUri();
      if (np.kind == lp::NetPacket::Kind::Nack) {
        lp::NetPacket nn;
        check(lp::decodeNetPacket(lp::encodeNack(np.nack), nn, false).ok());
      }
      break;
    }
    case lp::NetPacket::Kind::Data: {
      Data copy = np.data;
      const Block& sv = np.data.getSignatureValue();
      copy.setSignatureValue(Buffer(sv.value(), sv.value() + sv.value_size()));
      Data back;
      const Block& w = copy.wireEncode();
      // Re-encoding may only shrink (skipped unknown elements, shortest lengths).
      check(w.size() <= np.wire.size() + 16);
      check(Data::decode(w, back).ok());
      check(back.getName() == np.data.getName());
      check(back.getContent() == np.data.getContent());
      (void)np.data.getFullName();
      break;
    }
    case lp::NetPacket::Kind::None:
      break;
    }
  }
  return 0;
}
