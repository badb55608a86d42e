/*
 * A digest is opened by reset(), fed by update() and closed by finish(), with m_ok and m_final
 * recording how far it got. A failed step clears m_ok, and further updates are then skipped. The
 * failure surfaces at finish(), as false or an empty Buffer.
 */
#include "ndn/util/sha256.hpp"

#include <openssl/evp.h>

namespace ndn {
namespace util {

namespace {
// Fetched once: an implicit fetch on every digest would cost more than hashing a small packet.
const EVP_MD* sha256Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
EVP_MD_CTX* ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }
} // namespace

Buffer sha256(const uint8_t* data, size_t len) {
  Sha256 h;
  h.update(data, len);
  return h.finish();
}

Sha256::Sha256() : m_ctx(EVP_MD_CTX_new()) { reset(); }

Sha256::~Sha256() { EVP_MD_CTX_free(ctx(m_ctx)); }

void Sha256::reset() {
  const EVP_MD* md = sha256Md();
  m_ok = m_ctx != nullptr && md != nullptr && EVP_DigestInit_ex2(ctx(m_ctx), md, nullptr) == 1;
  m_final = false;
}

void Sha256::update(const uint8_t* data, size_t len) {
  if (m_final)
    reset();
  if (!ok() || len == 0)
    return;
  if (EVP_DigestUpdate(ctx(m_ctx), data, len) != 1)
    m_ok = false;
}

bool Sha256::finish(uint8_t out[SHA256_DIGEST_SIZE]) {
  // A call after finish() starts a new digest, so a second finish() in a row gives the digest of
  // no data, not the earlier result again.
  if (m_final)
    reset();
  unsigned int n = 0;
  m_final = true;
  if (!ok() || EVP_DigestFinal_ex(ctx(m_ctx), out, &n) != 1 || n != SHA256_DIGEST_SIZE) {
    m_ok = false;
    return false;
  }
  return true;
}

Buffer Sha256::finish() {
  Buffer out(SHA256_DIGEST_SIZE);
  if (!finish(out.data()))
    out.clear();
  return out;
}

} // namespace util
} // namespace ndn
