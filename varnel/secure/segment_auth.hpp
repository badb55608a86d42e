// SegmentAuth: HMAC-SHA256 signatures (NDN signature type 4) with one direction's MAC key.
//
// The writer signs each segment Data and each announcement Interest of a keyed connection; the
// reader verifies them with the same direction's key. The KeyLocator is a KeyDigest holding the
// direction's key id, so a receiver tells at once a packet made under another connection's (or
// direction's) key. Announcements are signed Interests in the v0.3 form (InterestSignatureInfo
// and InterestSignatureValue after the parameters, the parameters digest last in the name).
//
// Immutable after construction; sign and verify may run on several threads at once.
#pragma once
#include "varnel/secure/session_keys.hpp"

#include "ndn/data.hpp"
#include "ndn/interest.hpp"
#include "ndn/security/portion-signer.hpp"
#include "ndn/security/wire-parts.hpp"

#include <openssl/types.h>

#include <memory>
#include <mutex>
#include <string>

namespace secure {

constexpr uint32_t SIGNATURE_HMAC_SHA256 = 4;

class SegmentAuth {
public:
  explicit SegmentAuth(const DirectionKeys& keys);
  ~SegmentAuth();
  SegmentAuth(const SegmentAuth&) = delete;
  SegmentAuth& operator=(const SegmentAuth&) = delete;

  bool ok() const { return m_template != nullptr; }

  // Sets the SignatureInfo and SignatureValue (the Data's content must be set).
  ndn::Status sign(ndn::Data& data) const;
  // Sets InterestSignatureInfo and InterestSignatureValue (parameters must be set).
  ndn::Status sign(ndn::Interest& interest) const;

  // The received packet's exact bytes: type 4, this key's id, a matching HMAC. why says what failed.
  bool verify(const ndn::Data& data, std::string& why) const;
  // The same for a Data's wire (size bytes at wire); parts gets where its elements lie.
  bool verifyWire(const uint8_t* wire, size_t size, ndn::security::wire::DataParts& parts, std::string& why) const;
  bool verify(const ndn::Interest& interest, std::string& why) const;

  // The same signature for DataEncoder, which lays a segment out in one pass. owner keeps the
  // SegmentAuth alive for as long as the signer lives.
  class PortionSigner final : public ndn::security::PortionSigner {
  public:
    PortionSigner(const SegmentAuth& auth, std::shared_ptr<const void> owner);
    const ndn::Block& signatureInfo() const override { return m_info; }
    size_t signatureSize() const override { return 32; }
    bool sign(const uint8_t* portion, size_t size, uint8_t* out) override { return m_auth.mac(portion, size, out); }

  private:
    std::shared_ptr<const void> m_owner;
    const SegmentAuth& m_auth;
    ndn::Block m_info;
  };

private:
  bool mac(const uint8_t* data, size_t size, uint8_t out[32]) const;
  bool checkInfo(const uint8_t* value, size_t length, std::string& why) const;

  EVP_MAC_CTX* m_template = nullptr;  // keyed once
  // Keyed like the template and started afresh for each MAC (no copy, no allocation); one
  // user at a time.
  EVP_MAC_CTX* m_work = nullptr;
  mutable std::mutex m_workLock;
  ndn::Buffer m_keyId;
};

} // namespace secure
