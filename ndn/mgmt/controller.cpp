/*
 * Turns management calls into Interests on the Face and passes the outcome to a callback. A
 * command is signed and sent, and a reply, a Nack, a timeout or a signing failure all reach the
 * caller as one ControlResponse. A dataset request only has its name built here; fetchDataset does
 * the rest.
 */
#include "ndn/mgmt/controller.hpp"
#include "ndn/mgmt/command-interest.hpp"

#include <sstream>

namespace ndn {
namespace nfd {

void Controller::start(const std::string& module, const std::string& verb, const ControlParameters& params,
                       CommandCallback done, time::milliseconds timeout)
{
  Interest interest;
  Status st = makeCommandInterest(module, verb, params, keyChain_, signer_, interest);
  if (!st) {
    // The callback runs inside start() here, before it returns, and nothing is sent.
    done(ControlResponse(CLIENT_CODE_DECODING_ERROR, "cannot sign the command: " + st.message()));
    return;
  }
  // Replaces the lifetime makeCommandInterest set. This can follow signing because a v0.3 Interest
  // signature does not cover the lifetime.
  interest.setInterestLifetime(timeout);
  face_.expressInterest(
      interest,
      [done](const Interest&, const Data& d) {
        Block b;
        ControlResponse r;
        const Block& c = d.getContent();
        if (!Block::fromBuffer(c.value(), c.value_size(), b) || !ControlResponse::decode(b, r)) {
          done(ControlResponse(CLIENT_CODE_DECODING_ERROR, "response does not decode"));
          return;
        }
        done(r);
      },
      [done](const Interest&, const lp::Nack& n) {
        std::ostringstream why;
        why << "Nack " << n.getReason();
        done(ControlResponse(CLIENT_CODE_NACK, why.str()));
      },
      [done](const Interest&) { done(ControlResponse(CLIENT_CODE_TIMEOUT, "Timeout")); });
}

void Controller::fetch(const std::string& dataset, DatasetCallback done, const Block* filter,
                       time::milliseconds timeout)
{
  Name prefix("/localhost/nfd");
  size_t start = 0;
  // For "faces/list" the first pass finds the slash at 5 and appends "faces"; the second finds
  // none, takes the end at 10, appends "list" and sets start to 11, which ends the loop. Empty
  // pieces from leading, trailing or doubled slashes are dropped.
  while (start <= dataset.size()) {
    size_t slash = dataset.find('/', start);
    if (slash == std::string::npos)
      slash = dataset.size();
    if (slash > start)
      prefix.append(dataset.substr(start, slash - start));
    start = slash + 1;
  }
  if (filter != nullptr)
    prefix.append(name::Component(ndn::tlv::GenericNameComponent, filter->wireBuffer()));
  fetchDataset(face_, prefix, timeout, std::move(done));
}

// A missing body stops the test before it is dereferenced. On false, out keeps its old value.
bool responseParameters(const ControlResponse& r, ControlParameters& out)
{
  return r.body && ControlParameters::decode(*r.body, out);
}

} // namespace nfd
} // namespace ndn
