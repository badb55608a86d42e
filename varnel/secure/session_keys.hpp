// SessionKeys: what one keyed connection derives from its rendezvous.
//
// Each end makes an ephemeral X25519 key pair (EphemeralShare) for one connection; the shared
// secret and the transcript hash (transcript()) give, through HKDF-SHA256, a MAC key and a cipher
// key per direction, and a short key id per direction that names the MAC key in KeyLocator
// (a KeyDigest). Client to server is "up", server to client "down".
//
// The transcript binds everything the two ends agreed on: the client's hello as sent, the
// client prefix, the connection prefix and the server's accept without its signature. The
// server signs it; both feed its hash to HKDF.
//
// EphemeralShare owns its OpenSSL key; it is moved, not copied. DirectionKeys is plain data.
// Any thread; one object is not for concurrent use while it changes.
#pragma once
#include "ndn/block.hpp"
#include "ndn/status.hpp"

#include <openssl/types.h>

#include <array>
#include <memory>
#include <string>

namespace secure {

constexpr size_t KEY_SIZE = 32;
constexpr size_t KEY_ID_SIZE = 8;

struct DirectionKeys {
  std::array<uint8_t, KEY_SIZE> mac{};
  std::array<uint8_t, KEY_SIZE> cipher{};
  std::array<uint8_t, KEY_ID_SIZE> id{};
};

struct SessionKeys {
  DirectionKeys up;     // client to server
  DirectionKeys down;   // server to client
};

class EphemeralShare {
public:
  EphemeralShare();
  ~EphemeralShare();
  EphemeralShare(EphemeralShare&&) noexcept;
  EphemeralShare& operator=(EphemeralShare&&) noexcept;

  // A fresh key pair.
  static ndn::Status make(EphemeralShare& out);
  // The 32-byte public value to send.
  const ndn::Buffer& publicValue() const { return m_public; }
  // The X25519 secret with the peer's public value (refused: a low-order point, all zeros).
  ndn::Status agree(const ndn::Buffer& peerPublic, ndn::Buffer& secret) const;

private:
  EVP_PKEY* m_key = nullptr;
  ndn::Buffer m_public;
};

// SHA-256 of the transcript.
ndn::Buffer transcript(const ndn::Buffer& helloWire, const std::string& clientPrefix, const std::string& connPrefix,
                       const ndn::Buffer& acceptSignedPortion);

// HKDF-SHA256 (salt: the transcript hash) of the secret into both directions' keys.
ndn::Status deriveKeys(const ndn::Buffer& secret, const ndn::Buffer& transcriptHash, SessionKeys& out);

// Lower-case hex of bytes (fingerprints in trace lines).
std::string hex(const uint8_t* data, size_t size);
inline std::string hex(const ndn::Buffer& b) { return hex(b.data(), b.size()); }
// Parses hex text; false unless it is whole and even.
bool unhex(const std::string& text, ndn::Buffer& out);

} // namespace secure
