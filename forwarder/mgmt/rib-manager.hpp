// RibManager: rib/register and rib/unregister (signed commands, as NFD's RIB takes them) and
// the rib/list dataset. A route with an ExpirationPeriod goes when it runs out. Registered on
// the dispatcher; event-loop thread only; the RIB and loop outlive it.
#pragma once
#include "forwarder/core/event-loop.hpp"
#include "forwarder/mgmt/dispatcher.hpp"
#include "forwarder/table/rib.hpp"

#include <functional>

namespace fwd {

class RibManager {
public:
  RibManager(Rib& rib, EventLoop& loop, std::function<bool(FaceId)> faceExists);

  void registerWith(Dispatcher& d);
  // How an expiry timer changes the RIB: while no forwarding shard reads it (unset: at once).
  void setExclusive(std::function<void(const std::function<void()>&)> run) { exclusive_ = std::move(run); }

private:
  void doRegister(FaceId requester, ndn::nfd::ControlParameters p, const Dispatcher::ReplyFn& reply);
  void doUnregister(FaceId requester, ndn::nfd::ControlParameters p, const Dispatcher::ReplyFn& reply);
  ndn::nfd::ControlResponse list(ndn::Buffer& payload) const;
  void scheduleExpiry(TimePoint when);

  Rib& rib_;
  EventLoop& loop_;
  std::function<bool(FaceId)> faceExists_;
  std::function<void(const std::function<void()>&)> exclusive_;
};

} // namespace fwd
