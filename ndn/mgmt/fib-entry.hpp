// FibEntry (type 128) with its NextHopRecords (type 129): one FIB prefix of the fib/list
// dataset. A value type.
#pragma once
#include "ndn/block.hpp"
#include "ndn/name.hpp"

#include <vector>

namespace ndn {
namespace nfd {

struct NextHopRecord {
  uint64_t faceId = 0;
  uint64_t cost = 0;
};

struct FibEntry {
  Name prefix;
  std::vector<NextHopRecord> nextHops;

  void encodeTo(Buffer& out) const;
  // Name first, then only NextHopRecords (FaceId then Cost, both required).
  static Status decode(const Block& block, FibEntry& out);
};

} // namespace nfd
} // namespace ndn
