// CommandAuthenticator: the checks NFD's default local configuration makes on a signed command
// before it is accepted: a well-formed signature part of either format (the signature itself is
// not verified, except DigestSha256, which needs no key), a timestamp within two minutes of our
// clock and newer than the last one accepted for the same key, and (v0.3) a SignatureNonce not
// among the last 1000 seen for that key. Owned by the dispatcher; event-loop thread only.
#pragma once
#include "ndn/interest.hpp"
#include "ndn/mgmt/command-interest.hpp"

#include <deque>
#include <map>
#include <set>
#include <string>

namespace fwd {

class CommandAuthenticator {
public:
  // True when accepted (and then remembered); otherwise `why` says why.
  bool accept(const ndn::Interest& interest, std::string& why);

private:
  bool checkAndRemember(const ndn::nfd::ParsedCommand& cmd, std::string& why);

  struct KeyState {
    uint64_t lastTimestamp = 0;
    std::deque<ndn::Buffer> recentNonces;
    std::set<ndn::Buffer> nonceSet;
  };
  std::map<ndn::Name, KeyState> keys_;
};

} // namespace fwd
