// Reassembler: puts NDNLPv2 fragments from one remote endpoint back together, as NFD's link
// service does on UDP faces. A partial packet is keyed by Sequence - FragIndex and discarded
// 500 ms after its latest fragment; the bytes held are bounded, the oldest partial packet goes
// first when a new one would exceed the bound, so hostile fragments cost little.
// One Reassembler per face; the caller passes the time and calls expire(); not thread-safe.
#pragma once
#include "ndn/block.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ndn {
namespace lp {

class Reassembler {
public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::chrono::milliseconds timeout{500};
    size_t maxBytes = 256 * 1024;  // payload held in partial packets
    size_t maxFragCount = 400;
  };
  enum class Result {
    Complete,  // `out` holds the whole packet (an LpPacket when fragment 0 had header fields)
    Pending,   // kept, waiting for the other fragments
    Dropped,   // `why` says why
  };

  explicit Reassembler(Limits limits) : limits_(limits) {}

  // `lp` is a parsed LpPacket whose FragIndex/FragCount make it a fragment.
  Result receive(const Block& lp, Clock::time_point now, Buffer& out, std::string& why);
  // Discards partial packets whose latest fragment is older than the timeout; returns how many.
  size_t expire(Clock::time_point now);
  // When the next partial packet times out; time_point::max() when none is held.
  Clock::time_point nextExpiry() const;

  size_t heldBytes() const { return heldBytes_; }
  size_t partialCount() const { return partials_.size(); }

private:
  struct Partial {
    uint64_t fragCount = 0;
    std::map<uint64_t, Buffer> pieces;  // FragIndex -> payload
    Buffer headers;                     // fragment 0's other header fields
    size_t bytes = 0;
    Clock::time_point last;
  };
  void erase(std::map<uint64_t, Partial>::iterator it);
  bool makeRoom(size_t need, uint64_t keep);
  static Buffer assemble(const Partial& p);

  Limits limits_;
  std::map<uint64_t, Partial> partials_;
  size_t heldBytes_ = 0;
};

} // namespace lp
} // namespace ndn
