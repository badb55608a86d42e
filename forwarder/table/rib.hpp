// RIB (routes as registered) and FIB (next hops the strategy uses), with NFD's inheritance:
// a prefix gets its own routes plus CHILD_INHERIT routes of its ancestors, up to and including
// the first ancestor with a CAPTURE route; CAPTURE on the prefix itself blocks inheritance.
#pragma once
#include "forwarder/core/common.hpp"
#include "forwarder/table/name-key.hpp"

#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

namespace fwd {

struct Route {
  FaceId face = INVALID_FACEID;
  uint64_t origin = 0;
  uint64_t cost = 0;
  uint64_t flags = 0;
  std::optional<TimePoint> expiry;
};

struct NextHop {
  FaceId face;
  uint64_t cost;
};

struct FibEntry {
  ndn::Name name;
  std::vector<NextHop> nextHops;  // sorted by cost, one per face
};

class Rib {
public:
  // Adds or updates the route (same prefix, face and origin).
  void addRoute(const ndn::Name& prefix, const Route& route);
  // True when a route was removed.
  bool removeRoute(const ndn::Name& prefix, FaceId face, uint64_t origin);
  // Removes every route of the face; returns how many.
  size_t removeFace(FaceId face);
  // Removes routes whose expiry has passed.
  size_t removeExpired(TimePoint now);

  // Next hops set in the FIB directly (fib/add-nexthop), kept beside the routes: a FIB entry
  // has the routes' next hops and these, a direct one replacing a route's on the same face.
  void addNextHop(const ndn::Name& prefix, FaceId face, uint64_t cost);
  // True when it was there.
  bool removeNextHop(const ndn::Name& prefix, FaceId face);

  struct RibEntry {
    ndn::Name name;
    std::vector<Route> routes;
  };
  // In canonical name order.
  const std::map<NameKey, RibEntry>& ribEntries() const { return rib_; }
  // In no particular order.
  const std::unordered_map<NameKey, FibEntry>& fibEntries() const { return fib_; }

  // Longest-prefix match; nullptr when nothing matches.
  const FibEntry* findLongestPrefix(const NameKey& key) const;
  size_t size() const { return rib_.size(); }
  size_t routeCount() const;

private:
  // Removes every route that matches; prefixes left without routes go. Returns the count.
  size_t removeRoutesIf(const std::function<bool(const Route&)>& match);
  void rebuildFib();

  void mergeDirectHops();

  std::map<NameKey, RibEntry> rib_;
  std::map<NameKey, FibEntry> direct_;
  std::unordered_map<NameKey, FibEntry> fib_;
  size_t maxDepth_ = 0;  // components of the longest FIB prefix
};

} // namespace fwd
