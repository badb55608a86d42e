/*
 * Serves two read-only datasets, calling the matching snapshot function anew for each request so
 * that the figures are current when encoded.
 */
#include "forwarder/mgmt/status-manager.hpp"

namespace fwd {

void StatusManager::registerWith(Dispatcher& d)
{
  d.addDataset("status", "general", [this](const ndn::Interest&, ndn::Buffer& out) {
    status_().encodeTo(out);
    return ndn::nfd::ControlResponse(200, "OK");
  });
  d.addDataset("cs", "info", [this](const ndn::Interest&, ndn::Buffer& out) {
    cs_().encodeTo(out);
    return ndn::nfd::ControlResponse(200, "OK");
  });
}

} // namespace fwd
