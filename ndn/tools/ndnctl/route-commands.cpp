// route list | add | remove
#include "ndn/tools/ndnctl/commands.hpp"
#include "ndn/tools/ndnctl/face-lookup.hpp"
#include "ndn/tools/ndnctl/format.hpp"

#include "ndn/mgmt/rib-entry.hpp"

#include <algorithm>
#include <iostream>

namespace ndnctl {

using ndn::nfd::ControlParameters;
using ndn::nfd::ControlResponse;
using ndn::nfd::FaceStatus;

namespace {

// The error text is written only on failure, so callers can chain this with other checks and print
// whichever message was set.
bool parsePrefix(const std::string& text, ndn::Name& out, std::string& error)
{
  ndn::Status st = ndn::Name::fromUri(text, out);
  if (!st)
    error = "bad prefix '" + text + "': " + st.message();
  return bool(st);
}

// The one face a nexthop names; a URI with no face yet gets one made (faces/create with the
// URI only). EXIT_OK with the FaceId, or the exit code (already reported).
int resolveNexthop(Session& s, const std::string& nexthop, uint64_t& faceId)
{
  std::vector<FaceStatus> faces;
  std::string canonical;
  int rc = lookupFaces(s, nexthop, faces, canonical);
  if (rc != EXIT_OK)
    return rc;
  // A route needs one definite face, so several matches end the command before anything is created
  // or registered.
  if (faces.size() > 1) {
    std::cerr << "Multiple faces match the specified FaceUri. Re-run the command with a FaceId\n";
    return EXIT_AMBIGUOUS_FACE;
  }
  if (faces.size() == 1) {
    faceId = faces[0].faceId;
    return EXIT_OK;
  }
  // An empty canonical URI means the argument was a FaceId. There is no URI to create a face from,
  // so an unknown id is an error.
  if (canonical.empty()) {
    std::cerr << "Face not found\n";
    return EXIT_FACE_NOT_FOUND;
  }
  ControlParameters p;
  p.uri = canonical;
  ControlResponse r = s.command("faces", "create", p);
  ControlParameters body;
  // A 409 is let through: the face is already there, and its FaceId is taken from the body just
  // like that of a new one.
  if (r.statusCode >= 400 && r.statusCode != 409)
    return Session::fail("creating face " + canonical, r.statusCode, r.statusText);
  // A FaceId of 0 is treated like a missing one, so routeAdd does not go on to register a route
  // with it.
  if (!ndn::nfd::responseParameters(r, body) || !body.faceId || *body.faceId == 0)
    return Session::fail("creating face", ndn::nfd::CLIENT_CODE_DECODING_ERROR, "response has no FaceId");
  faceId = *body.faceId;
  return EXIT_OK;
}

} // namespace

// Fetches the whole RIB and filters it here by face and origin. The face lookup comes first, so an
// unknown nexthop fails without reading the RIB.
int routeList(Session& s, const Words& w)
{
  Args a;
  int rc = 0;
  if (!parseOrFail(w, {{"nexthop", false, true}, {"origin"}}, a, rc))
    return rc;
  std::optional<uint64_t> origin;
  std::string error;
  if (!a.number("origin", origin, error))
    return usageError(error);
  std::vector<uint64_t> faceIds;
  if (auto nh = a.get("nexthop")) {
    std::vector<FaceStatus> faces;
    std::string canonical;
    if ((rc = lookupFaces(s, *nh, faces, canonical)) != EXIT_OK)
      return rc;
    if (faces.empty()) {
      std::cerr << "Face not found\n";
      return EXIT_FACE_NOT_FOUND;
    }
    // A URI may match several faces. Unlike in routeAdd this is no error: routes through any of
    // them are listed.
    for (const FaceStatus& f : faces)
      faceIds.push_back(f.faceId);
  }
  std::vector<ndn::nfd::RibEntry> rib;
  if (!s.records("rib/list", rib))
    return EXIT_ERROR;
  // Tells an empty RIB from a filter that matched nothing: a plain listing with no routes is
  // EXIT_OK, a filtered one is EXIT_ROUTE_NOT_FOUND.
  bool filtered = !faceIds.empty() || origin;
  size_t shown = 0;
  for (const auto& e : rib) {
    for (const auto& r : e.routes) {
      // An empty list can only mean that no nexthop was given, since a lookup without matches has
      // already returned.
      if (!faceIds.empty() && std::find(faceIds.begin(), faceIds.end(), r.faceId) == faceIds.end())
        continue;
      if (origin && r.origin != *origin)
        continue;
      std::cout << itemLine(routeItems(e.prefix, r)) << "\n";
      ++shown;
    }
  }
  if (filtered && shown == 0) {
    std::cerr << "Route not found\n";
    return EXIT_ROUTE_NOT_FOUND;
  }
  return EXIT_OK;
}

int routeAdd(Session& s, const Words& w)
{
  Args a;
  int rc = 0;
  if (!parseOrFail(w,
                   {{"prefix", false, true, true},
                    {"nexthop", false, true, true},
                    {"origin"},
                    {"cost"},
                    {"no-inherit", true},
                    {"capture", true},
                    {"expires"}},
                   a, rc))
    return rc;
  ControlParameters p;
  ndn::Name prefix;
  std::string error;
  std::optional<uint64_t> origin, cost;
  // All arguments are checked before resolveNexthop runs, because that call may create a face.
  // Otherwise a mistyped cost could leave a new face behind with no route.
  if (!parsePrefix(*a.get("prefix"), prefix, error) || !a.number("origin", origin, error) ||
      !a.number("cost", cost, error) || !a.number("expires", p.expirationPeriod, error))
    return usageError(error);
  uint64_t faceId = 0;
  if ((rc = resolveNexthop(s, *a.get("nexthop"), faceId)) != EXIT_OK)
    return rc;
  p.name = prefix;
  p.faceId = faceId;
  // Without an origin the route is static, the same default routeRemove uses, so a plain add can
  // be undone by a plain remove.
  p.origin = origin.value_or(ndn::nfd::ROUTE_ORIGIN_STATIC);
  p.cost = cost.value_or(0);
  // Child-inherit is on unless switched off. No options give child-inherit, "capture" gives both
  // bits, "no-inherit capture" only capture, and "no-inherit" alone gives 0, which is still sent.
  p.flags = (a.has("no-inherit") ? uint64_t(0) : uint64_t(ndn::nfd::ROUTE_FLAG_CHILD_INHERIT)) |
            (a.has("capture") ? uint64_t(ndn::nfd::ROUTE_FLAG_CAPTURE) : uint64_t(0));
  ControlResponse r = s.command("rib", "register", p);
  if (r.statusCode >= 400)
    return Session::fail("adding route " + prefix.toUri(), r.statusCode, r.statusText);
  ControlParameters body;
  if (!ndn::nfd::responseParameters(r, body) || !body.name || !body.faceId)
    return Session::fail("adding route", ndn::nfd::CLIENT_CODE_DECODING_ERROR, "response has no route");
  // Prints what the response says was accepted, not what was asked, so any value the forwarder
  // changed is visible. The expiry is in milliseconds here, while routeItems prints seconds.
  std::cout << "route-add-accepted prefix=" << body.name->toUri() << " nexthop=" << *body.faceId
            << " origin=" << ndn::nfd::routeOriginName(body.origin.value_or(0)) << " cost=" << body.cost.value_or(0)
            << " flags=" << routeFlags(body.flags.value_or(0)) << " expires="
            << (body.expirationPeriod ? std::to_string(*body.expirationPeriod) + "ms" : std::string("never")) << "\n";
  return EXIT_OK;
}

// Looks the nexthop up without creating a face, unlike routeAdd, so an unknown URI ends as "Face
// not found".
int routeRemove(Session& s, const Words& w)
{
  Args a;
  int rc = 0;
  if (!parseOrFail(w, {{"prefix", false, true, true}, {"nexthop", false, true, true}, {"origin"}}, a, rc))
    return rc;
  ndn::Name prefix;
  std::string error;
  std::optional<uint64_t> origin;
  if (!parsePrefix(*a.get("prefix"), prefix, error) || !a.number("origin", origin, error))
    return usageError(error);
  std::vector<FaceStatus> faces;
  std::string canonical;
  if ((rc = lookupFaces(s, *a.get("nexthop"), faces, canonical)) != EXIT_OK)
    return rc;
  if (faces.empty()) {
    std::cerr << "Face not found\n";
    return EXIT_FACE_NOT_FOUND;
  }
  // Sends one unregister for each matching face. The first failure ends the loop, and routes
  // removed before it stay removed, with their lines already printed.
  for (const FaceStatus& f : faces) {
    ControlParameters p;
    p.name = prefix;
    p.faceId = f.faceId;
    // Only one origin is removed for each face. Without the option that is static, so routes of
    // other origins stay.
    p.origin = origin.value_or(ndn::nfd::ROUTE_ORIGIN_STATIC);
    ControlResponse r = s.command("rib", "unregister", p);
    if (r.statusCode >= 400)
      return Session::fail("removing route " + prefix.toUri(), r.statusCode, r.statusText);
    std::cout << "route-removed prefix=" << prefix.toUri() << " nexthop=" << f.faceId << " origin=" << *p.origin
              << "\n";
  }
  return EXIT_OK;
}

} // namespace ndnctl
