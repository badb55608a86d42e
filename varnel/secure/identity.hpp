// Identity: an EC P-256 key pair with its key name, that signs rendezvous messages.
//
// Loaded from a key file made by ndn-keytool (a PEM private key with its key name kept beside
// it, see ndn::KeyChain), or made in memory for one process. PeerKey is the public half as a peer
// shows it (DER SubjectPublicKeyInfo), which verifies.
//
// Immutable after construction; shared between threads by shared_ptr.
#pragma once
#include "ndn/name.hpp"
#include "ndn/security/crypto.hpp"
#include "ndn/status.hpp"

#include <memory>
#include <string>

namespace secure {

class Identity {
public:
  // The key file and the key name beside it.
  static ndn::Status load(const std::string& pemPath, std::shared_ptr<const Identity>& out);
  // The user's default key (ndn::KeyChain::defaultKeyPath()); NotFound-like error when none.
  static ndn::Status loadDefault(std::shared_ptr<const Identity>& out);
  // A key made now, named keyName, kept in memory only.
  static ndn::Status ephemeral(const ndn::Name& keyName, std::shared_ptr<const Identity>& out);

  const ndn::Name& keyName() const { return m_name; }
  const ndn::Buffer& spki() const { return m_spki; }
  bool isEphemeral() const { return m_ephemeral; }
  ndn::Status sign(const ndn::Buffer& message, ndn::Buffer& signature) const;

private:
  ndn::security::crypto::PkeyPtr m_key;
  ndn::Name m_name;
  ndn::Buffer m_spki;
  bool m_ephemeral = false;
};

// ECDSA P-256 verification of message against a DER SubjectPublicKeyInfo.
bool verifyWithSpki(const ndn::Buffer& spki, const ndn::Buffer& message, const ndn::Buffer& signature);

// SHA-256 of the DER key, in hex: how a key is shown to people.
std::string fingerprint(const ndn::Buffer& spki);

} // namespace secure
