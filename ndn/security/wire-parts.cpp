/*
 * Cuts an encoded Data or Interest into the elements that matter for its signature, and decodes
 * the fields of a SignatureInfo. The split functions record pointers into the caller's buffer and
 * copy no packet bytes, so that buffer must outlive the parts. The Interest helpers take the parts
 * that splitInterest filled, while parseSignatureInfo takes the VALUE bytes of a signature info
 * element. Results are assigned to the output argument only on success.
 */
#include "ndn/security/wire-parts.hpp"

#include <cstring>

namespace ndn {
namespace security {
namespace wire {

namespace {

// Outer element spanning the whole buffer, of the given type.
bool outer(const uint8_t* buf, size_t len, uint32_t type, rawtlv::Element& e) {
  if (buf == nullptr || len == 0)
    return false;
  const uint8_t* p = buf;
  // The reader must stop exactly at the buffer's end, so bytes trailing the packet are refused as
  // well as a truncated one.
  return rawtlv::readElement(p, buf + len, e) && p == buf + len && e.type == type;
}

// 253 is odd and so critical by the NDN numbering rule; parseSignatureInfo needs this constant to
// let it through.
constexpr uint32_t ValidityPeriod = 253;

} // namespace

bool splitData(const uint8_t* buf, size_t len, DataParts& out) {
  rawtlv::Element d;
  if (!outer(buf, len, tlv::Data, d))
    return false;
  DataParts parts;
  const uint8_t* p = d.value;
  bool first = true, haveInfo = false, haveValue = false;
  while (p < d.end()) {
    rawtlv::Element e;
    if (!rawtlv::readElement(p, d.end(), e))
      return false;
    if (first) {
      if (e.type != tlv::Name)
        return false;
      parts.name = e;
      first = false;
    } else if (e.type == tlv::Content && !haveInfo && !parts.content) {
      // A Content that is repeated or follows SignatureInfo matches no branch and is passed over
      // without an error.
      parts.content = e;
    } else if (e.type == tlv::SignatureInfo && !haveInfo) {
      parts.sigInfo = e;
      haveInfo = true;
    } else if (e.type == tlv::SignatureValue && haveInfo && !haveValue) {
      // A SignatureValue ahead of SignatureInfo is passed over, so it cannot satisfy the check
      // after the loop.
      parts.sigValue = e;
      haveValue = true;
    }
  }
  if (first || !haveInfo || !haveValue)
    return false;
  // The range runs over whatever lies between the two elements, unrecognised ones included. A
  // 5-byte Name directly followed by a 5-byte SignatureInfo gives 10 bytes, headers counted.
  parts.signedBegin = parts.name.begin;
  parts.signedEnd = parts.sigInfo.end();
  out = parts;
  return true;
}

bool splitInterest(const uint8_t* buf, size_t len, InterestParts& out) {
  rawtlv::Element in;
  if (!outer(buf, len, tlv::Interest, in))
    return false;
  InterestParts parts;
  parts.valueEnd = in.end();
  const uint8_t* p = in.value;
  if (!rawtlv::readElement(p, in.end(), parts.name) || parts.name.type != tlv::Name)
    return false;
  const uint8_t* c = parts.name.value;
  while (c < parts.name.end()) {
    rawtlv::Element comp;
    if (!rawtlv::readElement(c, parts.name.end(), comp))
      return false;
    if (comp.type == tlv::ParametersSha256DigestComponent) {
      // Repeats are counted, not refused; digestComponent keeps the last one, and
      // paramsDigestMatches insists on a count of 1.
      ++parts.digestComponentCount;
      parts.digestComponent = comp;
    }
  }
  // Each element is accepted only after its predecessor: parameters, signature info, signature
  // value. One out of order is ignored and its field stays empty, yet the split still succeeds.
  while (p < in.end()) {
    rawtlv::Element e;
    if (!rawtlv::readElement(p, in.end(), e))
      return false;
    if (e.type == tlv::ApplicationParameters && !parts.params)
      parts.params = e;
    else if (e.type == tlv::InterestSignatureInfo && parts.params && !parts.sigInfo)
      parts.sigInfo = e;
    else if (e.type == tlv::InterestSignatureValue && parts.sigInfo && !parts.sigValue)
      parts.sigValue = e;
  }
  out = parts;
  return true;
}

// Hashes the name's components without the Name's own type and length, then the parameters through
// the signature info. The hash is neither reset nor finished here, and a false return may leave it
// partly fed.
bool hashInterestSignedPortion(const InterestParts& p, Sha256& h) {
  if (!p.params || !p.sigInfo)
    return false;
  const uint8_t* c = p.name.value;
  while (c < p.name.end()) {
    rawtlv::Element comp;
    if (!rawtlv::readElement(c, p.name.end(), comp))
      return false;
    if (comp.type != tlv::ParametersSha256DigestComponent)
      h.update(comp.begin, comp.size());
  }
  // One contiguous run suffices because splitInterest accepts signature info only after the
  // parameters in the same buffer.
  h.update(p.params->begin, static_cast<size_t>(p.sigInfo->end() - p.params->begin));
  return h.ok();
}

// Collects the same bytes as hashInterestSignedPortion; an empty buffer signals failure.
Buffer interestSignedPortion(const InterestParts& p) {
  Buffer out;
  if (!p.params || !p.sigInfo)
    return out;
  const uint8_t* c = p.name.value;
  while (c < p.name.end()) {
    rawtlv::Element comp;
    if (!rawtlv::readElement(c, p.name.end(), comp))
      return Buffer();
    if (comp.type != tlv::ParametersSha256DigestComponent)
      out.insert(out.end(), comp.begin, comp.end());
  }
  out.insert(out.end(), p.params->begin, p.sigInfo->end());
  return out;
}

bool paramsDigestMatches(const InterestParts& p) {
  // The count test comes before the dereference, since digestComponent is set only when a
  // component was found.
  if (!p.params || p.digestComponentCount != 1 || p.digestComponent->length != SHA256_SIZE)
    return false;
  Sha256 h;
  h.update(p.params->begin, static_cast<size_t>(p.valueEnd - p.params->begin));
  uint8_t digest[SHA256_SIZE];
  // The digest array is uninitialised until finish succeeds, so the comparison must come second.
  return h.finish(digest) && std::memcmp(digest, p.digestComponent->value, SHA256_SIZE) == 0;
}

Status parseSignatureInfo(const uint8_t* value, size_t length, SigInfoFields& out) {
  SigInfoFields f;
  const uint8_t* p = value;
  const uint8_t* end = value + length;
  bool first = true;
  bool haveLocator = false;
  while (p < end) {
    rawtlv::Element e;
    if (!rawtlv::readElement(p, end, e))
      return Status::malformed("SignatureInfo: truncated element");
    if (first) {
      // The bytes 1B 01 03 give type 3; a 3-byte number is refused.
      if (e.type != tlv::SignatureType || !rawtlv::readNonNegativeInteger(e, f.type))
        return Status::malformed("SignatureInfo must start with a valid SignatureType");
      first = false;
      continue;
    }
    switch (e.type) {
    case tlv::KeyLocator: {
      if (haveLocator)
        return Status::malformed("SignatureInfo: repeated KeyLocator");
      haveLocator = true;
      const uint8_t* k = e.value;
      rawtlv::Element inner;
      // An empty KeyLocator fails the read, and a second inner element leaves k short of the end.
      if (!rawtlv::readElement(k, e.end(), inner) || k != e.end())
        return Status::malformed("KeyLocator must hold exactly one element");
      if (inner.type == tlv::Name) {
        Block nameBlock;
        Name n;
        Status st = Block::fromBuffer(inner.begin, inner.size(), nameBlock);
        if (st)
          st = Name::fromBlock(nameBlock, n);
        if (!st)
          return Status::malformed("KeyLocator Name: " + st.message());
        f.keyName = std::move(n);
      } else if (inner.type == tlv::KeyDigest) {
        // Only the presence of a digest is recorded, not its bytes.
        f.hasKeyDigest = true;
      } else {
        return Status::malformed("KeyLocator holds neither Name nor KeyDigest");
      }
      break;
    }
    case tlv::SignatureNonce:
      if (f.nonce)
        return Status::malformed("SignatureInfo: repeated SignatureNonce");
      if (e.length == 0)
        return Status::malformed("SignatureInfo: empty SignatureNonce");
      f.nonce = Buffer(e.value, e.end());
      break;
    case tlv::SignatureTime: {
      uint64_t t = 0;
      // Testing the optional rather than its number makes a repeat after a time of 0 an error too.
      if (f.time || !rawtlv::readNonNegativeInteger(e, t))
        return Status::malformed("SignatureInfo: bad or repeated SignatureTime");
      f.time = t;
      break;
    }
    case tlv::SignatureSeqNum: {
      uint64_t s = 0;
      if (f.seqNum || !rawtlv::readNonNegativeInteger(e, s))
        return Status::malformed("SignatureInfo: bad or repeated SignatureSeqNum");
      f.seqNum = s;
      break;
    }
    default:
      // The cast loses nothing because readElement rejects types above 2^32-1.
      if (e.type != ValidityPeriod && tlv::isCriticalType(static_cast<uint32_t>(e.type)))
        return Status::malformed("SignatureInfo: unknown critical element " + std::to_string(e.type));
      break;
    }
  }
  // Reached with first still set only when length is 0.
  if (first)
    return Status::malformed("SignatureInfo is empty");
  out = std::move(f);
  return Status::OK();
}

} // namespace wire
} // namespace security
} // namespace ndn
