/*
 * Assigns strategies to name prefixes and lists the assignments, all by way of the StrategyChoice
 * table. The handlers ignore the requesting face, since a choice is made for a prefix alone. The
 * prefix length is checked here, while the table decides whether a strategy name is acceptable.
 */
#include "forwarder/mgmt/strategy-choice-manager.hpp"
#include "forwarder/core/logger.hpp"

#include "ndn/mgmt/strategy-choice.hpp"

namespace fwd {

namespace {
constexpr size_t MAX_PREFIX_COMPONENTS = 32;
} // namespace

void StrategyChoiceManager::registerWith(Dispatcher& d)
{
  d.addCommand("strategy-choice", "set", CommandRule::strategySet(), false,
               [this](FaceId, ndn::nfd::ControlParameters p, Dispatcher::ReplyFn r) { set(std::move(p), r); });
  d.addCommand("strategy-choice", "unset", CommandRule::strategyUnset(), false,
               [this](FaceId, ndn::nfd::ControlParameters p, Dispatcher::ReplyFn r) { unset(std::move(p), r); });
  d.addDataset("strategy-choice", "list", [this](const ndn::Interest&, ndn::Buffer& out) { return list(out); });
}

void StrategyChoiceManager::set(ndn::nfd::ControlParameters p, const Dispatcher::ReplyFn& reply)
{
  if (p.name->size() > MAX_PREFIX_COMPONENTS) {
    reply(414, "Prefix has too many components (limit is " + std::to_string(MAX_PREFIX_COMPONENTS) + ")", nullptr);
    return;
  }
  ndn::Name instance;
  // Any result but Ok is answered with 404, and the log then shows the name as requested because
  // no instance was settled.
  if (table_.set(*p.name, *p.strategy, instance) != StrategyChoice::SetResult::Ok) {
    Logger::info("strategy-choice set %s %s: no such strategy", p.name->toUri().c_str(), p.strategy->toUri().c_str());
    reply(404, "Strategy not registered", nullptr);
    return;
  }
  Logger::info("strategy-choice set %s %s", p.name->toUri().c_str(), instance.toUri().c_str());
  // The reply carries the instance name the table filled in, so the requester learns what was
  // actually set.
  p.strategy = instance;
  reply(200, "OK", &p);
}

void StrategyChoiceManager::unset(ndn::nfd::ControlParameters p, const Dispatcher::ReplyFn& reply)
{
  // A prefix without a choice of its own also answers 200, so repeating an unset gets the same
  // answer.
  bool removed = table_.unset(*p.name);
  Logger::info("strategy-choice unset %s%s", p.name->toUri().c_str(), removed ? "" : ": had no choice of its own");
  reply(200, "OK", &p);
}

ndn::nfd::ControlResponse StrategyChoiceManager::list(ndn::Buffer& payload) const
{
  for (const auto& c : table_.list()) {
    ndn::nfd::StrategyChoice rec;
    rec.prefix = c.prefix;
    rec.strategy = c.instance;
    rec.encodeTo(payload);
  }
  return ndn::nfd::ControlResponse(200, "OK");
}

} // namespace fwd
