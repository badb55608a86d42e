/*
 * Compares a signed command with our clock and with what was last accepted for the same key.
 * accept() parses the signature part and hands the result to checkAndRemember(), which tests the
 * clock first and touches the per-key table only for timestamps inside the window. The stored
 * timestamp moves forward only once the other checks have passed.
 */
#include "forwarder/mgmt/command-authenticator.hpp"

#include "ndn/time.hpp"

namespace fwd {

namespace {
constexpr uint64_t TIMESTAMP_GRACE_MS = 2 * 60 * 1000;
constexpr size_t NONCES_KEPT = 1000;
} // namespace

bool CommandAuthenticator::accept(const ndn::Interest& interest, std::string& why)
{
  ndn::nfd::ParsedCommand cmd;
  ndn::Status st = ndn::nfd::parseCommandInterest(interest, cmd);
  if (!st) {
    why = "malformed signature part: " + st.message();
    return false;
  }
  return checkAndRemember(cmd, why);
}

CommandAuthenticator::KeyState& CommandAuthenticator::recordOf(const ndn::Name& key)
{
  auto it = keys_.find(key);
  if (it != keys_.end())
    return it->second;
  if (keys_.size() >= MAX_KEYS) {
    auto oldest = keys_.begin();
    for (auto k = keys_.begin(); k != keys_.end(); ++k)
      if (k->second.lastUse < oldest->second.lastUse)
        oldest = k;
    keys_.erase(oldest);
  }
  return keys_[key];
}

bool CommandAuthenticator::checkAndRemember(const ndn::nfd::ParsedCommand& cmd, std::string& why)
{
  if (!cmd.isSigned) {
    why = "command is not signed" + (cmd.signatureError.empty() ? std::string() : " (" + cmd.signatureError + ")");
    return false;
  }
  uint64_t now = ndn::time::toUnixTimestampMs(ndn::time::system_clock::now());
  uint64_t ts = cmd.timestampMs;
  // Both are unsigned, so the smaller is taken from the larger; now - ts would wrap for a sender
  // whose clock is ahead of ours.
  uint64_t diff = ts > now ? ts - now : now - ts;
  if (diff > TIMESTAMP_GRACE_MS) {
    why = "timestamp off by " + std::to_string(diff) + " ms";
    return false;
  }
  KeyState& ks = recordOf(cmd.keyName);
  // A new record starts with lastUse 0, so without this stamp it would be the next one evicted.
  ks.lastUse = ++uses_;
  if (ts <= ks.lastTimestamp) {
    why = "timestamp not newer than the last accepted one of " + cmd.keyName.toUri();
    return false;
  }
  if (cmd.isV03) {
    if (cmd.signatureNonce.empty()) {
      why = "no SignatureNonce";
      return false;
    }
    if (ks.nonceSet.count(cmd.signatureNonce) > 0) {
      why = "SignatureNonce seen before";
      return false;
    }
    ks.recentNonces.push_back(cmd.signatureNonce);
    ks.nonceSet.insert(cmd.signatureNonce);
    // The deque holds arrival order and the set answers lookups, so both drop the same nonce: the
    // 1001st pushes out the first.
    if (ks.recentNonces.size() > NONCES_KEPT) {
      ks.nonceSet.erase(ks.recentNonces.front());
      ks.recentNonces.pop_front();
    }
  }
  ks.lastTimestamp = ts;
  return true;
}

} // namespace fwd
