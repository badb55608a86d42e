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

private:
  void doRegister(FaceId requester, ndn::nfd::ControlParameters p, const Dispatcher::ReplyFn& reply);
  void doUnregister(FaceId requester, ndn::nfd::ControlParameters p, const Dispatcher::ReplyFn& reply);
  ndn::nfd::ControlResponse list(ndn::Buffer& payload) const;
  void scheduleExpiry(TimePoint when);

  Rib& rib_;
  EventLoop& loop_;
  std::function<bool(FaceId)> faceExists_;
};

} // namespace fwd
