// CommandAuthenticator: the checks NFD's default local configuration makes on a signed command
// before it is accepted: a well-formed signature part of either format (the signature itself is
// not verified, except DigestSha256, which needs no key), a timestamp within two minutes of our
// clock and newer than the last one accepted for the same key, and (v0.3) a SignatureNonce not
// among the last 1000 seen for that key. As NFD, it keeps such records for at most 1000 keys: a
// new key beyond them pushes out the one used least recently (programs that sign with a key of
// their own per connection would grow the table without end otherwise). Owned by the
// dispatcher; event-loop thread only.
//
// The records are flat (one vector, each with its key and its nonces as strings): every
// connection of the tunnel signs with a key of its own, and a map of names with a deque and a
// set of buffers per key left a dozen small blocks per connection spread through the heap, which
// kept 11 MB of it from going back to the system after a load of a few hundred connections.
#pragma once
#include "ndn/interest.hpp"
#include "ndn/mgmt/command-interest.hpp"

#include <string>
#include <vector>

namespace fwd {

class CommandAuthenticator {
public:
  // True when accepted (and then remembered); otherwise `why` says why.
  bool accept(const ndn::Interest& interest, std::string& why);

private:
  bool checkAndRemember(const ndn::nfd::ParsedCommand& cmd, std::string& why);
  // The record of key, made (evicting the least recently used beyond the bound) when new.
  struct KeyState;
  KeyState& recordOf(const ndn::Name& keyName);

public:
  static constexpr size_t MAX_KEYS = 1000;
  size_t keyCount() const { return keys_.size(); }

private:
  struct KeyState {
    std::string key;  // the key name's table key (name-key.hpp)
    uint64_t lastTimestamp = 0;
    uint64_t lastUse = 0;
    std::vector<std::string> nonces;  // the last ones seen, a ring once full
    size_t oldestNonce = 0;           // where the next one goes once the ring is full
  };
  std::vector<KeyState> keys_;
  uint64_t uses_ = 0;
};

} // namespace fwd
