// FaceQueryFilter (type 150): which faces a faces/query asks for. Every present field must
// match (string equality for URIs; the scheme matches the remote or the local URI); an empty
// filter matches every face. A value type.
#pragma once
#include "ndn/block.hpp"
#include "ndn/mgmt/face-status.hpp"

#include <optional>
#include <string>

namespace ndn {
namespace nfd {

struct FaceQueryFilter {
  std::optional<uint64_t> faceId;
  std::optional<std::string> uriScheme, remoteUri, localUri;
  std::optional<uint64_t> faceScope, facePersistency, linkType;

  void encodeTo(Buffer& out) const;
  Block wireEncode() const;
  // Fields in order, each optional; anything after LinkType is ignored.
  static Status decode(const Block& block, FaceQueryFilter& out);

  bool empty() const;
  bool matches(const FaceStatus& face) const;
};

// The scheme of a FaceUri ("tcp4" of "tcp4://1.2.3.4:5"); empty when there is no "://".
std::string uriSchemeOf(const std::string& uri);

} // namespace nfd
} // namespace ndn
