/*
 * Encrypts and authenticates segment content, taking both nonce and additional data from the
 * encoded name. seal, sealParts and open work out where ciphertext and tag lie, run picks a cipher
 * context, and crypt makes the pass over the bytes. A context for each direction of use is kept
 * under a mutex; a caller that finds the mutex taken builds its own instead of waiting.
 */
#include "varnel/secure/payload_cipher.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace secure {
namespace {

constexpr size_t NONCE_SIZE = 12;

const EVP_CIPHER* gcm()
{
  // Fetched once: a lookup per segment would cost more than the sealing.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}

// A context with the key set, ready for an IV.
EVP_CIPHER_CTX* keyed(bool encrypt, const uint8_t* key)
{
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // A failed fetch or key setup ends in null, like a failed allocation, so callers have one thing
  // to check.
  if (ctx != nullptr && (gcm() == nullptr || EVP_CipherInit_ex2(ctx, gcm(), key, nullptr, encrypt ? 1 : 0, nullptr) != 1)) {
    EVP_CIPHER_CTX_free(ctx);
    ctx = nullptr;
  }
  return ctx;
}

bool crypt(EVP_CIPHER_CTX* ctx, bool encrypt, ndn::ByteRange name, std::initializer_list<ndn::ByteRange> in,
           uint8_t* out, uint8_t* tag)
{
  // The name's encoding is the additional data; its hash gives the nonce.
  uint8_t digest[SHA256_DIGEST_LENGTH];
  static_assert(sizeof digest >= NONCE_SIZE, "the nonce comes from the name's hash");
  int len = 0, fin = 0;
  // Null cipher and key keep those already in ctx and only restart it with a new IV, the first 12
  // bytes of digest. The null output in the update marks the name as additional data.
  if (SHA256(name.data, name.size, digest) == nullptr || EVP_CipherInit_ex2(ctx, nullptr, nullptr, digest, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CipherUpdate(ctx, nullptr, &len, name.data, int(name.size)) != 1)
    return false;
  size_t done = 0;
  for (const ndn::ByteRange& r : in) {
    if (r.size == 0)
      continue;
    // GCM gives as many bytes as it takes, so parts of 10 and 6 bytes land at out and out + 10.
    if (EVP_CipherUpdate(ctx, out + done, &len, r.data, int(r.size)) != 1 || size_t(len) != r.size)
      return false;
    done += r.size;
  }
  // When opening, the expected tag must be set before the final call, which does the comparison.
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(GCM_TAG_SIZE), tag) != 1)
    return false;
  if (EVP_CipherFinal_ex(ctx, out + done, &fin) != 1 || fin != 0)
    return false;
  // When sealing, the tag exists only after the final call.
  return !encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(GCM_TAG_SIZE), tag) == 1;
}

ndn::ByteRange rangeOf(const ndn::Block& b) { return ndn::ByteRange{b.wire(), b.size()}; }

} // namespace

PayloadCipher::~PayloadCipher()
{
  EVP_CIPHER_CTX_free(m_seal);
  EVP_CIPHER_CTX_free(m_open);
}

bool PayloadCipher::run(bool encrypt, ndn::ByteRange name, std::initializer_list<ndn::ByteRange> in, uint8_t* out,
                        uint8_t* tag) const
{
  std::unique_lock<std::mutex> lk(m_lock, std::try_to_lock);
  if (lk.owns_lock()) {
    // A reference, so a context made here stays in the member for later calls.
    EVP_CIPHER_CTX*& ctx = encrypt ? m_seal : m_open;
    if (ctx == nullptr)
      ctx = keyed(encrypt, m_key.data());
    return ctx != nullptr && crypt(ctx, encrypt, name, in, out, tag);
  }
  EVP_CIPHER_CTX* own = keyed(encrypt, m_key.data());
  bool ok = own != nullptr && crypt(own, encrypt, name, in, out, tag);
  EVP_CIPHER_CTX_free(own);
  return ok;
}

bool PayloadCipher::seal(const ndn::Name& name, const uint8_t* in, size_t size, ndn::Buffer& out) const
{
  out.resize(size + GCM_TAG_SIZE);
  // Held in a local because rangeOf only points into it.
  ndn::Block wire = name.wireEncode();
  bool ok = run(true, rangeOf(wire), {{in, size}}, out.data(), out.data() + size);
  if (!ok)
    out.clear();
  return ok;
}

bool PayloadCipher::sealParts(ndn::ByteRange nameWire, std::initializer_list<ndn::ByteRange> parts, uint8_t* out) const
{
  size_t size = 0;
  for (const ndn::ByteRange& r : parts)
    size += r.size;
  // The tag goes right behind the ciphertext: parts of 100 and 20 bytes put it at out + 120.
  return run(true, nameWire, parts, out, out + size);
}

bool PayloadCipher::open(const ndn::Name& name, const uint8_t* in, size_t size, ndn::Buffer& out) const
{
  ndn::Block wire = name.wireEncode();
  return open(rangeOf(wire), in, size, out);
}

bool PayloadCipher::open(ndn::ByteRange nameWire, const uint8_t* in, size_t size, ndn::Buffer& out) const
{
  // Exactly 16 bytes is valid: an empty content, of which only the tag is checked.
  if (in == nullptr || size < GCM_TAG_SIZE)
    return false;
  size_t body = size - GCM_TAG_SIZE;
  out.resize(body);
  uint8_t tag[GCM_TAG_SIZE];
  std::copy(in + body, in + size, tag);
  bool ok = run(false, nameWire, {{in, body}}, out.data(), tag);
  // crypt writes plain text before the tag is checked, so a failure must discard it.
  if (!ok)
    out.clear();
  return ok;
}

} // namespace secure
