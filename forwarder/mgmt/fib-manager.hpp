// FibManager: fib/add-nexthop, fib/remove-nexthop and the fib/list dataset. Next hops set here
// sit in the FIB beside those the RIB computes. The fixed entry /localhost/nfd -> face 1 (the
// management endpoint) is listed as NFD lists it. Event-loop thread only.
#pragma once
#include "forwarder/mgmt/dispatcher.hpp"
#include "forwarder/table/rib.hpp"

#include <functional>

namespace fwd {

class FibManager {
public:
  FibManager(Rib& rib, std::function<bool(FaceId)> faceExists) : rib_(rib), faceExists_(std::move(faceExists)) {}

  void registerWith(Dispatcher& d);
  // Entries as fib/list reports them (with the management entry).
  size_t entryCount() const;

private:
  void addNextHop(FaceId requester, ndn::nfd::ControlParameters p, const Dispatcher::ReplyFn& reply);
  void removeNextHop(FaceId requester, ndn::nfd::ControlParameters p, const Dispatcher::ReplyFn& reply);
  ndn::nfd::ControlResponse list(ndn::Buffer& payload) const;

  Rib& rib_;
  std::function<bool(FaceId)> faceExists_;
};

} // namespace fwd
