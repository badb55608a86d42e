// ForwarderStatus: the status/general dataset, whose Content is the fields themselves (no
// wrapping element), in the fixed wire order. A value type.
#pragma once
#include "ndn/block.hpp"

#include <string>

namespace ndn {
namespace nfd {

struct ForwarderStatus {
  std::string nfdVersion;
  uint64_t startTimestamp = 0, currentTimestamp = 0;   // ms since the Unix epoch
  uint64_t nNameTreeEntries = 0, nFibEntries = 0, nPitEntries = 0, nMeasurementsEntries = 0, nCsEntries = 0;
  uint64_t nInInterests = 0, nInData = 0, nInNacks = 0;
  uint64_t nOutInterests = 0, nOutData = 0, nOutNacks = 0;
  uint64_t nSatisfiedInterests = 0, nUnsatisfiedInterests = 0;

  // Appends the 16 fields (the dataset's whole payload).
  void encodeTo(Buffer& out) const;
  // Reads the fields from the dataset payload; all are required, in order.
  static Status decode(const uint8_t* payload, size_t size, ForwarderStatus& out);
};

} // namespace nfd
} // namespace ndn
