// KeyChain: signs and verifies Data and signed Interests.
// With no default key the signature is DigestSha256, as ndn-cxx does with an empty key chain.
// A default key made by the key tool (an EC P-256 key in ~/.ndn/ndnsocks-key.pem, with its key
// name in ~/.ndn/ndnsocks-key.name) signs with SignatureSha256WithEcdsa and a KeyLocator naming
// the key.
//
// Signing may be called from several threads at once; SignatureTime values are unique and
// strictly increasing across every KeyChain of the process.
#pragma once
#include "ndn/data.hpp"
#include "ndn/interest.hpp"
#include "ndn/security/signing-info.hpp"

#include <memory>
#include <optional>

namespace ndn {
namespace security {

// The name ndn-cxx gives the DigestSha256 "key" (all such signers share it).
const Name& digestSha256KeyName();   // /localhost/identity/digest-sha256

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
  // Where the key name of a key file is kept: the same path with ".name" instead of ".pem".
  static std::string keyNamePath(const std::string& pemPath);
  // Reads the key name kept beside a key file.
  static Status readKeyName(const std::string& pemPath, Name& out);

  const SigningInfo& getDefaultSigningInfo() const { return m_default; }
  bool hasDefaultKey() const;
  const Name& getDefaultKeyName() const;   // empty Name when there is no key

  // Signs the Data (sets SignatureInfo and SignatureValue). The ndn-cxx name is kept; it
  // cannot fail for DigestSha256, and reports an OpenSSL failure for ECDSA.
  Status sign(Data& data, const SigningInfo& info = SigningInfo());
  // Signs an Interest in the v0.3 form (SignatureNonce, SignatureTime strictly increasing).
  Status sign(Interest& interest, const SigningInfo& info = SigningInfo());
  // Same, with a SignatureTime of at least minTimeMs.
  Status sign(Interest& interest, const SigningInfo& info, uint64_t minTimeMs);

  // Verification: DigestSha256 by recomputing; ECDSA against this key chain's public key (and
  // the KeyLocator must name it). Both work on the packet's encoded bytes.
  static bool verifyDigestSha256(const Data& data);
  bool verify(const Data& data) const;
  // A v0.3 signed Interest: the parameters digest must match too.
  static bool verifyDigestSha256(const Interest& interest);
  bool verify(const Interest& interest) const;

  // DER SubjectPublicKeyInfo of the default key (empty without one).
  Buffer getPublicKey() const;

  // A signer of its own for one user (a socket's prefix registrations): an EC key made now, in
  // memory only, named /localhost/ndnsocks/signer/<random>, which every KeyChain of the process
  // signs with when given that SigningInfo. The forwarder orders signed commands by timestamp
  // per key: processes that all signed with one key would refuse each other's commands.
  static Status makeEphemeralSigner(SigningInfo& out);
  // The key of such a signer is dropped; later signing with it fails.
  static void forgetEphemeralSigner(const SigningInfo& signer);

  // For byte-exact tests only: every later signed Interest of this key chain carries this
  // SignatureNonce and SignatureTime instead of random bytes and the clock.
  void setFixedSignatureFieldsForTesting(std::optional<Buffer> nonce, std::optional<uint64_t> timeMs);

private:
  struct Impl;
  explicit KeyChain(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
  SigningInfo m_default;
};

// The next SignatureTime of this process: max(now, last + 1, minTimeMs).
uint64_t nextSignatureTime(uint64_t minTimeMs = 0);

} // namespace security

namespace security {
namespace v2 {
using KeyChain = security::KeyChain;
} // namespace v2
} // namespace security

using security::KeyChain;
using security::SigningInfo;

} // namespace ndn
