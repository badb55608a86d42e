/*
 * Converts Data packets and their SignatureInfo between NDN TLV bytes and objects. Decoding fills
 * a local object and moves it into the caller's output only after the last check, so a failed
 * decode leaves that output as it was. A decoded or encoded Data keeps its wire in m_wire; the
 * setters drop it, and wireEncode() builds it again from the fields. Signed bytes and implicit
 * digest are taken from that wire where there is one. Signing therefore runs in a fixed order: set
 * SignatureInfo, take the signed portion, set the signature value.
 */
#include "ndn/data.hpp"
#include "ndn/util/sha256.hpp"

namespace ndn {

namespace {
void appendBlock(Buffer& out, const Block& b) { out.insert(out.end(), b.wire(), b.wire() + b.size()); }

// The length in the header and the bytes after it come from the same v, so they agree. In NDN's
// number format 4000 takes two bytes: the header says length 2 and 0F A0 follows.
void appendNni(Buffer& out, uint32_t type, uint64_t v) {
  tlv::writeHeader(out, type, tlv::sizeOfNonNegativeInteger(v));
  tlv::writeNonNegativeInteger(out, v);
}

// Gives the bytes a shared owner before parsing, so the returned Block does not depend on the
// caller's local buffer.
Block blockOf(Buffer&& buf) {
  Block b;
  Block::fromBuffer(std::make_shared<const Buffer>(std::move(buf)), 0, b);
  return b;
}
} // namespace

// ---- SignatureInfo ----

Status SignatureInfo::decode(const Block& block, SignatureInfo& out) {
  if (block.type() != tlv::SignatureInfo && block.type() != tlv::InterestSignatureInfo)
    return Status::malformed("not a SignatureInfo element");
  Status st = block.parse();
  if (!st) return st;
  const auto& els = block.elements();
  if (els.empty() || els[0].type() != tlv::SignatureType)
    return Status::malformed("SignatureInfo: SignatureType missing or not first");
  SignatureInfo r;
  uint64_t type = 0;
  st = encoding::readNonNegativeInteger(els[0], type);
  if (!st) return st;
  // The number on the wire can be eight bytes wide, but m_type holds 32 bits. Without this check
  // 0x100000001 would be cut down to 1 and pass for a different signature type.
  if (type > 0xFFFFFFFFull) return Status::malformed("SignatureInfo: SignatureType out of range");
  r.m_type = static_cast<uint32_t>(type);

  // Set at the end of each round, whatever the element was, so a KeyLocator is accepted only
  // directly after SignatureType. SignatureType, SignatureNonce, KeyLocator is refused, and so is
  // a second KeyLocator.
  bool afterKeyLocatorSlot = false;
  for (size_t i = 1; i < els.size(); ++i) {
    const Block& e = els[i];
    switch (e.type()) {
    case tlv::KeyLocator: {
      if (afterKeyLocatorSlot) return Status::malformed("SignatureInfo: KeyLocator out of order or repeated");
      st = e.parse();
      if (!st) return st;
      if (e.elements().empty()) return Status::malformed("KeyLocator is empty");
      // The first nested element alone decides which of the two forms the locator has.
      const Block& k = e.elements()[0];
      if (k.type() == tlv::Name) {
        Name n;
        st = Name::fromBlock(k, n);
        if (!st) return st;
        r.m_keyLocator = n;
      } else if (k.type() == tlv::KeyDigest) {
        r.m_keyDigest = Buffer(k.value(), k.value() + k.value_size());
      } else {
        return Status::malformed("KeyLocator holds neither Name nor KeyDigest");
      }
      break;
    }
    case tlv::SignatureNonce:
      if (e.value_size() == 0) return Status::malformed("SignatureNonce is empty");
      // The first nonce wins. A repeat is skipped without an error, which also keeps the type from
      // being listed twice in fieldOrder.
      if (!r.nonce) {
        r.nonce = Buffer(e.value(), e.value() + e.value_size());
        r.fieldOrder.push_back(e.type());
      }
      break;
    case tlv::SignatureTime:
    case tlv::SignatureSeqNum: {
      uint64_t v = 0;
      st = encoding::readNonNegativeInteger(e, v);
      if (!st) return st;
      // Time and sequence number are both plain numbers and share this path; the reference picks
      // the field to fill. As with the nonce, the first value stays.
      auto& field = e.type() == tlv::SignatureTime ? r.time : r.seqNum;
      if (!field) {
        field = v;
        r.fieldOrder.push_back(e.type());
      }
      break;
    }
    default:
      // ValidityPeriod (253) is odd but an extension of certificates, not a reason to drop.
      if (e.type() != 253 && tlv::isCriticalType(e.type()))
        return Status::malformed("SignatureInfo: unknown critical element " + std::to_string(e.type()));
      r.m_other.push_back(e);
      break;
    }
    afterKeyLocatorSlot = true;
  }
  out = std::move(r);
  return Status::OK();
}

// Writes SignatureType first and KeyLocator second, the only places where decode() accepts them,
// then the three Interest fields, then the kept unknown elements.
Block SignatureInfo::wireEncode(uint32_t outerType) const {
  Buffer v;
  appendNni(v, tlv::SignatureType, m_type);
  if (m_keyLocator || m_keyDigest) {
    Block inner = m_keyLocator ? m_keyLocator->wireEncode()
                               : Block(tlv::KeyDigest, m_keyDigest->data(), m_keyDigest->size());
    // The KeyLocator's length counts the inner element with its own header: a 32-byte digest makes
    // a 34-byte KeyDigest element, so the length written here is 34.
    tlv::writeHeader(v, tlv::KeyLocator, inner.size());
    appendBlock(v, inner);
  }
  // One flag per field, so that the list in fieldOrder and the fixed order after it cannot write a
  // field twice. With all three fields set and only SignatureTime listed, the result is Time,
  // Nonce, SeqNum. Types in fieldOrder that are none of the three are ignored.
  bool done[3] = {false, false, false};
  auto emit = [&](uint32_t t) {
    int idx = t == tlv::SignatureNonce ? 0 : t == tlv::SignatureTime ? 1 : t == tlv::SignatureSeqNum ? 2 : -1;
    if (idx < 0 || done[idx]) return;
    done[idx] = true;
    if (idx == 0 && nonce) {
      tlv::writeHeader(v, tlv::SignatureNonce, nonce->size());
      v.insert(v.end(), nonce->begin(), nonce->end());
    } else if (idx == 1 && time) {
      appendNni(v, tlv::SignatureTime, *time);
    } else if (idx == 2 && seqNum) {
      appendNni(v, tlv::SignatureSeqNum, *seqNum);
    }
  };
  for (uint32_t t : fieldOrder) emit(t);
  emit(tlv::SignatureNonce);
  emit(tlv::SignatureTime);
  emit(tlv::SignatureSeqNum);
  for (const auto& o : m_other) appendBlock(v, o);
  return Block(outerType, std::move(v));
}

// ---- Data ----

Status Data::decode(const uint8_t* buf, size_t len, Data& out) {
  // Refuses an oversize buffer before parsing it. The Block overload checks again because it can
  // be called directly.
  if (len > MAX_NDN_PACKET_SIZE) return Status::error(Status::Code::TooLarge, "Data larger than 8800 bytes");
  Block b;
  Status st = Block::fromBuffer(buf, len, b);
  if (!st) return st;
  return decode(b, out);
}

Status Data::decode(const Block& wire, Data& out) {
  if (wire.type() != tlv::Data) return Status::malformed("not a Data element");
  if (wire.size() > MAX_NDN_PACKET_SIZE) return Status::error(Status::Code::TooLarge, "Data larger than 8800 bytes");
  Status st = wire.parse();
  if (!st) return st;
  const auto& els = wire.elements();
  if (els.empty() || els[0].type() != tlv::Name) return Status::malformed("Data: Name missing or not first");
  Data r;
  st = Name::fromBlock(els[0], r.m_name);
  if (!st) return st;

  int last = 0;   // 1 MetaInfo, 2 Content, 3 SignatureInfo, 4 SignatureValue
  bool hasSigInfo = false, hasSigValue = false;
  for (size_t i = 1; i < els.size(); ++i) {
    const Block& e = els[i];
    int pos = e.type() == tlv::MetaInfo ? 1 : e.type() == tlv::Content ? 2
            : e.type() == tlv::SignatureInfo ? 3 : e.type() == tlv::SignatureValue ? 4 : 0;
    // A skipped element leaves no trace in the fields, only in the kept wire. Once a setter drops
    // that wire, a new encoding no longer contains it.
    if (pos == 0) {
      if (tlv::isCriticalType(e.type()))
        return Status::malformed("Data: unknown critical element " + std::to_string(e.type()));
      continue;
    }
    // Positions must rise strictly. Content followed by MetaInfo gives 2 then 1 and fails, two
    // Contents give 2 then 2 and fail, while SignatureInfo straight after Name gives 3 after 0 and
    // passes.
    if (pos <= last) return Status::malformed("Data: element " + std::to_string(e.type()) + " out of order or repeated");
    last = pos;
    if (pos == 1) {
      st = e.parse();
      if (!st) return st;
      int mlast = 0;   // 1 ContentType, 2 FreshnessPeriod, 3 FinalBlockId
      for (const auto& m : e.elements()) {
        int mpos = m.type() == tlv::ContentType ? 1 : m.type() == tlv::FreshnessPeriod ? 2
                 : m.type() == tlv::FinalBlockId ? 3 : 0;
        // As ndn-cxx: the known fields are read in order, everything from the first element that
        // does not fit on is application MetaInfo and kept as it is.
        if (mpos == 0 || mpos <= mlast || !r.m_metaOther.empty()) {
          // With FreshnessPeriod before ContentType, mlast is 2 and mpos is 1, so ContentType
          // lands here, and a FinalBlockId after it does too, because the list is no longer empty.
          r.m_metaOther.push_back(m);
          continue;
        }
        mlast = mpos;
        if (mpos == 3) {
          st = m.parse();
          if (!st || m.elements().size() != 1) return Status::malformed("FinalBlockId must hold one name component");
          const Block& c = m.elements()[0];
          name::Component comp;
          st = name::Component::fromBlock(c, comp);
          if (!st) return st;
          r.m_finalBlock = comp;
          continue;
        }
        uint64_t v = 0;
        st = encoding::readNonNegativeInteger(m, v);
        if (!st) return st;
        if (mpos == 1) {
          r.m_contentType = v;
        } else {
          // The duration is signed: a larger value would turn negative in the cast below, so it is
          // capped.
          if (v > static_cast<uint64_t>(INT64_MAX)) v = static_cast<uint64_t>(INT64_MAX);
          r.m_freshness = time::milliseconds(static_cast<int64_t>(v));
          r.m_hasFreshness = true;
        }
      }
    } else if (pos == 2) {
      // Kept as a whole element, header included, because the encoders append it unchanged.
      r.m_content = e;
    } else if (pos == 3) {
      st = SignatureInfo::decode(e, r.m_sigInfo);
      if (!st) return st;
      hasSigInfo = true;
    } else {
      r.m_sigValue = e;
      hasSigValue = true;
    }
  }
  // MetaInfo and Content may be absent; the two signature elements may not.
  if (!hasSigInfo) return Status::malformed("Data: SignatureInfo missing");
  if (!hasSigValue) return Status::malformed("Data: SignatureValue missing");
  r.m_wire = wire.shallow();
  out = std::move(r);
  return Status::OK();
}

// Defaults are left out: content type 0 with a freshness of 4000 ms gives a MetaInfo holding only
// FreshnessPeriod. With nothing set the result is an empty MetaInfo element, which is still
// written into the packet.
Block Data::encodeMetaInfo() const {
  Buffer v;
  if (m_contentType != 0) appendNni(v, tlv::ContentType, m_contentType);
  if (m_freshness.count() > 0) appendNni(v, tlv::FreshnessPeriod, static_cast<uint64_t>(m_freshness.count()));
  if (m_finalBlock) {
    Block c = m_finalBlock->wireEncode();
    tlv::writeHeader(v, tlv::FinalBlockId, c.size());
    appendBlock(v, c);
  }
  for (const auto& o : m_metaOther) appendBlock(v, o);
  return Block(tlv::MetaInfo, std::move(v));
}

// Returns a reference to the cached wire, which the next setter resets, so copy the Block to keep
// it. The setters leave m_sigValue in place, so a packet changed after signing has to be signed
// again before it is encoded.
const Block& Data::wireEncode() const {
  if (m_wire.isValid() || !m_sigValue.isValid()) return m_wire;
  Block name = m_name.wireEncode();
  Block meta = encodeMetaInfo();
  Block sig = m_sigInfo.wireEncode(tlv::SignatureInfo);
  // The outer header is written before the value, so this sum has to match exactly what is
  // appended below.
  size_t vs = name.size() + meta.size() + m_content.size() + sig.size() + m_sigValue.size();
  Buffer buf;
  buf.reserve(tlv::sizeOfHeader(tlv::Data, vs) + vs);
  tlv::writeHeader(buf, tlv::Data, vs);
  appendBlock(buf, name);
  appendBlock(buf, meta);
  if (m_content.isValid()) appendBlock(buf, m_content);
  appendBlock(buf, sig);
  appendBlock(buf, m_sigValue);
  m_wire = blockOf(std::move(buf));
  return m_wire;
}

Data& Data::setName(const Name& name) { m_name = name; invalidateWire(); return *this; }
Data& Data::setContentType(uint64_t t) { m_contentType = t; invalidateWire(); return *this; }

Data& Data::setFreshnessPeriod(time::milliseconds p) {
  // A negative period becomes zero, which encodeMetaInfo() leaves out.
  m_freshness = p < time::milliseconds(0) ? time::milliseconds(0) : p;
  m_hasFreshness = true;
  invalidateWire();
  return *this;
}

Data& Data::setFinalBlock(std::optional<name::Component> c) { m_finalBlock = std::move(c); invalidateWire(); return *this; }

Data& Data::setContent(const uint8_t* bytes, size_t size) {
  m_content = Block(tlv::Content, bytes, size);
  invalidateWire();
  return *this;
}

Data& Data::setContent(const Block& block) {
  // An invalid block gives an empty Content element, unlike never setting content, which gives
  // none. A block that already is a Content element is taken as it is, so it is not wrapped twice.
  if (!block.isValid()) m_content = Block(tlv::Content);
  else if (block.type() == tlv::Content) m_content = block;
  else m_content = encoding::makeNestedBlock(tlv::Content, {block});
  invalidateWire();
  return *this;
}

Data& Data::setSignatureInfo(const SignatureInfo& info) { m_sigInfo = info; invalidateWire(); return *this; }

Data& Data::setSignatureValue(const Buffer& sigBits) {
  m_sigValue = Block(tlv::SignatureValue, sigBits.data(), sigBits.size());
  invalidateWire();
  return *this;
}

// Prefers the wire, since encoding the fields again may give other bytes, for example when the
// sender wrote an explicit ContentType of 0, and the signature would then not match.
Buffer Data::extractSignedPortion() const {
  if (m_wire.isValid()) {
    // Decoded or encoded: the bytes from Name through SignatureInfo as they are on the wire.
    if (m_wire.parse()) {
      // The elements lie one after another in one buffer, so the start of the first and the end of
      // SignatureInfo bound the signed range.
      const auto& els = m_wire.elements();
      for (const auto& e : els) {
        if (e.type() == tlv::SignatureInfo)
          return Buffer(els.front().wire(), e.wire() + e.size());
      }
    }
  }
  // No wire yet, the usual state while signing. Blocks and order must stay the same as in
  // wireEncode(), or the signature would cover other bytes than those sent.
  Block name = m_name.wireEncode();
  Block meta = encodeMetaInfo();
  Block sig = m_sigInfo.wireEncode(tlv::SignatureInfo);
  Buffer out;
  out.reserve(name.size() + meta.size() + m_content.size() + sig.size());
  appendBlock(out, name);
  appendBlock(out, meta);
  if (m_content.isValid()) appendBlock(out, m_content);
  appendBlock(out, sig);
  return out;
}

Buffer Data::computeImplicitDigest() const {
  const Block& w = wireEncode();
  // An unsigned packet has no wire, so its digest is an empty buffer.
  if (!w.isValid()) return Buffer();
  return util::sha256(w.wire(), w.size());
}

Name Data::getFullName() const {
  Name n = m_name;
  Buffer d = computeImplicitDigest();
  // Without a digest the plain name is returned, one component shorter than a full name.
  if (d.size() == util::SHA256_DIGEST_SIZE) n.append(name::Component(tlv::ImplicitSha256DigestComponent, d));
  return n;
}

std::ostream& operator<<(std::ostream& os, const Data& data) {
  os << "Name: " << data.getName() << "\n";
  os << "MetaInfo: [ContentType: " << data.getContentType();
  if (data.getFreshnessPeriod().count() > 0) os << ", FreshnessPeriod: " << data.getFreshnessPeriod().count() << " milliseconds";
  if (data.getFinalBlock()) os << ", FinalBlockId: " << data.getFinalBlock()->toUri();
  os << "]\n";
  os << "Content: (size: " << data.getContent().value_size() << ")\n";
  os << "Signature: (type: " << data.getSignatureInfo().getSignatureType()
     << ", value_length: " << data.getSignatureValue().value_size() << ")\n";
  return os;
}

} // namespace ndn
