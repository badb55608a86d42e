// The OpenSSL primitives the key chain uses: EC P-256 keys in PEM files, ECDSA (SHA-256 is util's).
#pragma once
#include "ndn/block.hpp"
#include "ndn/util/sha256.hpp"

#include <openssl/types.h>

#include <memory>
#include <string>

namespace ndn {
namespace security {
namespace crypto {

constexpr size_t SHA256_SIZE = util::SHA256_DIGEST_SIZE;
using util::Sha256;
using util::sha256;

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
