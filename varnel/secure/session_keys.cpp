/*
 * Turns one X25519 exchange into two sets of keys through OpenSSL. make fills an EphemeralShare,
 * agree combines it with the peer's public value, transcript hashes what the two ends exchanged,
 * and deriveKeys spreads the secret over both directions with that hash as the HKDF salt. Both
 * ends must feed in identical bytes: a difference raises no error here, it just gives keys that do
 * not match.
 */
#include "varnel/secure/session_keys.hpp"

#include "ndn/util/sha256.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>

namespace secure {
namespace {

using ndn::Status;

Status fail(const std::string& what) { return Status::error(Status::Code::IoError, "OpenSSL: " + what); }

// The length goes in big-endian, so both ends hash the same bytes on any machine: a text of 258
// bytes is preceded by 00 00 01 02.
void appendText(ndn::util::Sha256& h, const std::string& s)
{
  // Length first, so that no two different pairs of texts hash alike.
  uint8_t len[4] = {uint8_t(s.size() >> 24), uint8_t(s.size() >> 16), uint8_t(s.size() >> 8), uint8_t(s.size())};
  h.update(len, sizeof len);
  h.update(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Fills exactly size bytes at out. The info label separates outputs drawn from the same secret and
// salt.
Status hkdf(const ndn::Buffer& secret, const ndn::Buffer& salt, const char* info, uint8_t* out, size_t size)
{
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr)
    return fail("no HKDF");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can go before the null check
  // and neither path leaks it.
  EVP_KDF_free(kdf);
  if (ctx == nullptr)
    return fail("HKDF context");
  char digest[] = "SHA256";
  // These entries only point at the caller's buffers, which must stay alive until the derive call
  // returns. Size 0 makes OpenSSL measure the digest name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info), std::strlen(info)),
      OSSL_PARAM_construct_end()};
  int ok = EVP_KDF_derive(ctx, out, size, params);
  EVP_KDF_CTX_free(ctx);
  return ok == 1 ? Status::OK() : fail("HKDF derive");
}

// The three runs differ only in their label, such as "ndnsocks up mac", so both ends must use the
// same texts. The first failure ends the chain and can leave k partly written: use it only on an
// OK status.
Status deriveDirection(const ndn::Buffer& secret, const ndn::Buffer& salt, const std::string& dir, DirectionKeys& k)
{
  Status st = hkdf(secret, salt, ("ndnsocks " + dir + " mac").c_str(), k.mac.data(), k.mac.size());
  if (st.ok())
    st = hkdf(secret, salt, ("ndnsocks " + dir + " cipher").c_str(), k.cipher.data(), k.cipher.size());
  if (st.ok())
    st = hkdf(secret, salt, ("ndnsocks " + dir + " key id").c_str(), k.id.data(), k.id.size());
  return st;
}

} // namespace

EphemeralShare::EphemeralShare() = default;
EphemeralShare::~EphemeralShare() { EVP_PKEY_free(m_key); }
EphemeralShare::EphemeralShare(EphemeralShare&& o) noexcept : m_key(o.m_key), m_public(std::move(o.m_public))
{
  // Two owners of one key would both free it.
  o.m_key = nullptr;
}
EphemeralShare& EphemeralShare::operator=(EphemeralShare&& o) noexcept
{
  // Without this test a self-move would free the key and then lose the pointer.
  if (this != &o) {
    EVP_PKEY_free(m_key);
    m_key = o.m_key;
    o.m_key = nullptr;
    m_public = std::move(o.m_public);
  }
  return *this;
}

Status EphemeralShare::make(EphemeralShare& out)
{
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (key == nullptr)
    return fail("X25519 key generation");
  ndn::Buffer pub(32);
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1 || len != pub.size()) {
    EVP_PKEY_free(key);
    return fail("X25519 public value");
  }
  // Reached only once both OpenSSL steps worked, so a failed make leaves out as it was. Making a
  // share again discards its earlier key.
  EVP_PKEY_free(out.m_key);
  out.m_key = key;
  out.m_public = std::move(pub);
  return Status::OK();
}

Status EphemeralShare::agree(const ndn::Buffer& peerPublic, ndn::Buffer& secret) const
{
  if (m_key == nullptr)
    return fail("no key pair");
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size());
  if (peer == nullptr)
    return Status::error(Status::Code::Malformed, "the peer's share is not an X25519 public value");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_key, nullptr);
  size_t len = 0;
  // The derive call with a null buffer only asks for the length. The chain stops at the first
  // failure, so a null ctx is never used.
  bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, nullptr, &len) == 1;
  if (ok) {
    secret.resize(len);
    ok = EVP_PKEY_derive(ctx, secret.data(), &len) == 1;
    // The second call sets len to what it really wrote, so the size is adjusted again.
    secret.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  if (!ok)
    return Status::error(Status::Code::Malformed, "no shared secret with the peer's share");
  // A low-order point gives all zeros: such a "secret" is known to everyone.
  uint8_t acc = 0;
  for (uint8_t b : secret)
    acc |= b;
  if (acc == 0 || secret.size() != 32)
    return Status::error(Status::Code::Malformed, "the peer's share gives no secret");
  return Status::OK();
}

// Field order and the fixed label are part of what both ends must share. The buffers become
// strings by iterator range, which keeps zero bytes inside them.
ndn::Buffer transcript(const ndn::Buffer& helloWire, const std::string& clientPrefix, const std::string& connPrefix,
                       const ndn::Buffer& acceptSignedPortion)
{
  ndn::util::Sha256 h;
  appendText(h, "ndnsocks keyed rendezvous 1");
  appendText(h, std::string(helloWire.begin(), helloWire.end()));
  appendText(h, clientPrefix);
  appendText(h, connPrefix);
  appendText(h, std::string(acceptSignedPortion.begin(), acceptSignedPortion.end()));
  ndn::Buffer out(ndn::util::SHA256_DIGEST_SIZE);
  h.finish(out.data());
  return out;
}

Status deriveKeys(const ndn::Buffer& secret, const ndn::Buffer& transcriptHash, SessionKeys& out)
{
  Status st = deriveDirection(secret, transcriptHash, "up", out.up);
  if (st.ok())
    st = deriveDirection(secret, transcriptHash, "down", out.down);
  return st;
}

std::string hex(const uint8_t* data, size_t size)
{
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}

// Takes either letter case, high digit first: "3F" gives 3 << 4 | 15 = 63. Empty text gives an
// empty buffer and true; on false, out is unchanged.
bool unhex(const std::string& text, ndn::Buffer& out)
{
  if (text.size() % 2 != 0)
    return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  ndn::Buffer b;
  b.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = val(text[i]), lo = val(text[i + 1]);
    if (hi < 0 || lo < 0)
      return false;
    b.push_back(uint8_t(hi << 4 | lo));
  }
  out = std::move(b);
  return true;
}

} // namespace secure
