#include "forwarder/mgmt/command-authenticator.hpp"

#include "forwarder/table/name-key.hpp"

#include "ndn/time.hpp"

#include <algorithm>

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

void CommandAuthenticator::KeyState::setKey(const std::string& k)
{
  keyLen = k.size();
  if (keyLen <= KEY_INLINE)
    std::copy(k.begin(), k.end(), keyInline.begin());
  else
    keyLong = k;
}

bool CommandAuthenticator::KeyState::seen(const std::string& nonce) const
{
  return std::find(fewNonces.begin(), fewNonces.begin() + static_cast<ptrdiff_t>(fewCount), nonce) !=
             fewNonces.begin() + static_cast<ptrdiff_t>(fewCount) ||
         std::find(manyNonces.begin(), manyNonces.end(), nonce) != manyNonces.end();
}

void CommandAuthenticator::KeyState::remember(std::string nonce)
{
  if (manyNonces.empty() && fewCount < FEW_NONCES) {
    fewNonces[fewCount++] = std::move(nonce);
    return;
  }
  if (manyNonces.empty()) {
    for (size_t i = 0; i < fewCount; ++i)
      manyNonces.push_back(std::move(fewNonces[i]));
    fewCount = 0;
  }
  if (manyNonces.size() < NONCES_KEPT) {
    manyNonces.push_back(std::move(nonce));
  } else {
    manyNonces[oldestNonce] = std::move(nonce);
    oldestNonce = (oldestNonce + 1) % NONCES_KEPT;
  }
}

CommandAuthenticator::KeyState& CommandAuthenticator::recordOf(const ndn::Name& keyName)
{
  std::string key = makeKey(keyName);
  KeyState* oldest = nullptr;
  for (auto& k : keys_) {
    if (k.key() == key)
      return k;
    if (oldest == nullptr || k.lastUse < oldest->lastUse)
      oldest = &k;
  }
  if (keys_.size() >= MAX_KEYS) {
    // the least recently used record makes room, in place
    *oldest = KeyState();
    oldest->setKey(key);
    return *oldest;
  }
  if (keys_.empty())
    keys_.reserve(MAX_KEYS);  // one block, taken before any load
  keys_.emplace_back();
  keys_.back().setKey(key);
  return keys_.back();
}

bool CommandAuthenticator::checkAndRemember(const ndn::nfd::ParsedCommand& cmd, std::string& why)
{
  if (!cmd.isSigned) {
    why = "command is not signed" + (cmd.signatureError.empty() ? std::string() : " (" + cmd.signatureError + ")");
    return false;
  }
  uint64_t now = ndn::time::toUnixTimestampMs(ndn::time::system_clock::now());
  uint64_t ts = cmd.timestampMs;
  uint64_t diff = ts > now ? ts - now : now - ts;
  if (diff > TIMESTAMP_GRACE_MS) {
    why = "timestamp off by " + std::to_string(diff) + " ms";
    return false;
  }
  KeyState& ks = recordOf(cmd.keyName);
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
    std::string nonce(reinterpret_cast<const char*>(cmd.signatureNonce.data()), cmd.signatureNonce.size());
    if (ks.seen(nonce)) {
      why = "SignatureNonce seen before";
      return false;
    }
    ks.remember(std::move(nonce));
  }
  ks.lastTimestamp = ts;
  return true;
}

} // namespace fwd
