/*
 * Signs and verifies Data and Interests with HMAC-SHA256 under one direction's key. Signing first
 * puts the key's id into the signature info, then computes the MAC over the signed portion, which
 * includes that info. Verifying splits the wire, lets checkInfo match type and key id, and
 * compares the received MAC with a recomputed one. Both go through mac, which fails when the
 * constructor could not set up m_template.
 */
#include "varnel/secure/segment_auth.hpp"

#include "ndn/security/wire-parts.hpp"
#include "ndn/tlv.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace secure {
namespace {

namespace wire = ndn::security::wire;
constexpr size_t MAC_SIZE = 32;

ndn::SignatureInfo infoFor(const ndn::Buffer& keyId)
{
  ndn::SignatureInfo info(SIGNATURE_HMAC_SHA256);
  info.setKeyDigest(keyId);
  return info;
}

} // namespace

SegmentAuth::SegmentAuth(const DirectionKeys& keys) : m_keyId(keys.id.begin(), keys.id.end())
{
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr)
    return;
  m_template = EVP_MAC_CTX_new(mac);
  // The context holds its own reference to the algorithm, so this one can be released.
  EVP_MAC_free(mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  // The key is set once here, and later MACs start from this state. Freeing the context on failure
  // keeps the rule that a non-null m_template is keyed and ready.
  if (m_template != nullptr && EVP_MAC_init(m_template, keys.mac.data(), keys.mac.size(), params) != 1) {
    EVP_MAC_CTX_free(m_template);
    m_template = nullptr;
  }
  if (m_template != nullptr)
    m_work = EVP_MAC_CTX_dup(m_template);
}

SegmentAuth::PortionSigner::PortionSigner(const SegmentAuth& auth, std::shared_ptr<const void> owner)
  : m_owner(std::move(owner)), m_auth(auth), m_info(infoFor(auth.m_keyId).wireEncode(ndn::tlv::SignatureInfo))
{
}

SegmentAuth::~SegmentAuth()
{
  EVP_MAC_CTX_free(m_work);
  EVP_MAC_CTX_free(m_template);
}

bool SegmentAuth::mac(const uint8_t* data, size_t size, uint8_t out[MAC_SIZE]) const
{
  if (m_template == nullptr)
    return false;
  // Tries the lock without waiting: one thread reuses m_work, and others pay for a copy rather
  // than queue.
  std::unique_lock<std::mutex> lk(m_workLock, std::try_to_lock);
  if (lk.owns_lock() && m_work != nullptr) {
    // A null key starts the same keyed HMAC again.
    size_t len = 0;
    return EVP_MAC_init(m_work, nullptr, 0, nullptr) == 1 && EVP_MAC_update(m_work, data, size) == 1 &&
           EVP_MAC_final(m_work, out, &len, MAC_SIZE) == 1 && len == MAC_SIZE;
  }
  // Another thread has the working context: a copy of the template of its own.
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(m_template);
  size_t len = 0;
  // The copy is already keyed and started, so it needs no init call.
  bool ok = ctx != nullptr && EVP_MAC_update(ctx, data, size) == 1 && EVP_MAC_final(ctx, out, &len, MAC_SIZE) == 1 &&
            len == MAC_SIZE;
  EVP_MAC_CTX_free(ctx);
  return ok;
}

ndn::Status SegmentAuth::sign(ndn::Data& data) const
{
  // Must precede extractSignedPortion, since the info is part of what is signed.
  data.setSignatureInfo(infoFor(m_keyId));
  ndn::Buffer portion = data.extractSignedPortion();
  ndn::Buffer sig(MAC_SIZE);
  if (!mac(portion.data(), portion.size(), sig.data()))
    return ndn::Status::error(ndn::Status::Code::IoError, "HMAC failed");
  data.setSignatureValue(sig);
  return ndn::Status::OK();
}

ndn::Status SegmentAuth::sign(ndn::Interest& interest) const
{
  // A signed Interest must carry parameters, and verify refuses one without them, so an empty
  // element is added when there are none.
  if (!interest.hasParameters())
    interest.setParameters(nullptr, 0);
  ndn::Block info = infoFor(m_keyId).wireEncode(ndn::tlv::InterestSignatureInfo);
  // An empty value stands in first, so that the signed portion can be taken with the info in
  // place; the value itself is not signed. The second setSignature call puts the real MAC there.
  interest.setSignature(info, ndn::Block(ndn::tlv::InterestSignatureValue));
  ndn::Buffer portion = interest.extractSignedPortion();
  ndn::Buffer sig(MAC_SIZE);
  if (!mac(portion.data(), portion.size(), sig.data()))
    return ndn::Status::error(ndn::Status::Code::IoError, "HMAC failed");
  interest.setSignature(info, ndn::Block(ndn::tlv::InterestSignatureValue, std::move(sig)));
  return ndn::Status::OK();
}

