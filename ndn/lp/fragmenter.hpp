// Fragmenter: splits one outgoing packet into NDNLPv2 fragments that each fit a datagram of the
// link's MTU, the way NFD's link service does on UDP faces (budget, worst-case header room, LP
// header fields of the packet on fragment 0 only, one Sequence per fragment).
// A Fragmenter belongs to one face (it keeps that face's Sequence counter); not thread-safe.
#pragma once
#include "ndn/block.hpp"
#include "ndn/status.hpp"

#include <cstdint>
#include <vector>

namespace ndn {
namespace lp {

class Fragmenter {
public:
  struct Options {
    size_t mtu = 8800;              // largest datagram the face may send
    bool congestionMarking = true;  // leaves room for a CongestionMark on every fragment
    bool reliability = false;       // leaves room for a TxSequence on every fragment
  };
  static constexpr size_t MAX_FRAGMENTS = 400;

  explicit Fragmenter(Options options) : opt_(options) {}

  void setMtu(size_t mtu) { opt_.mtu = mtu; }
  size_t mtu() const { return opt_.mtu; }

  // `wire` is one bare Interest/Data or one LpPacket holding a whole packet. Appends the
  // datagrams to send to `out`: the packet itself when it fits, else its fragments.
  // Fails (nothing appended) when the packet cannot be parsed, the MTU leaves no room for
  // payload or more than MAX_FRAGMENTS would be needed.
  Status fragment(const uint8_t* wire, size_t size, std::vector<Buffer>& out);

  // The Sequence the next fragment gets; NFD's first one is 2^64 - 1.
  uint64_t nextSequence() const { return nextSequence_; }

private:
  size_t budget() const;

  Options opt_;
  uint64_t nextSequence_ = ~uint64_t(0);
};

} // namespace lp
} // namespace ndn
