// StatusManager: the status/general and cs/info datasets, from snapshots the forwarder makes
// on request. Event-loop thread only.
#pragma once
#include "forwarder/mgmt/dispatcher.hpp"

#include "ndn/mgmt/cs-info.hpp"
#include "ndn/mgmt/forwarder-status.hpp"

#include <functional>

namespace fwd {

class StatusManager {
public:
  StatusManager(std::function<ndn::nfd::ForwarderStatus()> status, std::function<ndn::nfd::CsInfo()> cs)
    : status_(std::move(status)), cs_(std::move(cs))
  {
  }
  void registerWith(Dispatcher& d);

private:
  std::function<ndn::nfd::ForwarderStatus()> status_;
  std::function<ndn::nfd::CsInfo()> cs_;
};

} // namespace fwd
