// StartupConfig: the network links a forwarder brings up by itself, so that a service needs no
// script: listeners, permanent faces and static routes, given as flags (`--listen URI`,
// `--face URI`, `--route PREFIX=URI[,cost=N]`) or as the lines of a file given with
// `--config FILE` (`listen URI`, `face URI`, `route PREFIX URI [cost N]`, `#` comments).
// A plain value; apply() runs on the event-loop thread.
#pragma once
#include "forwarder/face/face-system.hpp"
#include "forwarder/table/rib.hpp"

#include "ndn/name.hpp"

#include <string>
#include <vector>

namespace fwd {

struct StartupRoute {
  ndn::Name prefix;
  FaceUri remote;
  uint64_t cost = 0;
};

class StartupConfig {
public:
  std::vector<std::string> listen;
  std::vector<FaceUri> faces;
  std::vector<StartupRoute> routes;

  // Each returns false with a message naming what is wrong.
  bool addListen(const std::string& uri, std::string& error);
  bool addFace(const std::string& uri, std::string& error);
  // PREFIX=URI[,cost=N]
  bool addRouteFlag(const std::string& text, std::string& error);
  bool loadFile(const std::string& path, std::string& error);

  // Opens the listeners (false with the reason if one cannot be opened), then creates the
  // faces and routes: faces are permanent and TCP ones connect (and reconnect) in the
  // background; a route's face is created too when no --face names it. Routes are static
  // (origin 255) with CHILD_INHERIT, as `nfdc route add` makes them.
  bool apply(FaceSystem& faces, Rib& rib, std::string& error) const;

private:
  bool addRoute(const std::string& prefix, const std::string& uri, const std::string& cost, std::string& error);
};

} // namespace fwd
