// Finding the faces a user names on the command line: a FaceId or a FaceUri, looked up with
// faces/query (FaceId filter, or the canonical URI as remote URI filter).
#pragma once
#include "ndn/tools/ndnctl/session.hpp"

#include <string>
#include <vector>

namespace ndnctl {

// EXIT_OK with the matching faces (possibly none) in `out`, or the exit code of a failure
// (canonisation, query), already reported on stderr. `canonical` gets the canonical URI when the
// argument was one (empty for a FaceId).
int lookupFaces(Session& s, const std::string& faceArg, std::vector<ndn::nfd::FaceStatus>& out,
                std::string& canonical);
// True when the text is a FaceId (digits only).
bool isFaceId(const std::string& text, uint64_t& id);

} // namespace ndnctl
