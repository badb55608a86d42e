#include "forwarder/fw/strategy-choice.hpp"
#include "forwarder/fw/multicast-strategy.hpp"

#include <algorithm>

namespace fwd {

namespace {
constexpr uint64_t BUILT_IN_VERSION = 5;
} // namespace

StrategyChoice::StrategyChoice()
  : bestRoute_(std::make_unique<BestRouteStrategy>()), multicast_(std::make_unique<MulticastStrategy>())
{
  known_.push_back(Known{ndn::Name("/localhost/nfd/strategy/best-route"), BUILT_IN_VERSION, bestRoute_.get()});
  known_.push_back(Known{ndn::Name("/localhost/nfd/strategy/multicast"), BUILT_IN_VERSION, multicast_.get()});
  ndn::Name unused;
  set(ndn::Name("/"), known_[0].name, unused);
  set(ndn::Name("/localhost"), known_[1].name, unused);
  set(ndn::Name("/localhost/nfd"), known_[0].name, unused);
  set(ndn::Name("/ndn/broadcast"), known_[1].name, unused);
}

const StrategyChoice::Known* StrategyChoice::lookup(const ndn::Name& strategy) const
{
  for (const Known& k : known_) {
    if (strategy == k.name)
      return &k;
    // One extra component is accepted only if it is the version we have: best-route followed by
    // version 5 matches, by version 4 does not.
    if (strategy.size() == k.name.size() + 1 && k.name.isPrefixOf(strategy) &&
        strategy.at(-1) == ndn::name::Component::fromNumber(ndn::tlv::VersionNameComponent, k.version))
      return &k;
  }
  return nullptr;
}

StrategyChoice::SetResult StrategyChoice::set(const ndn::Name& prefix, const ndn::Name& strategy, ndn::Name& instance)
{
  const Known* k = lookup(strategy);
  if (k == nullptr)
    return SetResult::UnknownStrategy;
  NameKey key = makeKey(prefix);
  choices_[key] = Entry{prefix, k};
  // Only ever grows; after unset() it may be too large, which costs findEffective() some extra
  // lookups but no wrong result.
  maxDepth_ = std::max(maxDepth_, prefix.size());
  instance = ndn::Name(k->name).appendNumber(ndn::tlv::VersionNameComponent, k->version);
  return SetResult::Ok;
}

bool StrategyChoice::unset(const ndn::Name& prefix)
{
  if (prefix.empty())
    return false;
  return choices_.erase(makeKey(prefix)) > 0;
}

Strategy& StrategyChoice::findEffective(const NameKey& key) const
{
  // per thread: every shard looks up at once, and a lookup per packet allocates nothing
  thread_local std::vector<size_t> ends_;
  thread_local NameKey probe_;
  componentEnds(key, ends_);
  for (size_t k = std::min(ends_.size(), maxDepth_); k > 0; --k) {
    probe_.assign(key, 0, ends_[k - 1]);
    auto it = choices_.find(probe_);
    if (it != choices_.end())
      return *it->second.known->strategy;
  }
  return *choices_.at(NameKey()).known->strategy;
}

std::vector<StrategyChoice::Choice> StrategyChoice::list() const
{
  std::vector<Choice> out;
  for (const auto& kv : choices_)
    out.push_back(Choice{kv.second.prefix,
                         ndn::Name(kv.second.known->name).appendNumber(ndn::tlv::VersionNameComponent,
                                                                       kv.second.known->version)});
  return out;
}

} // namespace fwd