bool SegmentAuth::checkInfo(const uint8_t* value, size_t length, std::string& why) const
{
  wire::SigInfoFields f;
  if (!wire::parseSignatureInfo(value, length, f).ok()) {
    why = "unreadable signature info";
    return false;
  }
  if (f.type != SIGNATURE_HMAC_SHA256) {
    why = "signature type " + std::to_string(f.type) + ", not HMAC-SHA256";
    return false;
  }
  // parseSignatureInfo only says whether a KeyDigest is there; its bytes are compared below.
  const uint8_t* pos = value;
  const uint8_t* end = value + length;
  ndn::rawtlv::Element e;
  // readElement moves pos past each element, so continue goes on to the next one. The first
  // KeyLocator decides: if it does not match, the break ends the search.
  while (pos < end && ndn::rawtlv::readElement(pos, end, e)) {
    if (e.type != ndn::tlv::KeyLocator)
      continue;
    const uint8_t* p = e.value;
    ndn::rawtlv::Element d;
    // The length is compared first because CRYPTO_memcmp reads d.length bytes from both sides.
    if (ndn::rawtlv::readElement(p, e.end(), d) && d.type == ndn::tlv::KeyDigest && d.length == m_keyId.size() &&
        CRYPTO_memcmp(d.value, m_keyId.data(), d.length) == 0)
      return true;
    break;
  }
  why = "not this connection's key";
  return false;
}

bool SegmentAuth::verify(const ndn::Data& data, std::string& why) const
{
  const ndn::Block& w = data.wireEncode();
  wire::DataParts parts;
  if (!w.isValid()) {
    why = "no signature";
    return false;
  }
  return verifyWire(w.wire(), w.size(), parts, why);
}

bool SegmentAuth::verifyWire(const uint8_t* w, size_t size, wire::DataParts& parts, std::string& why) const
{
  // The parts point into w, so w must stay alive while the caller uses them.
  if (w == nullptr || !wire::splitData(w, size, parts)) {
    why = "no signature";
    return false;
  }
  // Checked before the MAC, so a packet under another key is turned away without hashing and with
  // a more exact reason.
  if (!checkInfo(parts.sigInfo.value, parts.sigInfo.length, why))
    return false;
  uint8_t expect[MAC_SIZE];
  // The length test comes first so that the comparison reads exactly 32 bytes on each side.
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (parts.sigValue.length != MAC_SIZE || !mac(parts.signedBegin, size_t(parts.signedEnd - parts.signedBegin), expect) ||
      CRYPTO_memcmp(expect, parts.sigValue.value, MAC_SIZE) != 0) {
    why = "bad HMAC";
    return false;
  }
  return true;
}

bool SegmentAuth::verify(const ndn::Interest& interest, std::string& why) const
{
  const ndn::Block& w = interest.wireEncode();
  wire::InterestParts parts;
  if (!w.isValid() || !wire::splitInterest(w.wire(), w.size(), parts) || !parts.sigInfo || !parts.sigValue ||
      !parts.params) {
    why = "not a signed Interest";
    return false;
  }
  // The HMAC does not cover the digest component in the name, so it is checked separately against
  // the parameters.
  if (!wire::paramsDigestMatches(parts)) {
    why = "parameters digest does not match";
    return false;
  }
  if (!checkInfo(parts.sigInfo->value, parts.sigInfo->length, why))
    return false;
  // An Interest's signed bytes are not one run in the wire, as the name's digest component is left
  // out, so they are gathered into a buffer; a Data's are hashed in place.
  ndn::Buffer portion = wire::interestSignedPortion(parts);
  uint8_t expect[MAC_SIZE];
  // An empty portion counts as a failure, before any MAC is computed.
  if (portion.empty() || parts.sigValue->length != MAC_SIZE || !mac(portion.data(), portion.size(), expect) ||
      CRYPTO_memcmp(expect, parts.sigValue->value, MAC_SIZE) != 0) {
    why = "bad HMAC";
    return false;
  }
  return true;
}

} // namespace secure
