// RibEntry (type 128) with its Routes (type 129): one RIB prefix of the rib/list dataset.
// A value type.
#pragma once
#include "ndn/block.hpp"
#include "ndn/name.hpp"

#include <optional>
#include <vector>

namespace ndn {
namespace nfd {

// Route origins.
enum RouteOrigin : uint64_t {
  ROUTE_ORIGIN_APP = 0,
  ROUTE_ORIGIN_AUTOREG = 64,
  ROUTE_ORIGIN_CLIENT = 65,
  ROUTE_ORIGIN_AUTOCONF = 66,
  ROUTE_ORIGIN_NLSR = 128,
  ROUTE_ORIGIN_PREFIXANN = 129,
  ROUTE_ORIGIN_STATIC = 255,
};
// "app", "static", ... or the number.
std::string routeOriginName(uint64_t origin);

struct RouteRecord {
  uint64_t faceId = 0;
  uint64_t origin = ROUTE_ORIGIN_APP;
  uint64_t cost = 0;
  uint64_t flags = 0;
  std::optional<uint64_t> expirationPeriod;   // ms left, only for routes that expire
};

struct RibEntry {
  Name prefix;
  std::vector<RouteRecord> routes;

  void encodeTo(Buffer& out) const;
  // Name first, then only Routes (FaceId, Origin, Cost, Flags required, ExpirationPeriod optional).
  static Status decode(const Block& block, RibEntry& out);
};

} // namespace nfd
} // namespace ndn
