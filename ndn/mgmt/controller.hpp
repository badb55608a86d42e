// Controller: sends management commands (signed command Interests) through a Face and reports
// the forwarder's ControlResponse, or a client code when none arrives (timeout 10060, Nack
// 10800, undecodable reply 500). Also fetches status datasets (segment-fetcher.hpp).
//
// The Face and KeyChain belong to the caller and must outlive every pending operation.
// Callbacks run on the Face's event thread.
#pragma once
#include "ndn/face.hpp"
#include "ndn/mgmt/control-parameters.hpp"
#include "ndn/mgmt/segment-fetcher.hpp"

#include <functional>

namespace ndn {
namespace nfd {

// nfdc's wait for a command reply and for each dataset segment.
constexpr time::milliseconds CONTROLLER_TIMEOUT{4000};

using CommandCallback = std::function<void(const ControlResponse&)>;

class Controller {
public:
  Controller(Face& face, KeyChain& keyChain, SigningInfo signer = SigningInfo())
      : face_(face), keyChain_(keyChain), signer_(std::move(signer)) {}

  // /localhost/nfd/<module>/<verb> with the parameters. The response's body (if any) is kept
  // undecoded in ControlResponse::body.
  void start(const std::string& module, const std::string& verb, const ControlParameters& params,
             CommandCallback done, time::milliseconds timeout = CONTROLLER_TIMEOUT);

  // /localhost/nfd/<dataset> ("faces/list", "fib/list", ...), optionally with one more
  // component (the faces/query filter).
  void fetch(const std::string& dataset, DatasetCallback done, const Block* filter = nullptr,
             time::milliseconds timeout = CONTROLLER_TIMEOUT);

private:
  Face& face_;
  KeyChain& keyChain_;
  SigningInfo signer_;
};

// The response's body as ControlParameters; false when it has none or it does not decode.
bool responseParameters(const ControlResponse& r, ControlParameters& out);

} // namespace nfd
} // namespace ndn
