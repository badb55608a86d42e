// ControlParameters (type 104) and ControlResponse (type 101) of the forwarder's management
// protocol.
#pragma once
#include "ndn/block.hpp"
#include "ndn/name.hpp"

#include <optional>

namespace ndn {
namespace nfd {

class ControlParameters {
public:
  static Status decode(const Block& block, ControlParameters& out);  // unknown elements ignored
  Block wireEncode() const;

  std::optional<Name> name;
  std::optional<uint64_t> faceId, origin, cost, flags, mask, expirationPeriod;
  std::optional<uint64_t> capacity, count, facePersistency;
  std::optional<std::string> uri, localUri;
  std::optional<Name> strategy;
};

class ControlResponse {
public:
  ControlResponse() = default;
  ControlResponse(uint32_t code, std::string text) : statusCode(code), statusText(std::move(text)) {}
  static Status decode(const Block& block, ControlResponse& out);
  Block wireEncode() const;

  uint32_t statusCode = 200;
  std::string statusText;
  std::optional<Block> body;          // usually ControlParameters
};

} // namespace nfd
} // namespace ndn
