// Session: one run of ndnctl against a forwarder. Owns the Face (transport from
// NDN_CLIENT_TRANSPORT / client.conf, as every NDN client), the KeyChain that signs commands and
// the Controller, and turns the asynchronous operations into blocking calls for the command
// handlers. Single-threaded: every call runs the Face's event loop until its reply arrives.
#pragma once
#include "ndn/mgmt/controller.hpp"
#include "ndn/mgmt/face-query-filter.hpp"
#include "ndn/mgmt/face-status.hpp"

#include <string>
#include <vector>

namespace ndnctl {

// Exit codes (nfdc's).
enum ExitCode : int {
  EXIT_OK = 0,
  EXIT_ERROR = 1,
  EXIT_USAGE = 2,
  EXIT_FACE_NOT_FOUND = 3,
  EXIT_CANONIZE_FAILED = 4,
  EXIT_AMBIGUOUS_FACE = 5,
  EXIT_ROUTE_NOT_FOUND = 6,
  EXIT_UNKNOWN_STRATEGY = 7,
};

class Session {
public:
  Session();

  ndn::nfd::ControlResponse command(const std::string& module, const std::string& verb,
                                    const ndn::nfd::ControlParameters& params);
  ndn::nfd::DatasetResult dataset(const std::string& name, const ndn::Block* filter = nullptr);
  // faces/query; false (with a message on stderr) when the query fails.
  bool queryFaces(const ndn::nfd::FaceQueryFilter& filter, std::vector<ndn::nfd::FaceStatus>& out);
  // Fetches and decodes a dataset of records; false (message on stderr) on failure.
  template <typename Record>
  bool records(const std::string& name, std::vector<Record>& out);

  // "Error CODE when WHAT: TEXT" on stderr; returns EXIT_ERROR.
  static int fail(const std::string& what, uint32_t code, const std::string& text);

private:
  ndn::Face face_;
  ndn::KeyChain keyChain_;
  ndn::nfd::Controller controller_;
};

} // namespace ndnctl

#include "ndn/tools/ndnctl/session-records.hpp"
