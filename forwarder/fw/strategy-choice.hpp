// StrategyChoice: which strategy each name uses — the longest prefix with a choice decides.
// Knows the built-in strategies by NFD's names (/localhost/nfd/strategy/best-route and
// /localhost/nfd/strategy/multicast, version 5) and starts with NFD's default choices: / and
// /localhost/nfd best-route, /localhost and /ndn/broadcast multicast. The root's choice can be
// changed but not removed. Owns the strategy instances, which keep no state of their own (the host that sends comes with
// each call). Changed on the forwarding thread only while no shard reads it (under the
// forwarder's world lock); looked up from every shard at once.
#pragma once
#include "forwarder/fw/strategy.hpp"
#include "forwarder/table/name-key.hpp"

#include <map>
#include <memory>
#include <vector>

namespace fwd {

class StrategyChoice {
public:
  StrategyChoice();

  enum class SetResult { Ok, UnknownStrategy };
  // A strategy name without version picks the version we have; `instance` gets the full name.
  SetResult set(const ndn::Name& prefix, const ndn::Name& strategy, ndn::Name& instance);
  // False when the prefix had no choice of its own (or is the root, which always keeps one).
  bool unset(const ndn::Name& prefix);

  Strategy& findEffective(const NameKey& key) const;

  struct Choice {
    ndn::Name prefix;
    ndn::Name instance;
  };
  // In canonical order of the prefixes.
  std::vector<Choice> list() const;
  size_t size() const { return choices_.size(); }

private:
  struct Known {
    ndn::Name name;       // without version
    uint64_t version;
    Strategy* strategy;
  };
  const Known* lookup(const ndn::Name& strategy) const;

  std::unique_ptr<Strategy> bestRoute_, multicast_;
  std::vector<Known> known_;
  struct Entry {
    ndn::Name prefix;
    const Known* known;
  };
  std::map<NameKey, Entry> choices_;
  size_t maxDepth_ = 0;
};

} // namespace fwd
