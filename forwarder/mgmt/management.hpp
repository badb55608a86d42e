// Management: the forwarder's NFD-compatible management, one dispatcher with one manager per
// module (faces, fib, rib, strategy-choice, status/cs). The forwarder owns it, hands it every
// Interest under /localhost/nfd, and provides what the managers read and change through
// `Hooks` and its tables. Event-loop thread only.
#pragma once
#include "forwarder/core/event-loop.hpp"
#include "forwarder/fw/strategy-choice.hpp"
#include "forwarder/mgmt/dispatcher.hpp"
#include "forwarder/mgmt/face-manager.hpp"
#include "forwarder/mgmt/fib-manager.hpp"
#include "forwarder/mgmt/rib-manager.hpp"
#include "forwarder/mgmt/status-manager.hpp"
#include "forwarder/mgmt/strategy-choice-manager.hpp"
#include "forwarder/table/rib.hpp"

namespace fwd {

class Management {
public:
  struct Hooks {
    Dispatcher::SendFn sendData;
    FaceManager::Hooks faces;
    std::function<ndn::nfd::ForwarderStatus()> forwarderStatus;   // without the FIB count
    std::function<ndn::nfd::CsInfo()> csInfo;
    // Runs a change of the tables that its timers make (route expiry) while no shard reads them.
    std::function<void(const std::function<void()>&)> exclusive;
  };

  Management(EventLoop& loop, Rib& rib, StrategyChoice& strategies, Hooks hooks);

  static bool isManagementName(const ndn::Name& name) { return Dispatcher::isManagementName(name); }
  void handle(FaceId requester, const ndn::Interest& interest) { dispatcher_.handle(requester, interest); }

  uint64_t accepted() const { return dispatcher_.accepted(); }
  uint64_t rejected() const { return dispatcher_.rejected(); }
  size_t fibEntryCount() const { return fib_.entryCount(); }
  // Network faces: made, listed and changed through the face system from now on.
  void setFaceSystem(FaceSystem* fs) { faces_.setFaceSystem(fs); }

private:
  Dispatcher dispatcher_;
  FaceManager faces_;
  FibManager fib_;
  RibManager rib_;
  StrategyChoiceManager strategies_;
  StatusManager status_;
};

} // namespace fwd
