/*
 * Turns rib commands into changes of the RIB and lists its routes. Registration checks the prefix
 * length and the face, fills in defaults, starts a timer if the route expires, adds the route and
 * replies with the values used. A timer sweeps the whole table by the current time and is not tied
 * to one route.
 */
#include "forwarder/mgmt/rib-manager.hpp"
#include "forwarder/core/logger.hpp"
#include "forwarder/core/saturating-time.hpp"

#include "ndn/mgmt/rib-entry.hpp"

#include <algorithm>

namespace fwd {

namespace {
constexpr size_t MAX_PREFIX_COMPONENTS = 32;

std::string paramsText(const ndn::nfd::ControlParameters& p)
{
  std::string s = p.name ? p.name->toUri() : std::string("(no name)");
  auto num = [&](const char* label, const std::optional<uint64_t>& v) {
    if (v)
      s += std::string(" ") + label + "=" + std::to_string(*v);
  };
  num("face", p.faceId);
  num("origin", p.origin);
  num("cost", p.cost);
  num("flags", p.flags);
  num("expires-ms", p.expirationPeriod);
  return s;
}
} // namespace

RibManager::RibManager(Rib& rib, EventLoop& loop, std::function<bool(FaceId)> faceExists)
  : rib_(rib), loop_(loop), faceExists_(std::move(faceExists))
{
}

void RibManager::registerWith(Dispatcher& d)
{
  d.addCommand("rib", "register", CommandRule::ribRegister(), true,
               [this](FaceId f, ndn::nfd::ControlParameters p, Dispatcher::ReplyFn r) { doRegister(f, std::move(p), r); });
  d.addCommand("rib", "unregister", CommandRule::ribUnregister(), true,
               [this](FaceId f, ndn::nfd::ControlParameters p, Dispatcher::ReplyFn r) { doUnregister(f, std::move(p), r); });
  d.addDataset("rib", "list", [this](const ndn::Interest&, ndn::Buffer& out) { return list(out); });
}

void RibManager::doRegister(FaceId requester, ndn::nfd::ControlParameters p, const Dispatcher::ReplyFn& reply)
{
  // The name is read without a test, so the command's rule must require it. A prefix of 32
  // components passes, one of 33 gets 414.
  if (p.name->size() > MAX_PREFIX_COMPONENTS) {
    reply(414, "Route prefix cannot exceed " + std::to_string(MAX_PREFIX_COMPONENTS) + " components", nullptr);
    return;
  }
  // A missing or zero FaceId means the requesting face. It is written back so that the existence
  // check, the route and the reply use the same face.
  if (!p.faceId || *p.faceId == 0)
    p.faceId = requester;
  if (!faceExists_(*p.faceId)) {
    reply(410, "Face not found", nullptr);
    return;
  }
  // Defaults are stored in the parameters so that the reply body shows the values in force.
  p.origin = p.origin.value_or(ndn::nfd::ROUTE_ORIGIN_APP);
  p.cost = p.cost.value_or(0);
  p.flags = p.flags.value_or(ndn::nfd::ROUTE_FLAG_CHILD_INHERIT);
  Route r;
  r.face = *p.faceId;
  r.origin = *p.origin;
  r.cost = *p.cost;
  r.flags = *p.flags;
  if (p.expirationPeriod) {
    r.expiry = addSaturating(Clock::now(), clampDuration(*p.expirationPeriod));
    scheduleExpiry(*r.expiry);
  }
  rib_.addRoute(*p.name, r);
  Logger::info("rib register %s (from face %llu)", paramsText(p).c_str(), static_cast<unsigned long long>(requester));
  reply(200, "Success", &p);
}

void RibManager::doUnregister(FaceId requester, ndn::nfd::ControlParameters p, const Dispatcher::ReplyFn& reply)
{
  if (!p.faceId || *p.faceId == 0)
    p.faceId = requester;
  p.origin = p.origin.value_or(ndn::nfd::ROUTE_ORIGIN_APP);
  // Removing a route that does not exist also replies 200; only the log tells the two cases apart.
  bool removed = rib_.removeRoute(*p.name, *p.faceId, *p.origin);
  Logger::info("rib unregister %s (from face %llu)%s", paramsText(p).c_str(),
               static_cast<unsigned long long>(requester), removed ? "" : ": no such route");
  reply(200, "Success", &p);
}

ndn::nfd::ControlResponse RibManager::list(ndn::Buffer& payload) const
{
  // One clock reading serves the whole list. A route past its expiry but not yet swept is reported
  // with 0 ms, not a negative time.
  TimePoint now = Clock::now();
  for (const auto& kv : rib_.ribEntries()) {
    ndn::nfd::RibEntry e;
    e.prefix = kv.second.name;
    for (const Route& r : kv.second.routes) {
      ndn::nfd::RouteRecord rec;
      rec.faceId = r.face;
      rec.origin = r.origin;
      rec.cost = r.cost;
      rec.flags = r.flags;
      if (r.expiry)
        rec.expirationPeriod =
            *r.expiry > now ? std::chrono::duration_cast<milliseconds>(*r.expiry - now).count() : 0;
      e.routes.push_back(rec);
    }
    e.encodeTo(payload);
  }
  return ndn::nfd::ControlResponse(200, "OK");
}

// Timers are not cancelled when a route is renewed or unregistered; one left over just runs
// another sweep.
void RibManager::scheduleExpiry(TimePoint when)
{
  // The extra millisecond puts the sweep after the expiry time rather than right at it.
  loop_.schedule(when - Clock::now() + milliseconds(1), [this] {
    auto expire = [this] {
      size_t n = rib_.removeExpired(Clock::now());
      if (n > 0)
        Logger::info("rib: %zu route(s) expired", n);
    };
    if (exclusive_)
      exclusive_(expire);
    else
      expire();
  });
}

} // namespace fwd
