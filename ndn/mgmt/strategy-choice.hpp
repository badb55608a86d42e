// StrategyChoice (type 128): which strategy a prefix uses, one record of the
// strategy-choice/list dataset. The strategy is its instance name with version. A value type.
#pragma once
#include "ndn/block.hpp"
#include "ndn/name.hpp"

namespace ndn {
namespace nfd {

struct StrategyChoice {
  Name prefix;
  Name strategy;

  void encodeTo(Buffer& out) const;
  static Status decode(const Block& block, StrategyChoice& out);
};

} // namespace nfd
} // namespace ndn
