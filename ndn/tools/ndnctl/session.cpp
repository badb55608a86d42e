/*
 * Each request goes to the controller with a callback that stores the reply in a local optional,
 * and the face's event loop then runs until it returns. An optional that is still empty becomes
 * CLIENT_CODE_TIMEOUT with the face's status text. Callers therefore test one code both for
 * refusals by the forwarder and for a lost link.
 */
#include "ndn/tools/ndnctl/session.hpp"
#include "ndn/mgmt/dataset-records.hpp"

#include <iostream>
#include <optional>

namespace ndnctl {

// controller_ is built from face_ and keyChain_, so both must stay declared before it in the
// class: members are built in that order.
Session::Session() : controller_(face_, keyChain_) {}

ndn::nfd::ControlResponse Session::command(const std::string& module, const std::string& verb,
                                           const ndn::nfd::ControlParameters& params)
{
  std::optional<ndn::nfd::ControlResponse> reply;
  controller_.start(module, verb, params, [&reply](const ndn::nfd::ControlResponse& r) { reply = r; });
  face_.processEvents();
  if (!reply)   // the face ended (no forwarder) before any callback
    return ndn::nfd::ControlResponse(ndn::nfd::CLIENT_CODE_TIMEOUT, face_.getStatus().toString());
  return *reply;
}

ndn::nfd::DatasetResult Session::dataset(const std::string& name, const ndn::Block* filter)
{
  // The callback fills this local by reference, which works because processEvents() runs inside
  // this call.
  std::optional<ndn::nfd::DatasetResult> result;
  controller_.fetch(name, [&result](const ndn::nfd::DatasetResult& r) { result = r; }, filter);
  face_.processEvents();
  if (!result) {
    ndn::nfd::DatasetResult r;
    r.code = ndn::nfd::CLIENT_CODE_TIMEOUT;
    r.text = face_.getStatus().toString();
    return r;
  }
  return *result;
}

bool Session::queryFaces(const ndn::nfd::FaceQueryFilter& filter, std::vector<ndn::nfd::FaceStatus>& out)
{
  ndn::Block f = filter.wireEncode();
  ndn::nfd::DatasetResult r = dataset("faces/query", &f);
  if (r.code != 200) {
    fail("querying faces", r.code, r.text);
    return false;
  }
  ndn::Status st = ndn::nfd::decodeRecords(r.payload, out);
  if (!st) {
    fail("decoding faces/query", ndn::nfd::CLIENT_CODE_DECODING_ERROR, st.message());
    return false;
  }
  return true;
}

int Session::fail(const std::string& what, uint32_t code, const std::string& text)
{
  std::cerr << "Error " << code << " when " << what << ": " << text << "\n";
  return EXIT_ERROR;
}

} // namespace ndnctl
