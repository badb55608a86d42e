#include "ndn/lp/nack.hpp"

#include <ostream>

namespace ndn {
namespace lp {

std::ostream& operator<<(std::ostream& os, NackReason r) {
  switch (r) {
  case NackReason::CONGESTION: return os << "Congestion";
  case NackReason::DUPLICATE: return os << "Duplicate";
  case NackReason::NO_ROUTE: return os << "NoRoute";
  default: return os << "None";
  }
}

// None (no reason given) counts as the most severe; otherwise the smaller code is less severe.
bool isLessSevere(NackReason a, NackReason b) {
  if (a == NackReason::NONE) return false;
  if (b == NackReason::NONE) return true;
  return static_cast<uint64_t>(a) < static_cast<uint64_t>(b);
}

} // namespace lp
} // namespace ndn
