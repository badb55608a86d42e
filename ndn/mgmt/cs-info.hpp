// CsInfo (type 128): the content store's one record of the cs/info dataset. A value type.
#pragma once
#include "ndn/block.hpp"

namespace ndn {
namespace nfd {

enum CsFlagBit : uint64_t { CS_ENABLE_ADMIT = 1, CS_ENABLE_SERVE = 2 };

struct CsInfo {
  uint64_t capacity = 0;   // packets
  uint64_t flags = CS_ENABLE_ADMIT | CS_ENABLE_SERVE;
  uint64_t nEntries = 0, nHits = 0, nMisses = 0;

  void encodeTo(Buffer& out) const;
  static Status decode(const Block& block, CsInfo& out);
};

} // namespace nfd
} // namespace ndn
