/*
 * Seals and opens segment content with AES-256-GCM, binding it to the segment's name. Both public
 * calls go through run, which picks a keyed context and passes it to crypt for the nonce,
 * additional data, content and tag. One context for each direction is cached under a lock that is
 * only tried, never waited for.
 */
#include "varnel/secure/payload_cipher.hpp"

#include "ndn/util/sha256.hpp"

#include <openssl/evp.h>

namespace secure {
namespace {

constexpr size_t NONCE_SIZE = 12;

const EVP_CIPHER* gcm()
{
  // Fetched once: a lookup per segment would cost more than the sealing.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  // A failed fetch stays null for the life of the process, and keyed then returns null each time.
  return c;
}

// A context with the key set, ready for an IV.
EVP_CIPHER_CTX* keyed(bool encrypt, const uint8_t* key)
{
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx != nullptr && (gcm() == nullptr || EVP_CipherInit_ex2(ctx, gcm(), key, nullptr, encrypt ? 1 : 0, nullptr) != 1)) {
    EVP_CIPHER_CTX_free(ctx);
    ctx = nullptr;
  }
  return ctx;
}

bool crypt(EVP_CIPHER_CTX* ctx, bool encrypt, const ndn::Name& name, const uint8_t* in, size_t size, uint8_t* out,
           uint8_t* tag)
{
  // The name's encoding is the additional data; its hash gives the nonce.
  ndn::Buffer wire = name.wireEncode().wireBuffer();
  ndn::Buffer digest = ndn::util::sha256(wire);
  if (digest.size() < NONCE_SIZE)
    return false;
  int len = 0, fin = 0;
  // Null cipher and key keep the key schedule and set only the new nonce, which makes a cached
  // context reusable. The update with null output feeds the name as additional data.
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, digest.data(), encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CipherUpdate(ctx, nullptr, &len, wire.data(), int(wire.size())) != 1)
    return false;
  if (size > 0 && EVP_CipherUpdate(ctx, out, &len, in, int(size)) != 1)
    return false;
  // The expected tag must be in place before the final call, which does the comparison.
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(GCM_TAG_SIZE), tag) != 1)
    return false;
  // With empty content len still holds the size of the additional data, say 40, so it must not be
  // counted as output.
  if (EVP_CipherFinal_ex(ctx, out + (size > 0 ? len : 0), &fin) != 1 || size_t((size > 0 ? len : 0) + fin) != size)
    return false;
  return !encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(GCM_TAG_SIZE), tag) == 1;
}

} // namespace

PayloadCipher::~PayloadCipher()
{
  EVP_CIPHER_CTX_free(m_seal);
  EVP_CIPHER_CTX_free(m_open);
}

bool PayloadCipher::run(bool encrypt, const ndn::Name& name, const uint8_t* in, size_t size, uint8_t* out,
                        uint8_t* tag) const
{
  std::unique_lock<std::mutex> lk(m_lock, std::try_to_lock);
  if (lk.owns_lock()) {
    // A reference, so the context made on first use is stored in the member.
    EVP_CIPHER_CTX*& ctx = encrypt ? m_seal : m_open;
    if (ctx == nullptr)
      ctx = keyed(encrypt, m_key.data());
    return ctx != nullptr && crypt(ctx, encrypt, name, in, size, out, tag);
  }
  EVP_CIPHER_CTX* own = keyed(encrypt, m_key.data());
  bool ok = own != nullptr && crypt(own, encrypt, name, in, size, out, tag);
  EVP_CIPHER_CTX_free(own);
  return ok;
}

bool PayloadCipher::seal(const ndn::Name& name, const uint8_t* in, size_t size, ndn::Buffer& out) const
{
  // 100 bytes of content make 116, with the tag written at offset 100.
  out.resize(size + GCM_TAG_SIZE);
  bool ok = run(true, name, in, size, out.data(), out.data() + size);
  if (!ok)
    out.clear();
  return ok;
}

bool PayloadCipher::open(const ndn::Name& name, const uint8_t* in, size_t size, ndn::Buffer& out) const
{
  if (in == nullptr || size < GCM_TAG_SIZE)
    return false;
  size_t body = size - GCM_TAG_SIZE;
  out.resize(body);
  uint8_t tag[GCM_TAG_SIZE];
  std::copy(in + body, in + size, tag);
  // Plaintext reaches out before the tag has been checked, so out must be cleared on failure.
  bool ok = run(false, name, in, body, out.data(), tag);
  if (!ok)
    out.clear();
  return ok;
}

} // namespace secure
