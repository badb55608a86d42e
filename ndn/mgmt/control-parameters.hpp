// ControlParameters (type 104) and ControlResponse (type 101) of the forwarder's management
// protocol.
#pragma once
#include "ndn/block.hpp"
#include "ndn/name.hpp"

#include <optional>

namespace ndn {
namespace nfd {

namespace tlv {
// Face congestion fields, not in ndn/tlv.hpp.
enum : uint32_t {
  BaseCongestionMarkingInterval = 135,
  DefaultCongestionThreshold = 136,
  Mtu = 137,
};
} // namespace tlv

class ControlParameters {
public:
  // Elements may come in any order; unknown ones are ignored, and of a repeated known element
  // the first counts. A known element that does not decode makes the whole block malformed.
  static Status decode(const Block& block, ControlParameters& out);
  // Encodes the present fields in the order ndn-cxx writes them.
  Block wireEncode() const;

  std::optional<Name> name;
  std::optional<uint64_t> faceId, origin, cost, flags, mask, expirationPeriod;
  std::optional<uint64_t> capacity, count, facePersistency;
  std::optional<std::string> uri, localUri;
  std::optional<Name> strategy;
  std::optional<uint64_t> baseCongestionMarkingInterval, defaultCongestionThreshold, mtu;
};

class ControlResponse {
public:
  ControlResponse() = default;
  ControlResponse(uint32_t code, std::string text) : statusCode(code), statusText(std::move(text)) {}
  // StatusCode and StatusText are required, in that order; the element after them, if any, is
  // the body.
  static Status decode(const Block& block, ControlResponse& out);
  Block wireEncode() const;

  uint32_t statusCode = 200;
  std::string statusText;
  std::optional<Block> body;          // usually ControlParameters
};

} // namespace nfd
} // namespace ndn
