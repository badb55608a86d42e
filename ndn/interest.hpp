// Interest, packet format v0.3 (encode only v0.3; decode rejects what ndn-cxx rejects).
#pragma once
#include "ndn/block.hpp"
#include "ndn/name.hpp"
#include "ndn/time.hpp"

#include <optional>

namespace ndn {

constexpr time::milliseconds DEFAULT_INTEREST_LIFETIME{4000};

// Like the other packet classes, one Interest object is not for concurrent use: const calls such
// as wireEncode() and getNonce() fill caches. Copies are independent and cheap to share.
class Interest {
public:
  Interest() = default;
  explicit Interest(const Name& name, time::milliseconds lifetime = DEFAULT_INTEREST_LIFETIME);

  // Decodes a whole Interest TLV. Rejects a missing/empty Name, critical elements unknown,
  // repeated or out of order, bad Nonce/HopLimit lengths, and parameters that disagree with the
  // ParametersSha256DigestComponent (unless verifyDigest is false, as a forwarder does).
  static Status decode(const Block& wire, Interest& out, bool verifyDigest = true);
  static Status decode(const uint8_t* buf, size_t len, Interest& out, bool verifyDigest = true);

  // Encodes; assigns a random nonce first if none is set (the stored nonce then stays).
  const Block& wireEncode() const;

  const Name& getName() const { return m_name; }
  Interest& setName(const Name& name);  // keeps the digest component right when parameters exist

  bool getCanBePrefix() const { return m_canBePrefix; }
  Interest& setCanBePrefix(bool v);
  bool getMustBeFresh() const { return m_mustBeFresh; }
  Interest& setMustBeFresh(bool v);

  bool hasNonce() const { return m_nonce.has_value(); }
  uint32_t getNonce() const;            // assigns a random one if none yet
  Interest& setNonce(uint32_t nonce);
  Interest& refreshNonce();             // a new random nonce, different from the old one
  Interest& unsetNonce();

  time::milliseconds getInterestLifetime() const { return m_lifetime; }
  Interest& setInterestLifetime(time::milliseconds lifetime);

  std::optional<uint8_t> getHopLimit() const { return m_hopLimit; }
  Interest& setHopLimit(std::optional<uint8_t> hop);

  // ForwardingHint delegations, each a Name (type 7) element.
  const std::vector<Block>& getForwardingHint() const { return m_forwardingHint; }
  Interest& setForwardingHint(const std::vector<Name>& delegations);

  // ApplicationParameters (type 36). The Block form takes the element's value: a whole block of
  // any type given to setParameters becomes the value of a type-36 element, as ndn-cxx 0.6 does.
  // Setting parameters appends the ParametersSha256DigestComponent, replacing an existing one.
  bool hasParameters() const { return m_parameters.isValid(); }
  const Block& getParameters() const { return m_parameters; }   // the type-36 element
  Interest& setParameters(const Block& parameters);
  Interest& setParameters(const uint8_t* value, size_t size);
  Interest& unsetParameters();

  // Signed Interest parts (v0.3): set by the command signer, kept by decode.
  bool isSigned() const { return m_signatureInfo.isValid(); }
  const Block& getSignatureInfo() const { return m_signatureInfo; }   // type 44
  const Block& getSignatureValue() const { return m_signatureValue; } // type 46
  void setSignature(const Block& signatureInfo, const Block& signatureValue);
  // Bytes covered by the v0.3 signature (name components without the digest component, then
  // ApplicationParameters through InterestSignatureInfo).
  Buffer extractSignedPortion() const;

  // Data matching by the real rules (exact, CanBePrefix, implicit digest).
  bool matchesData(const class Data& data) const;
  // Same name, CanBePrefix and MustBeFresh (how a Nack is matched to a pending Interest).
  bool matchesInterest(const Interest& other) const;

  std::string toUri() const;

  // Elements after ApplicationParameters in wire order (InterestSignatureInfo/Value and unknown
  // non-critical ones): all of them are covered by the parameters digest.
  const std::vector<Block>& getParametersTail() const { return m_tail; }

private:
  void invalidateWire() const { m_wire = Block(); }
  Status recomputeDigest();
  void encodeInto(Buffer& out) const;

  Name m_name;
  bool m_canBePrefix = false;
  bool m_mustBeFresh = false;
  std::vector<Block> m_forwardingHint;
  mutable std::optional<uint32_t> m_nonce;
  time::milliseconds m_lifetime = DEFAULT_INTEREST_LIFETIME;
  std::optional<uint8_t> m_hopLimit;
  Block m_parameters;
  std::vector<Block> m_tail;
  Block m_signatureInfo;
  Block m_signatureValue;
  mutable Block m_wire;
};

std::ostream& operator<<(std::ostream& os, const Interest& interest);

} // namespace ndn
