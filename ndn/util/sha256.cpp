#include "ndn/util/sha256.hpp"

#include <openssl/evp.h>

namespace ndn {
namespace util {

Buffer sha256(const uint8_t* data, size_t len) {
  Buffer out(SHA256_DIGEST_SIZE);
  unsigned int outLen = 0;
  static const uint8_t empty = 0;
  EVP_Digest(len ? data : &empty, len, out.data(), &outLen, EVP_sha256(), nullptr);
  return out;
}

Sha256::Sha256() : m_ctx(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_ctx), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx)); }

void Sha256::update(const uint8_t* data, size_t len) {
  if (m_final) reset();
  if (len) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_ctx), data, len);
}

Buffer Sha256::finalize() {
  Buffer out(SHA256_DIGEST_SIZE);
  unsigned int outLen = 0;
  if (m_final) reset();
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_ctx), out.data(), &outLen);
  m_final = true;
  return out;
}

void Sha256::reset() {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_ctx), EVP_sha256(), nullptr);
  m_final = false;
}

} // namespace util
} // namespace ndn
