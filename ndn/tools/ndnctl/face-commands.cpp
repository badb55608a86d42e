// face list | show | create | destroy
#include "ndn/tools/ndnctl/commands.hpp"
#include "ndn/tools/ndnctl/face-lookup.hpp"
#include "ndn/tools/ndnctl/face-uri-canonize.hpp"
#include "ndn/tools/ndnctl/format.hpp"

#include "ndn/mgmt/dataset-records.hpp"

#include <iostream>

namespace ndnctl {

using ndn::nfd::ControlParameters;
using ndn::nfd::ControlResponse;
using ndn::nfd::FaceStatus;

namespace {

// All 64 bits set: the MTU value createParameters puts in the request for "mtu auto", in place of
// a number of bytes.
constexpr uint64_t MTU_AUTO = ~uint64_t(0);

// Maps the persistency codes to 0, 1 and 2 so that upgradeFor can compare them with >, whatever
// order the codes themselves have. A value that is neither on-demand nor persistent ranks as
// permanent.
int persistencyRank(uint64_t p)
{
  // on-demand < persistent < permanent
  return p == ndn::nfd::FACE_PERSISTENCY_ON_DEMAND ? 0 : p == ndn::nfd::FACE_PERSISTENCY_PERSISTENT ? 1 : 2;
}

// Shared by the face-created, face-exists, face-updated and face-destroyed lines, so all four
// print the same keys in the same order. The first six items are present even when the field is
// absent (id 0, empty URI); the last three appear only when they are set.
std::vector<Item> createdItems(const ControlParameters& p)
{
  // Absent flags read as 0, so both on/off items then print "off".
  uint64_t flags = p.flags.value_or(0);
  std::vector<Item> items{{"id", std::to_string(p.faceId.value_or(0))},
                          {"local", p.localUri.value_or("")},
                          {"remote", p.uri.value_or("")},
                          {"persistency", ndn::nfd::facePersistencyName(p.facePersistency.value_or(0))},
                          {"reliability", onOff(flags & ndn::nfd::FACE_FLAG_LP_RELIABILITY)},
                          {"congestion-marking", onOff(flags & ndn::nfd::FACE_FLAG_CONGESTION_MARKING)}};
  if (p.baseCongestionMarkingInterval)
    items.emplace_back("congestion-marking-interval", msFromNs(*p.baseCongestionMarkingInterval));
  if (p.defaultCongestionThreshold)
    items.emplace_back("default-congestion-threshold", std::to_string(*p.defaultCongestionThreshold) + "B");
  if (p.mtu)
    items.emplace_back("mtu", std::to_string(*p.mtu));
  return items;
}

// Ties the option name on the command line to its bit in Flags and Mask. The names must match
// those in the parse list of faceCreate.
struct BoolOption {
  const char* name;
  uint64_t bit;
};
const BoolOption BOOL_OPTIONS[] = {{"reliability", ndn::nfd::FACE_FLAG_LP_RELIABILITY},
                                   {"congestion-marking", ndn::nfd::FACE_FLAG_CONGESTION_MARKING}};

// Flags/Mask for the on/off options given; false on a value other than on/off.
bool flagOptions(const Args& a, ControlParameters& p, std::string& error)
{
  for (const BoolOption& o : BOOL_OPTIONS) {
    auto v = a.get(o.name);
    // An option that was not given leaves its mask bit clear, so it is not requested, and
    // upgradeFor later ignores it.
    if (!v)
      continue;
    if (*v != "on" && *v != "off") {
      error = std::string("'") + o.name + "' is on or off, not '" + *v + "'";
      return false;
    }
    // The mask says which bits are being set, the flags say to what. "reliability on
    // congestion-marking off" puts both bits in the mask but only the reliability bit in the
    // flags. With neither option, both fields stay absent rather than 0.
    p.mask = p.mask.value_or(0) | o.bit;
    p.flags = p.flags.value_or(0) | (*v == "on" ? o.bit : 0);
  }
  return true;
}

// The faces/create parameters of the command line; false with a message on bad input.
bool createParameters(const Args& a, const std::string& remote, ControlParameters& p, std::string& error)
{
  // Must be canonical already: faceCreate compares the URI in a 409 response with this same
  // string.
  p.uri = remote;
  // Without the option the face is persistent. On-demand is refused like any other unknown word.
  std::string persistency = a.get("persistency").value_or("persistent");
  if (persistency == "persistent")
    p.facePersistency = ndn::nfd::FACE_PERSISTENCY_PERSISTENT;
  else if (persistency == "permanent")
    p.facePersistency = ndn::nfd::FACE_PERSISTENCY_PERMANENT;
  else {
    error = "persistency is persistent or permanent, not '" + persistency + "'";
    return false;
  }
  if (auto local = a.get("local")) {
    std::string canonical;
    if (!canonizeFaceUri(*local, canonical, error))
      return false;
    p.localUri = canonical;
  }
  if (!flagOptions(a, p, error))
    return false;
  std::optional<uint64_t> interval, threshold;
  if (!a.number("congestion-marking-interval", interval, error) ||
      !a.number("default-congestion-threshold", threshold, error))
    return false;
  // The option is in milliseconds and the parameter in nanoseconds: 100 becomes 100000000. An
  // absent interval must stay absent, since upgradeFor takes a set one as a request for a change.
  if (interval)
    p.baseCongestionMarkingInterval = *interval * 1000000;
  p.defaultCongestionThreshold = threshold;
  if (auto mtu = a.get("mtu")) {
    // The word has to be picked out before number() reads the same option as a numeral.
    if (*mtu == "auto")
      p.mtu = MTU_AUTO;
    else if (!a.number("mtu", p.mtu, error))
      return false;
  }
  return true;
}

// After a 409: the faces/update that brings the existing face to what was asked, if anything
// differs.
std::optional<ControlParameters> upgradeFor(const ControlParameters& asked, const ControlParameters& existing)
{
  ControlParameters u;
  // The update names its target by FaceId alone; the URIs are not copied into it.
  u.faceId = existing.faceId;
  bool change = false;
  // Persistency is only ever raised. Asking for persistent on an on-demand face (1 > 0) sends an
  // update; asking for it on a permanent face (1 > 2 is false) leaves the face as it is.
  if (asked.facePersistency &&
      persistencyRank(*asked.facePersistency) > persistencyRank(existing.facePersistency.value_or(0))) {
    u.facePersistency = asked.facePersistency;
    change = true;
  }
  // This compares two optionals, so an existing face that reports no MTU counts as different from
  // any MTU asked for.
  if (asked.mtu && asked.mtu != existing.mtu) {
    u.mtu = asked.mtu;
    change = true;
  }
  if (asked.mask) {
    // Only bits under the mask are compared, so options the user left out cannot cause an update.
    // If only "reliability on" was asked and the face has both reliability and congestion marking
    // on, want equals have and nothing is sent.
    uint64_t want = asked.flags.value_or(0) & *asked.mask;
    uint64_t have = existing.flags.value_or(0) & *asked.mask;
    if (want != have) {
      u.flags = asked.flags;
      u.mask = asked.mask;
      change = true;
    }
  }
  // These two are not compared with the existing face: giving either one is enough to send an
  // update.
  if (asked.baseCongestionMarkingInterval || asked.defaultCongestionThreshold) {
    u.baseCongestionMarkingInterval = asked.baseCongestionMarkingInterval;
    u.defaultCongestionThreshold = asked.defaultCongestionThreshold;
    change = true;
  }
  // No value tells handleExisting to report the face without sending a command.
  if (!change)
    return std::nullopt;
  return u;
}

// Takes over when faces/create answered 409 with a face of the same remote URI. It sends at most
// one faces/update, and ends with EXIT_OK both when nothing had to change and when the update
// succeeded, so repeating a face create is not an error.
int handleExisting(Session& s, const ControlParameters& asked, const ControlParameters& existing)
{
  std::optional<ControlParameters> update = upgradeFor(asked, existing);
  if (!update) {
    std::cout << "face-exists " << itemLine(createdItems(existing)) << "\n";
    return EXIT_OK;
  }
  ControlResponse r = s.command("faces", "update", *update);
  ControlParameters body;
  if (r.statusCode >= 400)
    return Session::fail("updating face " + std::to_string(existing.faceId.value_or(0)), r.statusCode, r.statusText);
  if (!ndn::nfd::responseParameters(r, body))
    return Session::fail("updating face", ndn::nfd::CLIENT_CODE_DECODING_ERROR, "response has no parameters");
  // The URIs come from the existing face, so the printed line has them whatever the update
  // response carries.
  body.uri = existing.uri;
  body.localUri = existing.localUri;
  std::cout << "face-updated " << itemLine(createdItems(body)) << "\n";
  return EXIT_OK;
}

} // namespace

// Without arguments this reads the whole faces/list dataset; with any filter it sends one query
// holding all the filters given. No matching face prints nothing and is still EXIT_OK, unlike in
// faceShow and faceDestroy.
int faceList(Session& s, const Words& w)
{
  Args a;
  int rc = 0;
  if (!parseOrFail(w, {{"remote"}, {"local"}, {"scheme"}}, a, rc))
    return rc;
  std::vector<FaceStatus> faces;
  if (!a.has("remote") && !a.has("local") && !a.has("scheme")) {
    if (!s.records("faces/list", faces))
      return EXIT_ERROR;
  } else {
    ndn::nfd::FaceQueryFilter f;
    std::string error;
    for (const char* key : {"remote", "local"}) {
      auto v = a.get(key);
      if (!v)
        continue;
      std::string canonical;
      if (!canonizeFaceUri(*v, canonical, error)) {
        std::cerr << "Error during canonization of '" << *v << "': " << error << "\n";
        return EXIT_CANONIZE_FAILED;
      }
      (std::string(key) == "remote" ? f.remoteUri : f.localUri) = canonical;
    }
    f.uriScheme = a.get("scheme");
    if (!s.queryFaces(f, faces))
      return EXIT_ERROR;
  }
  for (const FaceStatus& f : faces)
    std::cout << itemLine(faceItems(f)) << "\n";
  return EXIT_OK;
}

int faceShow(Session& s, const Words& w)
{
  Args a;
  int rc = 0;
  if (!parseOrFail(w, {{"id", false, true, true}}, a, rc))
    return rc;
  uint64_t id = 0;
  // Only digits are accepted here, so no name resolution takes place. The dereference relies on
  // parseOrFail having refused a command line without an id.
  if (!isFaceId(*a.get("id"), id))
    return usageError("face show takes a FaceId, not '" + *a.get("id") + "'");
  ndn::nfd::FaceQueryFilter f;
  f.faceId = id;
  std::vector<FaceStatus> faces;
  if (!s.queryFaces(f, faces))
    return EXIT_ERROR;
  // Anything but exactly one record is reported as not found.
  if (faces.size() != 1) {
    std::cerr << "Face not found\n";
    return EXIT_FACE_NOT_FOUND;
  }
  printItems(std::cout, faceItems(faces[0]));
  return EXIT_OK;
}

// Canonizes the remote URI, builds the request and sends it, then sorts the response in a fixed
// order: a 409 for the same remote goes to handleExisting, any other status from 400 up fails, a
// success without parameters is a decoding error, and the rest is printed as face-created.
int faceCreate(Session& s, const Words& w)
{
  Args a;
  int rc = 0;
  if (!parseOrFail(w,
                   {{"remote", false, true, true},
                    {"persistency", false, true},
                    {"local"},
                    {"reliability"},
                    {"congestion-marking"},
                    {"congestion-marking-interval"},
                    {"default-congestion-threshold"},
                    {"mtu"}},
                   a, rc))
    return rc;
  std::string remote, error;
  if (!canonizeFaceUri(*a.get("remote"), remote, error)) {
    std::cerr << "Error during canonization of '" << *a.get("remote") << "': " << error << "\n";
    return EXIT_CANONIZE_FAILED;
  }
  ControlParameters p;
  if (!createParameters(a, remote, p, error))
    return usageError(error);
  ControlResponse r = s.command("faces", "create", p);
  ControlParameters body;
  // Decoded before the status is examined, because a 409 can carry the existing face in its body.
  bool hasBody = ndn::nfd::responseParameters(r, body);
  // A 409 whose body is missing or names another URI falls through to the plain failure below, so
  // an unrelated face is not updated.
  if (r.statusCode == 409 && hasBody && body.uri == remote)
    return handleExisting(s, p, body);
  if (r.statusCode >= 400)
    return Session::fail("creating face " + remote, r.statusCode, r.statusText);
  if (!hasBody)
    return Session::fail("creating face", ndn::nfd::CLIENT_CODE_DECODING_ERROR, "response has no parameters");
  std::cout << "face-created " << itemLine(createdItems(body)) << "\n";
  return EXIT_OK;
}

int faceDestroy(Session& s, const Words& w)
{
  Args a;
  int rc = 0;
  if (!parseOrFail(w, {{"face", false, true, true}}, a, rc))
    return rc;
  std::vector<FaceStatus> faces;
  std::string canonical;
  if ((rc = lookupFaces(s, *a.get("face"), faces, canonical)) != EXIT_OK)
    return rc;
  if (faces.empty()) {
    std::cerr << "Face not found\n";
    return EXIT_FACE_NOT_FOUND;
  }
  // A remote URI can match several faces. Rather than pick one, the command lists them with their
  // FaceIds and destroys none.
  if (faces.size() > 1) {
    std::cerr << "Multiple faces match the specified FaceUri. Re-run the command with a FaceId:\n";
    for (const FaceStatus& f : faces)
      std::cerr << "  " << itemLine(faceItems(f)) << "\n";
    return EXIT_AMBIGUOUS_FACE;
  }
  ControlParameters p;
  // The command goes by FaceId even when the user typed a URI, so it hits exactly the face that
  // was looked up.
  p.faceId = faces[0].faceId;
  ControlResponse r = s.command("faces", "destroy", p);
  if (r.statusCode >= 400)
    return Session::fail("destroying face " + std::to_string(faces[0].faceId), r.statusCode, r.statusText);
  // The printed line is built from the status fetched before the destroy, not from the response,
  // so it can still show the URIs and settings of the face that is gone.
  ControlParameters body;
  body.faceId = faces[0].faceId;
  body.uri = faces[0].remoteUri;
  body.localUri = faces[0].localUri;
  body.facePersistency = faces[0].facePersistency;
  body.flags = faces[0].flags;
  body.baseCongestionMarkingInterval = faces[0].baseCongestionMarkingInterval;
  body.defaultCongestionThreshold = faces[0].defaultCongestionThreshold;
  body.mtu = faces[0].mtu;
  std::cout << "face-destroyed " << itemLine(createdItems(body)) << "\n";
  return EXIT_OK;
}

} // namespace ndnctl
