/*
 * Turns the user's face argument into one faces/query: text of up to 19 digits filters by FaceId,
 * and anything else is canonized and filters by remote URI.
 */
#include "ndn/tools/ndnctl/face-lookup.hpp"
#include "ndn/tools/ndnctl/face-uri-canonize.hpp"

#include <cerrno>
#include <cstdlib>
#include <iostream>

namespace ndnctl {

bool isFaceId(const std::string& text, uint64_t& id)
{
  // The largest 19-digit number is below 2^64, so strtoull cannot overflow. Longer digit strings
  // are not FaceIds; lookupFaces passes them on as URIs, where they fail for want of "://". On
  // false, id is left untouched.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  id = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

int lookupFaces(Session& s, const std::string& faceArg, std::vector<ndn::nfd::FaceStatus>& out,
                std::string& canonical)
{
  ndn::nfd::FaceQueryFilter filter;
  uint64_t id = 0;
  // Cleared first because callers take an empty string to mean that the argument was a FaceId.
  canonical.clear();
  if (isFaceId(faceArg, id)) {
    filter.faceId = id;
  } else {
    std::string error;
    if (!canonizeFaceUri(faceArg, canonical, error)) {
      std::cerr << "Error during canonization of '" << faceArg << "': " << error << "\n";
      return EXIT_CANONIZE_FAILED;
    }
    filter.remoteUri = canonical;
  }
  return s.queryFaces(filter, out) ? EXIT_OK : EXIT_ERROR;
}

} // namespace ndnctl
