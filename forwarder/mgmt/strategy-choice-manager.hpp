// StrategyChoiceManager: strategy-choice/set, strategy-choice/unset and the
// strategy-choice/list dataset, over the forwarder's StrategyChoice table. Event-loop thread only.
#pragma once
#include "forwarder/fw/strategy-choice.hpp"
#include "forwarder/mgmt/dispatcher.hpp"

namespace fwd {

class StrategyChoiceManager {
public:
  explicit StrategyChoiceManager(StrategyChoice& table) : table_(table) {}
  void registerWith(Dispatcher& d);

private:
  void set(ndn::nfd::ControlParameters p, const Dispatcher::ReplyFn& reply);
  void unset(ndn::nfd::ControlParameters p, const Dispatcher::ReplyFn& reply);
  ndn::nfd::ControlResponse list(ndn::Buffer& payload) const;

  StrategyChoice& table_;
};

} // namespace fwd
