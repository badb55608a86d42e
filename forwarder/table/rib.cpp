/*
 * Two sources, registered routes in rib_ and directly set next hops in direct_, are combined into
 * fib_, the table that packets are looked up in. A change to either source ends in rebuildFib,
 * which starts from nothing, works out inheritance between prefixes and then lays the direct hops
 * on top. Nothing here takes a lock, so no change may run while another thread looks up, and a
 * FibEntry pointer from a look-up lasts only until the next rebuild.
 */
#include "forwarder/table/rib.hpp"

#include <algorithm>

namespace fwd {

void Rib::addRoute(const ndn::Name& prefix, const Route& route)
{
  NameKey key = makeKey(prefix);
  auto& entry = rib_[key];
  entry.name = prefix;
  // Face and origin identify a route, so one face may hold several under a prefix, and a repeat
  // replaces cost, flags and expiry together.
  auto it = std::find_if(entry.routes.begin(), entry.routes.end(), [&](const Route& r) {
    return r.face == route.face && r.origin == route.origin;
  });
  if (it != entry.routes.end())
    *it = route;
  else
    entry.routes.push_back(route);
  rebuildFib();
}

bool Rib::removeRoute(const ndn::Name& prefix, FaceId face, uint64_t origin)
{
  auto it = rib_.find(makeKey(prefix));
  if (it == rib_.end())
    return false;
  auto& routes = it->second.routes;
  auto before = routes.size();
  routes.erase(std::remove_if(routes.begin(), routes.end(),
                              [&](const Route& r) { return r.face == face && r.origin == origin; }),
               routes.end());
  bool removed = routes.size() != before;
  // An entry left without routes would still get a FIB entry and hide shorter prefixes from the
  // longest match.
  if (routes.empty())
    rib_.erase(it);
  if (removed)
    rebuildFib();
  return removed;
}

size_t Rib::removeRoutesIf(const std::function<bool(const Route&)>& match)
{
  size_t n = 0;
  for (auto it = rib_.begin(); it != rib_.end();) {
    auto& routes = it->second.routes;
    auto before = routes.size();
    routes.erase(std::remove_if(routes.begin(), routes.end(), match), routes.end());
    n += before - routes.size();
    it = routes.empty() ? rib_.erase(it) : std::next(it);
  }
  if (n > 0)
    rebuildFib();
  return n;
}

size_t Rib::removeFace(FaceId face)
{
  size_t hops = 0;
  for (auto it = direct_.begin(); it != direct_.end();) {
    auto& h = it->second.nextHops;
    auto before = h.size();
    h.erase(std::remove_if(h.begin(), h.end(), [face](const NextHop& n) { return n.face == face; }), h.end());
    hops += before - h.size();
    it = h.empty() ? direct_.erase(it) : std::next(it);
  }
  size_t routes = removeRoutesIf([face](const Route& r) { return r.face == face; });
  // If a route went, removeRoutesIf has already rebuilt with the direct hops gone; this covers a
  // face that had direct hops only.
  if (hops > 0 && routes == 0)
    rebuildFib();
  return routes + hops;
}

void Rib::addNextHop(const ndn::Name& prefix, FaceId face, uint64_t cost)
{
  FibEntry& e = direct_[makeKey(prefix)];
  e.name = prefix;
  auto it = std::find_if(e.nextHops.begin(), e.nextHops.end(), [face](const NextHop& h) { return h.face == face; });
  if (it != e.nextHops.end())
    it->cost = cost;
  else
    e.nextHops.push_back(NextHop{face, cost});
  rebuildFib();
}

bool Rib::removeNextHop(const ndn::Name& prefix, FaceId face)
{
  auto it = direct_.find(makeKey(prefix));
  if (it == direct_.end())
    return false;
  auto& h = it->second.nextHops;
  auto before = h.size();
  h.erase(std::remove_if(h.begin(), h.end(), [face](const NextHop& n) { return n.face == face; }), h.end());
  bool removed = h.size() != before;
  if (h.empty())
    direct_.erase(it);
  if (removed)
    rebuildFib();
  return removed;
}

void Rib::mergeDirectHops()
{
  for (auto& kv : direct_) {
    // A prefix with no routes gets its entry here with direct hops alone, as inheritance is worked
    // out only for prefixes in rib_.
    FibEntry& e = fib_[kv.first];
    e.name = kv.second.name;
    for (const NextHop& d : kv.second.nextHops) {
      auto it = std::find_if(e.nextHops.begin(), e.nextHops.end(), [&](const NextHop& h) { return h.face == d.face; });
      // The direct cost wins even when it is higher: a route at 10 and a direct hop at 20 give 20.
      if (it != e.nextHops.end())
        it->cost = d.cost;
      else
        e.nextHops.push_back(d);
    }
    std::stable_sort(e.nextHops.begin(), e.nextHops.end(),
                     [](const NextHop& a, const NextHop& b) { return a.cost < b.cost; });
    maxDepth_ = std::max(maxDepth_, componentEnds(kv.first).size());
  }
}

size_t Rib::removeExpired(TimePoint now)
{
  return removeRoutesIf([now](const Route& r) { return r.expiry && *r.expiry <= now; });
}

size_t Rib::routeCount() const
{
  size_t n = 0;
  for (auto& kv : rib_)
    n += kv.second.routes.size();
  return n;
}

void Rib::rebuildFib()
{
  // the RIB holds one entry per registered prefix (tens), so a full rebuild is cheap
  fib_.clear();
  maxDepth_ = 0;
  for (auto& kv : rib_) {
    const NameKey& key = kv.first;
    std::vector<NextHop> hops;
    auto addHop = [&](const Route& r) {
      auto it = std::find_if(hops.begin(), hops.end(), [&](const NextHop& h) { return h.face == r.face; });
      if (it == hops.end())
        hops.push_back(NextHop{r.face, r.cost});
      else
        it->cost = std::min(it->cost, r.cost);
    };
    bool captured = false;
    for (auto& r : kv.second.routes) {
      addHop(r);
      if (r.flags & 2)
        captured = true;
    }
    std::vector<size_t> ends = componentEnds(key);
    // ancestors, nearest first: prefixes of size-1 ... 0 components
    for (size_t k = ends.size(); k-- > 0 && !captured;) {
      NameKey ancestor = k == 0 ? NameKey() : key.substr(0, ends[k - 1]);
      auto a = rib_.find(ancestor);
      if (a == rib_.end())
        continue;
      // A capturing ancestor still passes on its own inheritable routes, since this loop runs to
      // its end; only the ancestors above it are left out. With a capture on /a/b, the prefix
      // /a/b/c takes nothing from /a.
      for (auto& r : a->second.routes) {
        if (r.flags & 1)
          addHop(r);
        if (r.flags & 2)
          captured = true;
      }
    }
    // The sort is stable, so at equal cost own routes stay before inherited ones, and near
    // ancestors before far ones.
    std::stable_sort(hops.begin(), hops.end(), [](const NextHop& a, const NextHop& b) { return a.cost < b.cost; });
    fib_[key] = FibEntry{kv.second.name, std::move(hops)};
    maxDepth_ = std::max(maxDepth_, ends.size());
  }
  // This comes last because the loop above assigns whole entries and would wipe hops merged
  // earlier.
  mergeDirectHops();
}

const FibEntry* Rib::findLongestPrefix(const NameKey& key) const
{
  if (fib_.empty())
    return nullptr;
  // scratch kept per thread, so a lookup per packet allocates nothing and every forwarding
  // shard may look up at once
  thread_local std::vector<size_t> ends_;
  thread_local NameKey probe_;
  componentEnds(key, ends_);
  // No FIB prefix is deeper than maxDepth_: for a name of eight components and a depth of 2, only
  // 2, 1 and 0 components are tried.
  size_t k = std::min(ends_.size(), maxDepth_);
  for (;; --k) {
    probe_.assign(key, 0, k == 0 ? 0 : ends_[k - 1]);
    auto it = fib_.find(probe_);
    if (it != fib_.end())
      return &it->second;
    // Tested before the step down because k is unsigned. The empty key has been probed by then, so
    // an entry for the empty name matches whatever nothing longer did.
    if (k == 0)
      return nullptr;
  }
}

} // namespace fwd
