/*
 * Gathers listeners, faces and routes and later brings them up. Flags and file lines pass through
 * the same add methods, so both get the same checks, and their entries add up in the same lists.
 * apply opens the listeners first, then asks for one face per distinct remote; routes are added
 * from the completion callback because they need the face id that it delivers.
 */
#include "forwarder/face/startup-config.hpp"
#include "forwarder/core/logger.hpp"

#include <fstream>
#include <set>
#include <sstream>

namespace fwd {

namespace {
constexpr uint64_t ORIGIN_STATIC = 255;

bool parseRemote(const std::string& uri, FaceUri& out, std::string& error)
{
  // The wildcard address names no peer to send to, so it is refused here, while addListen accepts
  // it. out may already be overwritten when this returns false.
  if (FaceUri::parseLenient(uri, out) != FaceUri::Parse::Ok || out.isAny()) {
    error = "not a remote face URI: " + uri + " (tcp4://ADDR:PORT, tcp6://[ADDR]:PORT, udp4://…, udp6://…)";
    return false;
  }
  return true;
}

// Ten digits at most, 9999999999, fit easily in 64 bits, so the sum cannot overflow. Leading zeros
// are allowed: "007" is 7. After a failure cost may hold a partial value, as 12 for "12x".
bool parseCost(const std::string& text, uint64_t& cost)
{
  if (text.empty() || text.size() > 10)
    return false;
  cost = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    cost = cost * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}
} // namespace

bool StartupConfig::addListen(const std::string& uri, std::string& error)
{
  FaceUri u;
  if (FaceUri::parseLenient(uri, u) != FaceUri::Parse::Ok) {
    error = "cannot listen on " + uri + " (tcp4://ADDR:PORT, tcp6://[ADDR]:PORT, udp4://…, udp6://…)";
    return false;
  }
  // The text is kept as given; u serves only to check it.
  listen.push_back(uri);
  return true;
}

bool StartupConfig::addFace(const std::string& uri, std::string& error)
{
  FaceUri u;
  if (!parseRemote(uri, u, error))
    return false;
  faces.push_back(u);
  return true;
}

bool StartupConfig::addRoute(const std::string& prefix, const std::string& uri, const std::string& cost,
                             std::string& error)
{
  StartupRoute r;
  if (prefix.empty() || prefix[0] != '/' || !ndn::Name::fromUri(prefix, r.prefix)) {
    error = "not a name prefix: " + prefix;
    return false;
  }
  if (!parseRemote(uri, r.remote, error))
    return false;
  // An empty cost means none was given and leaves the default of 0. The route is stored only after
  // all three parts have passed.
  if (!cost.empty() && !parseCost(cost, r.cost)) {
    error = "not a cost: " + cost;
    return false;
  }
  routes.push_back(r);
  return true;
}

bool StartupConfig::addRouteFlag(const std::string& text, std::string& error)
{
  // The first '=' ends the prefix. "/a=URI,cost=5" gives prefix "/a" and, after the six characters
  // of ",cost=" are skipped, cost "5".
  auto eq = text.find('=');
  if (eq == std::string::npos) {
    error = "--route takes PREFIX=URI[,cost=N]: " + text;
    return false;
  }
  std::string uri = text.substr(eq + 1), cost;
  auto comma = uri.find(",cost=");
  if (comma != std::string::npos) {
    cost = uri.substr(comma + 6);
    uri = uri.substr(0, comma);
    // Has to be caught here, since addRoute would take an empty cost for an absent one and accept
    // the route.
    if (cost.empty()) {
      error = "--route: empty cost in " + text;
      return false;
    }
  }
  return addRoute(text.substr(0, eq), uri, cost, error);
}

// Stops at the first bad line; entries from the lines before it stay in the lists.
bool StartupConfig::loadFile(const std::string& path, std::string& error)
{
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    // A '#' starts a comment anywhere, even inside a word, so neither a name nor a URI in the file
    // can contain one. Lines left blank are skipped but still counted, which keeps the reported
    // numbers in step with the file.
    auto hash = line.find('#');
    if (hash != std::string::npos)
      line.resize(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;)
      w.push_back(s);
    if (w.empty())
      continue;
    std::string where = path + ":" + std::to_string(n) + ": ";
    bool ok = false;
    if (w[0] == "listen" && w.size() == 2)
      ok = addListen(w[1], error);
    else if (w[0] == "face" && w.size() == 2)
      ok = addFace(w[1], error);
    else if (w[0] == "route" && w.size() == 3)
      ok = addRoute(w[1], w[2], "", error);
    else if (w[0] == "route" && w.size() == 5 && w[3] == "cost")
      ok = addRoute(w[1], w[2], w[4], error);
    else
      error = "expected 'listen URI', 'face URI' or 'route PREFIX URI [cost N]'";
    if (!ok) {
      error = where + error;
      return false;
    }
  }
  return true;
}

// Only a listener that cannot be opened makes this return false, and listeners opened before it
// are not closed here. Face errors arrive through the callback and are just logged.
bool StartupConfig::apply(FaceSystem& faceSystem, Rib& rib, std::string& error) const
{
  for (auto& uri : listen)
    if (!faceSystem.listen(uri, error))
      return false;
  // The set merges remotes by their canonical text: one face entry and two routes to the same peer
  // lead to one createFace call, with both routes in mine.
  std::set<FaceUri> remotes(faces.begin(), faces.end());
  for (auto& r : routes)
    remotes.insert(r.remote);
  for (const FaceUri& remote : remotes) {
    std::vector<StartupRoute> mine;
    for (auto& r : routes)
      if (r.remote == remote)
        mine.push_back(r);
    CreateFaceRequest req;
    req.remote = remote;
    req.persistency = FacePersistency::Permanent;
    req.waitForConnection = false;
    // remote and mine are captured by value because the callback may run after apply has returned.
    // rib is captured by reference and must outlive the request.
    faceSystem.createFace(req, [&rib, remote, mine](const CreateFaceResult& res) {
      // 409 is handled like 200: the routes are attached to the id in the result in both cases.
      if (res.code != 200 && res.code != 409) {
        Logger::error("face %s: %u %s", remote.toString().c_str(), res.code, res.text.c_str());
        return;
      }
      Logger::info("face %llu: %s (permanent, from the start-up configuration)",
                   static_cast<unsigned long long>(res.id), remote.toString().c_str());
      for (auto& r : mine) {
        Route route;
        route.face = res.id;
        route.origin = ORIGIN_STATIC;
        route.cost = r.cost;
        route.flags = ndn::nfd::ROUTE_FLAG_CHILD_INHERIT;
        rib.addRoute(r.prefix, route);
        Logger::info("route %s -> face %llu cost %llu", r.prefix.toUri().c_str(),
                     static_cast<unsigned long long>(res.id), static_cast<unsigned long long>(r.cost));
      }
    });
  }
  return true;
}

} // namespace fwd
