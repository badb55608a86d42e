// FaceProperties: what management reports and changes about a face beyond its traffic: its
// FaceUris, persistency, link type, MTU, flags and congestion settings, and which of them the
// transport lets change. Set by whoever makes the face (the Unix listener, the face system);
// changed by faces/update. A plain value owned by its Face.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace fwd {

struct FaceProperties {
  static constexpr uint64_t PERSISTENT = 0, ON_DEMAND = 1, PERMANENT = 2;
  static constexpr uint64_t FLAG_LOCAL_FIELDS = 1, FLAG_LP_RELIABILITY = 2, FLAG_CONGESTION_MARKING = 4;
  static constexpr uint64_t REPORTED_MTU_MAX = 8800;   // what a face with unlimited MTU reports

  std::string remoteUri;             // e.g. "fd://12", "tcp4://127.0.0.1:6363"
  std::string localUri;              // e.g. "unix:///run/nfd/nfd.sock"
  uint64_t persistency = ON_DEMAND;
  uint64_t linkType = 0;             // point-to-point
  std::optional<uint64_t> mtu;       // none: unlimited (stream transports)
  std::optional<uint64_t> mtuOverride;
  uint64_t flags = FLAG_CONGESTION_MARKING;
  uint64_t baseCongestionMarkingIntervalNs = 100000000;
  uint64_t defaultCongestionThreshold = 65536;
  bool canChangePersistency = false;   // TCP and UDP faces
  bool canOverrideMtu = false;         // UDP faces
  std::optional<uint64_t> expirationPeriodMs;   // on-demand datagram faces: time to the idle check

  // The MTU as datasets report it: min(effective MTU, 8800).
  uint64_t reportedMtu() const
  {
    uint64_t m = mtu.value_or(REPORTED_MTU_MAX);
    if (mtuOverride && *mtuOverride < m)
      m = *mtuOverride;
    return m < REPORTED_MTU_MAX ? m : REPORTED_MTU_MAX;
  }
};

} // namespace fwd
