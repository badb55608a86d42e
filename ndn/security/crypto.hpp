// The OpenSSL primitives the key chain uses: SHA-256, EC P-256 keys in PEM files, ECDSA.
#pragma once
#include "ndn/block.hpp"

#include <openssl/types.h>

#include <memory>
#include <string>

namespace ndn {
namespace security {
namespace crypto {

constexpr size_t SHA256_SIZE = 32;

// Incremental SHA-256; finish() may be called once.
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  bool ok() const { return m_ctx != nullptr && m_ok; }
  void update(const uint8_t* data, size_t size);
  void update(const Buffer& b) { update(b.data(), b.size()); }
  // Writes 32 bytes; false if OpenSSL failed at any step.
  bool finish(uint8_t out[SHA256_SIZE]);
  Buffer finish();   // empty on failure

private:
  EVP_MD_CTX* m_ctx = nullptr;
  bool m_ok = true;
};

Buffer sha256(const uint8_t* data, size_t size);

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const;
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// A fresh EC P-256 key pair.
Status generateEcKey(PkeyPtr& out);
// PKCS#8 PEM of the private key, written to path with mode 0600 (through a temporary file in the
// same directory, so a reader never sees half a key). Existing files are replaced.
Status writePrivateKeyPem(EVP_PKEY* key, const std::string& path);
// Loads a PEM private key; it must be an EC P-256 key.
Status readPrivateKeyPem(const std::string& path, PkeyPtr& out);
// DER SubjectPublicKeyInfo of the key.
Status publicKeyDer(EVP_PKEY* key, Buffer& out);
Status publicKeyFromDer(const uint8_t* der, size_t size, PkeyPtr& out);

// ECDSA with SHA-256 over the message; the signature is the DER Ecdsa-Sig-Value.
Status ecdsaSign(EVP_PKEY* key, const uint8_t* msg, size_t size, Buffer& sig);
bool ecdsaVerify(EVP_PKEY* key, const uint8_t* msg, size_t size, const uint8_t* sig, size_t sigSize);

// Cryptographically random bytes.
Status randomBytes(uint8_t* out, size_t size);

} // namespace crypto
} // namespace security
} // namespace ndn
