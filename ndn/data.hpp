// Data packet: Name, MetaInfo, Content, SignatureInfo, SignatureValue.
#pragma once
#include "ndn/block.hpp"
#include "ndn/name.hpp"
#include "ndn/time.hpp"

#include <optional>

namespace ndn {

class SignatureInfo {
public:
  SignatureInfo() = default;
  explicit SignatureInfo(uint32_t type) : m_type(type) {}
  static Status decode(const Block& block, SignatureInfo& out);  // type 22 or 44

  uint32_t getSignatureType() const { return m_type; }
  void setSignatureType(uint32_t t) { m_type = t; }
  bool hasKeyLocator() const { return m_keyLocator.has_value(); }
  const Name& getKeyLocatorName() const { return *m_keyLocator; }
  void setKeyLocator(const Name& n) { m_keyLocator = n; m_keyDigest.reset(); }
  void unsetKeyLocator() { m_keyLocator.reset(); m_keyDigest.reset(); }
  // KeyLocator in the KeyDigest form (SHA-256 of the key); exclusive with the Name form.
  bool hasKeyDigest() const { return m_keyDigest.has_value(); }
  const Buffer& getKeyDigest() const { return *m_keyDigest; }
  void setKeyDigest(const Buffer& d) { m_keyDigest = d; m_keyLocator.reset(); }
  // Unknown non-critical elements (and ValidityPeriod), kept in order for re-encoding.
  const std::vector<Block>& getOtherElements() const { return m_other; }
  // Interest-only fields.
  std::optional<Buffer> nonce;
  std::optional<uint64_t> time;      // SignatureTime, ms since epoch
  std::optional<uint64_t> seqNum;
  // Wire order of the three fields above (types 38/40/42). decode() fills it so a re-encoding
  // gives the same bytes; fields not listed follow in the order Nonce, Time, SeqNum.
  std::vector<uint32_t> fieldOrder;

  Block wireEncode(uint32_t outerType = tlv::SignatureInfo) const;

private:
  uint32_t m_type = tlv::DigestSha256;
  std::optional<Name> m_keyLocator;
  std::optional<Buffer> m_keyDigest;  // kept when decoded
  std::vector<Block> m_other;         // unknown non-critical elements, kept
};

// One Data object is not for concurrent use (wireEncode() caches the encoding); copies share
// their buffers read-only and may go to other threads.
class Data {
public:
  Data() = default;
  explicit Data(const Name& name) : m_name(name) {}

  static Status decode(const Block& wire, Data& out);
  static Status decode(const uint8_t* buf, size_t len, Data& out);

  // Encodes; requires a signature (set by KeyChain::sign or setSignatureValue). Without one the
  // result is an invalid Block (isValid() false), as nothing here throws.
  const Block& wireEncode() const;

  const Name& getName() const { return m_name; }
  Data& setName(const Name& name);

  uint64_t getContentType() const { return m_contentType; }
  Data& setContentType(uint64_t t);
  time::milliseconds getFreshnessPeriod() const { return m_freshness; }
  Data& setFreshnessPeriod(time::milliseconds p);
  const std::optional<name::Component>& getFinalBlock() const { return m_finalBlock; }
  Data& setFinalBlock(std::optional<name::Component> c);

  // getContent() is the Content element (type 21); its value() is the bytes.
  // Before any setContent() it is an invalid Block and no Content element is encoded.
  const Block& getContent() const { return m_content; }
  Data& setContent(const uint8_t* bytes, size_t size);
  Data& setContent(const Block& contentValueBlock);   // the block becomes the Content value

  const SignatureInfo& getSignatureInfo() const { return m_sigInfo; }
  Data& setSignatureInfo(const SignatureInfo& info);
  const Block& getSignatureValue() const { return m_sigValue; }   // type 23
  Data& setSignatureValue(const Buffer& sigBits);

  // Name, MetaInfo, Content, SignatureInfo as encoded: the bytes the signature covers.
  Buffer extractSignedPortion() const;
  // SHA-256 of the whole Data TLV, and Name + ImplicitSha256DigestComponent.
  Buffer computeImplicitDigest() const;
  Name getFullName() const;

  // Unknown elements of MetaInfo after FinalBlockId (application-defined), kept in order.
  const std::vector<Block>& getMetaInfoOther() const { return m_metaOther; }

private:
  void invalidateWire() const { m_wire = Block(); }
  Block encodeMetaInfo() const;

  Name m_name;
  uint64_t m_contentType = 0;
  time::milliseconds m_freshness{0};
  bool m_hasFreshness = false;
  std::optional<name::Component> m_finalBlock;
  std::vector<Block> m_metaOther;
  Block m_content;
  SignatureInfo m_sigInfo;
  Block m_sigValue;
  mutable Block m_wire;
};

std::ostream& operator<<(std::ostream& os, const Data& data);

} // namespace ndn
