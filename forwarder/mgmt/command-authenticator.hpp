// CommandAuthenticator: the checks NFD's default local configuration makes on a signed command
// before it is accepted: a well-formed signature part of either format (the signature itself is
// not verified, except DigestSha256, which needs no key), a timestamp within two minutes of our
// clock and newer than the last one accepted for the same key, and (v0.3) a SignatureNonce not
// among the last 1000 seen for that key. As NFD, it keeps such records for at most 1000 keys: a
// new key beyond them pushes out the one used least recently (programs that sign with a key of
// their own per connection would grow the table without end otherwise). Owned by the
// dispatcher; event-loop thread only.
//
// The records are flat and, for the usual key names and nonces, hold them inline: every
// connection of the tunnel signs with a key of its own, so a record is made in the middle of
// every load. A map of names with a deque and a set of buffers per key left a dozen small blocks
// per connection spread through the heap, and strings of their own still one or two, each
// keeping a page from going back to the system after the load (11 MB after a few hundred
// connections). The records sit in one block reserved on the first command.
#pragma once
#include "ndn/interest.hpp"
#include "ndn/mgmt/command-interest.hpp"

#include <array>
#include <string>
#include <string_view>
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
  static constexpr size_t KEY_INLINE = 96;
  static constexpr size_t FEW_NONCES = 4;
  struct KeyState {
    // the key name's table key (name-key.hpp): inline when it fits, else in keyLong
    std::array<char, KEY_INLINE> keyInline{};
    size_t keyLen = 0;
    std::string keyLong;
    uint64_t lastTimestamp = 0;
    uint64_t lastUse = 0;
    // The last nonces seen: the first few in place (a short string holds 8 bytes in itself),
    // then all of them in a ring on the heap once a key signs more
    std::array<std::string, FEW_NONCES> fewNonces;
    size_t fewCount = 0;
    std::vector<std::string> manyNonces;
    size_t oldestNonce = 0;  // where the next one goes once the ring is full

    std::string_view key() const
    {
      return keyLen <= KEY_INLINE ? std::string_view(keyInline.data(), keyLen) : std::string_view(keyLong);
    }
    void setKey(const std::string& k);
    bool seen(const std::string& nonce) const;
    void remember(std::string nonce);
  };
  std::vector<KeyState> keys_;
  uint64_t uses_ = 0;
};

} // namespace fwd
