// Decoding of one received frame into a network packet (TLV, NDNLPv2 wrapper, Interest/Data/
// Nack), with the refusals of a face without local fields. A pure function of the bytes: a face
// runs it on its own thread, or a face I/O thread runs it before the packet reaches the
// forwarding thread.
#pragma once
#include "ndn/lp/packet.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace fwd {

struct DecodedFrame {
  enum class Result { Packet, Idle, Refused };
  Result result = Result::Refused;
  ndn::lp::NetPacket pkt;
  std::string why;  // Refused: the trace line after "face N: "
};

DecodedFrame decodeFrame(const uint8_t* frame, size_t size);

} // namespace fwd
