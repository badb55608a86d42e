#include "varnel/secure/payload_cipher.hpp"

#include "ndn/util/sha256.hpp"

#include <openssl/evp.h>

#include <memory>

namespace secure {
namespace {

constexpr size_t NONCE_SIZE = 12;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const EVP_CIPHER* gcm()
{
  // Fetched once: a lookup per segment would cost more than the sealing.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}

struct NameBytes {
  explicit NameBytes(const ndn::Name& name) : wire(name.wireEncode().wireBuffer())
  {
    ndn::Buffer d = ndn::util::sha256(wire);
    std::copy(d.begin(), d.begin() + NONCE_SIZE, nonce);
  }
  ndn::Buffer wire;
  uint8_t nonce[NONCE_SIZE];
};

bool start(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t* key, const NameBytes& n)
{
  int len = 0;
  return gcm() != nullptr && EVP_CipherInit_ex2(ctx, gcm(), key, n.nonce, encrypt ? 1 : 0, nullptr) == 1 &&
         EVP_CipherUpdate(ctx, nullptr, &len, n.wire.data(), int(n.wire.size())) == 1;
}

} // namespace

bool PayloadCipher::seal(const ndn::Name& name, const uint8_t* in, size_t size, ndn::Buffer& out) const
{
  NameBytes n(name);
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  out.resize(size + GCM_TAG_SIZE);
  int len = 0, fin = 0;
  bool ok = ctx && start(ctx.get(), true, m_key.data(), n) &&
            EVP_CipherUpdate(ctx.get(), out.data(), &len, in, int(size)) == 1 &&
            EVP_CipherFinal_ex(ctx.get(), out.data() + len, &fin) == 1 && size_t(len + fin) == size &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(GCM_TAG_SIZE), out.data() + size) == 1;
  if (!ok)
    out.clear();
  return ok;
}

bool PayloadCipher::open(const ndn::Name& name, const uint8_t* in, size_t size, ndn::Buffer& out) const
{
  if (in == nullptr || size < GCM_TAG_SIZE)
    return false;
  NameBytes n(name);
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  size_t body = size - GCM_TAG_SIZE;
  out.resize(body);
  uint8_t tag[GCM_TAG_SIZE];
  std::copy(in + body, in + size, tag);
  int len = 0, fin = 0;
  bool ok = ctx && start(ctx.get(), false, m_key.data(), n) &&
            EVP_CipherUpdate(ctx.get(), out.data(), &len, in, int(body)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(GCM_TAG_SIZE), tag) == 1 &&
            EVP_CipherFinal_ex(ctx.get(), out.data() + len, &fin) == 1 && size_t(len + fin) == body;
  if (!ok)
    out.clear();
  return ok;
}

} // namespace secure
