// FaceStatus (type 128): one face as the faces/list and faces/query datasets report it.
// A value type; fields in the one wire order ndn-cxx decodes (optional ones may be absent).
#pragma once
#include "ndn/block.hpp"

#include <optional>
#include <string>

namespace ndn {
namespace nfd {

enum FaceScope : uint64_t { FACE_SCOPE_NON_LOCAL = 0, FACE_SCOPE_LOCAL = 1 };
enum FacePersistency : uint64_t {
  FACE_PERSISTENCY_PERSISTENT = 0,
  FACE_PERSISTENCY_ON_DEMAND = 1,
  FACE_PERSISTENCY_PERMANENT = 2,
};
enum LinkType : uint64_t { LINK_TYPE_POINT_TO_POINT = 0, LINK_TYPE_MULTI_ACCESS = 1, LINK_TYPE_AD_HOC = 2 };
// Face flag bits (Flags/Mask of faces/create and faces/update, Flags of FaceStatus).
enum FaceFlagBit : uint64_t {
  FACE_FLAG_LOCAL_FIELDS = 1,
  FACE_FLAG_LP_RELIABILITY = 2,
  FACE_FLAG_CONGESTION_MARKING = 4,
};

const char* facePersistencyName(uint64_t persistency);   // "persistent", "on-demand", "permanent"
const char* faceScopeName(uint64_t scope);               // "local", "non-local"
const char* linkTypeName(uint64_t linkType);             // "point-to-point", ...

struct FaceStatus {
  uint64_t faceId = 0;
  std::string remoteUri, localUri;
  std::optional<uint64_t> expirationPeriod;   // ms
  uint64_t faceScope = FACE_SCOPE_NON_LOCAL;
  uint64_t facePersistency = FACE_PERSISTENCY_PERSISTENT;
  uint64_t linkType = LINK_TYPE_POINT_TO_POINT;
  std::optional<uint64_t> baseCongestionMarkingInterval;   // ns
  std::optional<uint64_t> defaultCongestionThreshold;      // bytes
  std::optional<uint64_t> mtu;
  uint64_t nInInterests = 0, nInData = 0, nInNacks = 0;
  uint64_t nOutInterests = 0, nOutData = 0, nOutNacks = 0;
  uint64_t nInBytes = 0, nOutBytes = 0;
  uint64_t flags = 0;

  void encodeTo(Buffer& out) const;
  Block wireEncode() const;
  static Status decode(const Block& block, FaceStatus& out);
};

} // namespace nfd
} // namespace ndn
