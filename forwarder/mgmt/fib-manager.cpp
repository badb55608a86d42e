/*
 * Edits the next hops of FIB entries on command and reports the FIB as a dataset. Both handlers
 * replace a missing or zero FaceId with the requesting face, and a successful reply carries the
 * parameters as applied. The management entry is added when the table is read rather than stored,
 * so list and entryCount each account for it and have to agree.
 */
#include "forwarder/mgmt/fib-manager.hpp"
#include "forwarder/core/logger.hpp"

#include "ndn/mgmt/fib-entry.hpp"

#include <map>

namespace fwd {

namespace {
constexpr size_t MAX_PREFIX_COMPONENTS = 32;

const ndn::Name& managementPrefix()
{
  static const ndn::Name n("/localhost/nfd");
  return n;
}
} // namespace

void FibManager::registerWith(Dispatcher& d)
{
  d.addCommand("fib", "add-nexthop", CommandRule::fibAddNextHop(), false,
               [this](FaceId f, ndn::nfd::ControlParameters p, Dispatcher::ReplyFn r) { addNextHop(f, std::move(p), r); });
  d.addCommand("fib", "remove-nexthop", CommandRule::fibRemoveNextHop(), false,
               [this](FaceId f, ndn::nfd::ControlParameters p, Dispatcher::ReplyFn r) { removeNextHop(f, std::move(p), r); });
  d.addDataset("fib", "list", [this](const ndn::Interest&, ndn::Buffer& out) { return list(out); });
}

void FibManager::addNextHop(FaceId requester, ndn::nfd::ControlParameters p, const Dispatcher::ReplyFn& reply)
{
  if (p.name->size() > MAX_PREFIX_COMPONENTS) {
    reply(414, "Prefix has too many components (limit is " + std::to_string(MAX_PREFIX_COMPONENTS) + ")", nullptr);
    return;
  }
  // Resolved before the existence check so that the check covers the default too. A request from
  // face 260 with FaceId 0 adds face 260, and the reply says so.
  if (!p.faceId || *p.faceId == 0)
    p.faceId = requester;
  p.cost = p.cost.value_or(0);
  if (!faceExists_(*p.faceId)) {
    reply(410, "Face not found", nullptr);
    return;
  }
  rib_.addNextHop(*p.name, *p.faceId, *p.cost);
  Logger::info("fib add-nexthop %s face %llu cost %llu", p.name->toUri().c_str(),
               static_cast<unsigned long long>(*p.faceId), static_cast<unsigned long long>(*p.cost));
  reply(200, "Success", &p);
}

void FibManager::removeNextHop(FaceId requester, ndn::nfd::ControlParameters p, const Dispatcher::ReplyFn& reply)
{
  if (!p.faceId || *p.faceId == 0)
    p.faceId = requester;
  // The face need not be open any more. Removing a next hop that isn't there still answers 200;
  // only the log tells the two apart.
  bool removed = rib_.removeNextHop(*p.name, *p.faceId);
  Logger::info("fib remove-nexthop %s face %llu%s", p.name->toUri().c_str(),
               static_cast<unsigned long long>(*p.faceId), removed ? "" : ": no such next hop");
  reply(200, "Success", &p);
}

size_t FibManager::entryCount() const
{
  // Adds one for the management entry unless the FIB holds that prefix itself: 5 stored entries
  // give 6, or 5 if /localhost/nfd is among them.
  return rib_.fibEntries().size() + (rib_.fibEntries().count(makeKey(managementPrefix())) ? 0 : 1);
}

ndn::nfd::ControlResponse FibManager::list(ndn::Buffer& payload) const
{
  std::map<ndn::Name, ndn::nfd::FibEntry> sorted;
  ndn::nfd::FibEntry mgmt;
  mgmt.prefix = managementPrefix();
  mgmt.nextHops.push_back({FACEID_INTERNAL, 0});
  sorted[mgmt.prefix] = mgmt;
  for (const auto& kv : rib_.fibEntries()) {
    ndn::nfd::FibEntry e;
    e.prefix = kv.second.name;
    for (const NextHop& h : kv.second.nextHops)
      e.nextHops.push_back({h.face, h.cost});
    // A stored entry for the management prefix replaces the fixed one, so it is listed once.
    sorted[e.prefix] = e;
  }
  for (const auto& kv : sorted)
    kv.second.encodeTo(payload);
  return ndn::nfd::ControlResponse(200, "OK");
}

} // namespace fwd
