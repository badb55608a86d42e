// KeyChain: signs and verifies Data and signed Interests.
// With no default key the signature is DigestSha256, as ndn-cxx does with an empty key chain.
// A default key made by the key tool (an EC P-256 key in ~/.ndn/ndnsocks-key.pem, with its key
// name beside it) signs with SignatureSha256WithEcdsa and a KeyLocator naming the key.
#pragma once
#include "ndn/data.hpp"
#include "ndn/interest.hpp"
#include "ndn/security/signing-info.hpp"

#include <memory>

namespace ndn {
namespace security {

class KeyChain {
public:
  KeyChain();                        // loads the user's default key, if any
  ~KeyChain();
  KeyChain(const KeyChain&) = delete;
  KeyChain& operator=(const KeyChain&) = delete;

  // A key chain that uses the given PEM private key file and key name (for tests and tools).
  static Status fromKeyFile(const std::string& pemPath, const Name& keyName, std::unique_ptr<KeyChain>& out);
  // Creates an EC P-256 key, writes it to pemPath (mode 0600) and the key name beside it.
  static Status generateKeyFile(const std::string& pemPath, const Name& keyName);
  static std::string defaultKeyPath();   // $HOME/.ndn/ndnsocks-key.pem

  const SigningInfo& getDefaultSigningInfo() const { return m_default; }
  bool hasDefaultKey() const;
  const Name& getDefaultKeyName() const;

  // Signs the Data (sets SignatureInfo and SignatureValue). The ndn-cxx name is kept; it
  // cannot fail for DigestSha256, and reports an OpenSSL failure for ECDSA.
  Status sign(Data& data, const SigningInfo& info = SigningInfo());
  // Signs an Interest in the v0.3 form (SignatureNonce, SignatureTime strictly increasing).
  Status sign(Interest& interest, const SigningInfo& info = SigningInfo());

  // Verification: DigestSha256 by recomputing; ECDSA against this key chain's public key.
  static bool verifyDigestSha256(const Data& data);
  bool verify(const Data& data) const;

private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  SigningInfo m_default;
};

} // namespace security

using security::KeyChain;
using security::SigningInfo;

} // namespace ndn
