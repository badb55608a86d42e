/*
 * Converts Interests between their fields and their wire form, and matches them against Data.
 * decode() checks the elements in order and keeps the received bytes in m_wire; setters change a
 * field and invalidate those bytes, so wireEncode() builds them anew on demand. Changes to the
 * parameters or signature also rewrite the digest component inside the name, which must agree with
 * the bytes that follow. The const methods wireEncode() and getNonce() may fill m_nonce and
 * m_wire, so threads sharing one Interest need a lock.
 */
#include "ndn/interest.hpp"
#include "ndn/data.hpp"
#include "ndn/util/sha256.hpp"

#include <cstdio>
#include <cstring>
#include <random>

namespace ndn {

namespace {

// One generator per thread, seeded on first use, so no lock is needed.
uint32_t randomNonce() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<uint32_t>(rng());
}

size_t countParamsDigests(const Name& name) {
  size_t n = 0;
  for (const auto& c : name)
    if (c.type() == tlv::ParametersSha256DigestComponent) ++n;
  return n;
}

void appendBlock(Buffer& out, const Block& b) { out.insert(out.end(), b.wire(), b.wire() + b.size()); }

// Order of the elements the decoder knows, Name being 0.
enum Position { PosName, PosCanBePrefix, PosMustBeFresh, PosForwardingHint, PosNonce, PosLifetime,
                PosHopLimit, PosParameters };

} // namespace

Interest::Interest(const Name& name, time::milliseconds lifetime) : m_name(name), m_lifetime(lifetime) {}

Status Interest::decode(const uint8_t* buf, size_t len, Interest& out, bool verifyDigest) {
  if (len > MAX_NDN_PACKET_SIZE) return Status::error(Status::Code::TooLarge, "Interest larger than 8800 bytes");
  Block b;
  Status st = Block::fromBuffer(buf, len, b);
  if (!st) return st;
  return decode(b, out, verifyDigest);
}

// Fills a local Interest and moves it to out only at the end, so a failed decode leaves out as it
// was.
Status Interest::decode(const Block& wire, Interest& out, bool verifyDigest) {
  if (wire.type() != tlv::Interest) return Status::malformed("not an Interest element");
  if (wire.size() > MAX_NDN_PACKET_SIZE) return Status::error(Status::Code::TooLarge, "Interest larger than 8800 bytes");
  Status st = wire.parse();
  if (!st) return st;
  const auto& els = wire.elements();
  if (els.empty() || els[0].type() != tlv::Name) return Status::malformed("Interest: Name missing or not first");

  Interest r;
  st = Name::fromBlock(els[0], r.m_name);
  if (!st) return st;
  if (r.m_name.empty()) return Status::malformed("Interest: Name has zero components");

  // Highest position seen so far. Known elements must come in strictly rising order, which catches
  // repeats too: a Nonce (4) after an InterestLifetime (5) is refused.
  int last = PosName;
  bool inTail = false;
  bool hasLifetime = false;
  for (size_t i = 1; i < els.size(); ++i) {
    const Block& e = els[i];
    uint32_t t = e.type();
    // From ApplicationParameters on, elements are no longer interpreted by position. Unknown
    // non-critical ones are kept as well, because the digest covers them and a new encoding has to
    // write them again.
    if (inTail) {
      if (tlv::isCriticalType(t))
        return Status::malformed("Interest: critical element " + std::to_string(t) + " after ApplicationParameters");
      r.m_tail.push_back(e);
      // The first signature info counts, and a signature value only once an info has been seen.
      // Further copies stay in m_tail without being used.
      if (t == tlv::InterestSignatureInfo && !r.m_signatureInfo.isValid()) r.m_signatureInfo = e;
      else if (t == tlv::InterestSignatureValue && r.m_signatureInfo.isValid() && !r.m_signatureValue.isValid())
        r.m_signatureValue = e;
      continue;
    }
    switch (t) {
    case tlv::CanBePrefix:
    case tlv::MustBeFresh: {
      int pos = t == tlv::CanBePrefix ? PosCanBePrefix : PosMustBeFresh;
      if (last >= pos) return Status::malformed("Interest: element " + std::to_string(t) + " out of order or repeated");
      if (e.value_size() != 0) return Status::malformed("Interest: CanBePrefix/MustBeFresh must be empty");
      (t == tlv::CanBePrefix ? r.m_canBePrefix : r.m_mustBeFresh) = true;
      last = pos;
      break;
    }
    case tlv::ForwardingHint: {
      if (last >= PosForwardingHint) return Status::malformed("Interest: ForwardingHint out of order or repeated");
      st = e.parse();
      if (!st) return st;
      for (const auto& d : e.elements()) {
        const Block* nameBlock = &d;
        if (d.type() == 31) {   // old Delegation wrapper {Preference, Name}
          nameBlock = d.find(tlv::Name);
          if (!nameBlock) return Status::malformed("Interest: Delegation without Name");
        } else if (d.type() != tlv::Name) {
          return Status::malformed("Interest: ForwardingHint holds a non-Name element");
        }
        // Parsed only to validate it. The Name block itself is stored, so a Delegation's
        // Preference is lost if the Interest is encoded again.
        Name n;
        st = Name::fromBlock(*nameBlock, n);
        if (!st) return st;
        r.m_forwardingHint.push_back(*nameBlock);
      }
      if (r.m_forwardingHint.empty()) return Status::malformed("Interest: empty ForwardingHint");
      last = PosForwardingHint;
      break;
    }
    case tlv::Nonce: {
      if (last >= PosNonce) return Status::malformed("Interest: Nonce out of order or repeated");
      if (e.value_size() != 4) return Status::malformed("Interest: Nonce length must be 4");
      const uint8_t* v = e.value();
      // Big-endian, as encodeInto() writes it: bytes 01 02 03 04 give 0x01020304.
      r.m_nonce = (uint32_t(v[0]) << 24) | (uint32_t(v[1]) << 16) | (uint32_t(v[2]) << 8) | v[3];
      last = PosNonce;
      break;
    }
    case tlv::InterestLifetime: {
      if (last >= PosLifetime) return Status::malformed("Interest: InterestLifetime out of order or repeated");
      uint64_t ms = 0;
      st = encoding::readNonNegativeInteger(e, ms);
      if (!st) return st;
      // The milliseconds are held as a signed 64-bit count, so a larger value would turn negative.
      if (ms > static_cast<uint64_t>(INT64_MAX)) ms = static_cast<uint64_t>(INT64_MAX);
      r.m_lifetime = time::milliseconds(static_cast<int64_t>(ms));
      hasLifetime = true;
      last = PosLifetime;
      break;
    }
    case tlv::HopLimit:
      // A repeated HopLimit also ends here, before its length is looked at; the first value
      // stands.
      if (last >= PosHopLimit) break;   // non-critical: out of order is ignored
      if (e.value_size() != 1) return Status::malformed("Interest: HopLimit length must be 1");
      r.m_hopLimit = e.value()[0];
      last = PosHopLimit;
      break;
    case tlv::ApplicationParameters:
      r.m_parameters = e;
      inTail = true;
      last = PosParameters;
      break;
    default:
      if (tlv::isCriticalType(t)) return Status::malformed("Interest: unknown critical element " + std::to_string(t));
      break;   // unknown non-critical before the parameters: skipped
    }
  }
  (void)hasLifetime;

  size_t digests = countParamsDigests(r.m_name);
  // Refused even when verifyDigest is false, which skips only the checks below.
  if (digests > 1) return Status::malformed("Interest: more than one ParametersSha256DigestComponent");
  if (verifyDigest) {
    if (r.hasParameters()) {
      if (digests == 0) return Status::malformed("Interest: ApplicationParameters without ParametersSha256DigestComponent");
      // The digest covers everything from ApplicationParameters to the end of the value.
      const uint8_t* from = r.m_parameters.wire();
      Buffer d = util::sha256(from, static_cast<size_t>(wire.value_end() - from));
      // Exactly one component has this type by now, so a single comparison decides.
      for (const auto& c : r.m_name)
        if (c.type() == tlv::ParametersSha256DigestComponent && c.value() != d)
          return Status::malformed("ParametersSha256DigestComponent does not match the SHA-256 of Interest parameters");
    } else if (digests != 0) {
      return Status::malformed("Interest: ParametersSha256DigestComponent without ApplicationParameters");
    }
  }
  // wireEncode() can then return the received encoding, including elements that were skipped
  // above, until a setter invalidates it.
  r.m_wire = wire.shallow();
  out = std::move(r);
  return Status::OK();
}

// Appends the Interest's value without its outer header, in the order decode() demands. m_nonce
// must be set, since it is dereferenced unchecked; wireEncode() sees to that.
void Interest::encodeInto(Buffer& v) const {
  Block name = m_name.wireEncode();
  appendBlock(v, name);
  if (m_canBePrefix) { v.push_back(tlv::CanBePrefix); v.push_back(0); }
  if (m_mustBeFresh) { v.push_back(tlv::MustBeFresh); v.push_back(0); }
  if (!m_forwardingHint.empty()) {
    size_t fs = 0;
    for (const auto& d : m_forwardingHint) fs += d.size();
    tlv::writeHeader(v, tlv::ForwardingHint, fs);
    for (const auto& d : m_forwardingHint) appendBlock(v, d);
  }
  uint32_t n = *m_nonce;
  uint8_t nb[6] = {tlv::Nonce, 4, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  v.insert(v.end(), nb, nb + 6);
  // An absent InterestLifetime means the default, so that value costs no bytes.
  if (m_lifetime != DEFAULT_INTEREST_LIFETIME) {
    // The constructor, unlike setInterestLifetime(), takes a negative lifetime as it is; it goes
    // out as 0.
    uint64_t ms = m_lifetime.count() < 0 ? 0 : static_cast<uint64_t>(m_lifetime.count());
    // NDN integers take 1, 2, 4 or 8 bytes: 300 ms needs 2 and 70000 ms needs 4.
    tlv::writeHeader(v, tlv::InterestLifetime, tlv::sizeOfNonNegativeInteger(ms));
    tlv::writeNonNegativeInteger(v, ms);
  }
  if (m_hopLimit) { v.push_back(tlv::HopLimit); v.push_back(1); v.push_back(*m_hopLimit); }
  if (m_parameters.isValid()) {
    appendBlock(v, m_parameters);
    for (const auto& t : m_tail) appendBlock(v, t);
  }
}

const Block& Interest::wireEncode() const {
  // A decoded Interest keeps its bytes, unless it came without a Nonce and needs one now.
  if (m_wire.isValid() && m_nonce) return m_wire;
  // The drawn Nonce is stored, so encoding again after another setter sends the same one;
  // refreshNonce() is the way to change it.
  if (!m_nonce) m_nonce = randomNonce();
  // The value is built first because the length of the outer header depends on its size.
  Buffer v;
  v.reserve(64 + m_parameters.size());
  encodeInto(v);
  auto buf = std::make_shared<Buffer>();
  buf->reserve(tlv::sizeOfHeader(tlv::Interest, v.size()) + v.size());
  tlv::writeHeader(*buf, tlv::Interest, v.size());
  buf->insert(buf->end(), v.begin(), v.end());
  Block::fromBuffer(std::move(buf), 0, m_wire);
  return m_wire;
}

Interest& Interest::setName(const Name& name) {
  m_name = name;
  // Runs after the assignment because it edits m_name: a new name without a digest component gets
  // one at its end.
  if (hasParameters()) recomputeDigest();
  invalidateWire();
  return *this;
}

Interest& Interest::setCanBePrefix(bool v) { m_canBePrefix = v; invalidateWire(); return *this; }
Interest& Interest::setMustBeFresh(bool v) { m_mustBeFresh = v; invalidateWire(); return *this; }

uint32_t Interest::getNonce() const {
  if (!m_nonce) {
    m_nonce = randomNonce();
    // Matters for an Interest decoded without a Nonce: its received bytes lack the one just drawn.
    invalidateWire();
  }
  return *m_nonce;
}

Interest& Interest::setNonce(uint32_t nonce) { m_nonce = nonce; invalidateWire(); return *this; }

Interest& Interest::refreshNonce() {
  uint32_t n = randomNonce();
  // Rules out drawing the old Nonce again, so the result differs from it.
  if (m_nonce)
    while (n == *m_nonce) n = randomNonce();
  m_nonce = n;
  invalidateWire();
  return *this;
}

Interest& Interest::unsetNonce() { m_nonce.reset(); invalidateWire(); return *this; }

Interest& Interest::setInterestLifetime(time::milliseconds lifetime) {
  m_lifetime = lifetime < time::milliseconds(0) ? time::milliseconds(0) : lifetime;
  invalidateWire();
  return *this;
}

Interest& Interest::setHopLimit(std::optional<uint8_t> hop) { m_hopLimit = hop; invalidateWire(); return *this; }

Interest& Interest::setForwardingHint(const std::vector<Name>& delegations) {
  m_forwardingHint.clear();
  // Stored encoded, the same form decode() leaves. An empty list drops the whole ForwardingHint
  // element.
  for (const auto& d : delegations) m_forwardingHint.push_back(d.wireEncode());
  invalidateWire();
  return *this;
}

// An ApplicationParameters block is used as it is, another type is wrapped in one, and an invalid
// block removes the parameters. m_tail is kept, so set the parameters before signing: an earlier
// signature does not cover the new ones.
Interest& Interest::setParameters(const Block& parameters) {
  if (!parameters.isValid()) return unsetParameters();
  if (parameters.type() == tlv::ApplicationParameters)
    m_parameters = parameters;
  else
    m_parameters = encoding::makeNestedBlock(tlv::ApplicationParameters, {parameters});
  recomputeDigest();
  invalidateWire();
  return *this;
}

Interest& Interest::setParameters(const uint8_t* value, size_t size) {
  m_parameters = Block(tlv::ApplicationParameters, value, size);
  recomputeDigest();
  invalidateWire();
  return *this;
}

Interest& Interest::unsetParameters() {
  m_parameters = Block();
  m_tail.clear();
  m_signatureInfo = Block();
  m_signatureValue = Block();
  // The digest component goes too, since decode() with verifyDigest refuses one without
  // parameters.
  Name n;
  for (const auto& c : m_name)
    if (c.type() != tlv::ParametersSha256DigestComponent) n.append(c);
  m_name = n;
  invalidateWire();
  return *this;
}

void Interest::setSignature(const Block& signatureInfo, const Block& signatureValue) {
  // Signature elements are encoded only behind ApplicationParameters, so an empty one is added
  // when there is none.
  if (!m_parameters.isValid()) m_parameters = Block(tlv::ApplicationParameters);
  // Replaces the first element of that type where it stands, or erases it when b is invalid. Only
  // when none exists is b inserted, at insertAt.
  auto put = [this](const Block& b, uint32_t type, size_t insertAt) {
    for (size_t i = 0; i < m_tail.size(); ++i) {
      if (m_tail[i].type() != type) continue;
      if (b.isValid()) m_tail[i] = b;
      else m_tail.erase(m_tail.begin() + static_cast<ptrdiff_t>(i));
      return;
    }
    if (b.isValid()) m_tail.insert(m_tail.begin() + static_cast<ptrdiff_t>(std::min(insertAt, m_tail.size())), b);
  };
  // Where a new info goes: before an existing value, else at the end. A tail of {other, value}
  // gives 1, hence {other, info, value}.
  size_t valueAt = m_tail.size();
  for (size_t i = 0; i < m_tail.size(); ++i)
    if (m_tail[i].type() == tlv::InterestSignatureValue) { valueAt = i; break; }
  put(signatureInfo, tlv::InterestSignatureInfo, valueAt);   // the info always precedes the value
  put(signatureValue, tlv::InterestSignatureValue, m_tail.size());
  m_signatureInfo = signatureInfo;
  m_signatureValue = signatureValue;
  recomputeDigest();
  invalidateWire();
}

// Hashes the parameters and then m_tail, the same bytes encodeInto() writes from
// ApplicationParameters on. So it has to run after each change to either, or receivers that verify
// the digest refuse the Interest.
Status Interest::recomputeDigest() {
  if (!m_parameters.isValid()) return Status::OK();
  util::Sha256 h;
  h.update(m_parameters.wire(), m_parameters.size());
  for (const auto& t : m_tail) h.update(t.wire(), t.size());
  Buffer d = h.finalize();
  name::Component dc(tlv::ParametersSha256DigestComponent, d);
  size_t count = countParamsDigests(m_name);
  Name n;
  for (const auto& c : m_name) {
    if (c.type() != tlv::ParametersSha256DigestComponent) n.append(c);
    else if (count == 1) n.append(dc);
  }
  if (count != 1) n.append(dc);
  m_name = n;
  return Status::OK();
}

// Gathers the bytes a signature covers: name components without the Name header, then the
// parameters and the tail up to and including the signature info. To sign, call setSignature()
// with the info and an invalid value, sign this result, then call it again with both.
Buffer Interest::extractSignedPortion() const {
  Buffer out;
  for (const auto& c : m_name) {
    // The digest also covers the signature value, which does not exist yet at signing, so it
    // cannot be part of the signed bytes.
    if (c.type() == tlv::ParametersSha256DigestComponent) continue;
    tlv::writeHeader(out, c.type(), c.value_size());
    out.insert(out.end(), c.value().begin(), c.value().end());
  }
  if (!m_parameters.isValid()) return out;
  appendBlock(out, m_parameters);
  for (const auto& t : m_tail) {
    appendBlock(out, t);
    if (t.type() == tlv::InterestSignatureInfo) break;
  }
  return out;
}

bool Interest::matchesData(const Data& data) const {
  const Name& dn = data.getName();
  // A name one component longer than the Data's, ending in an implicit digest, can only match the
  // full name. The cheap length test comes first, so other Interests do not ask for the Data's
  // digest.
  if (m_name.size() == dn.size() + 1 && m_name.at(-1).isImplicitSha256Digest())
    return m_name == data.getFullName();
  // With CanBePrefix, /a matches Data /a and /a/b; without it, only /a. MustBeFresh plays no part
  // here.
  if (m_canBePrefix) return m_name.isPrefixOf(dn);
  return m_name == dn;
}

// Nonce, lifetime, hop limit and forwarding hint are not compared. Differing parameters still tell
// two Interests apart through the digest in their names.
bool Interest::matchesInterest(const Interest& other) const {
  return m_name == other.m_name && m_canBePrefix == other.m_canBePrefix && m_mustBeFresh == other.m_mustBeFresh;
}

std::string Interest::toUri() const {
  std::string out = m_name.toUri();
  // Turns to & after the first item, as in /a?CanBePrefix&Nonce=0000002a for Nonce 42.
  char delim = '?';
  auto add = [&](const std::string& s) { out.push_back(delim); out += s; delim = '&'; };
  if (m_canBePrefix) add("CanBePrefix");
  if (m_mustBeFresh) add("MustBeFresh");
  // Reads m_nonce directly: getNonce() would draw one, and printing would then change the
  // Interest.
  if (m_nonce) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", *m_nonce);
    add(std::string("Nonce=") + hex);
  }
  if (m_lifetime != DEFAULT_INTEREST_LIFETIME) add("Lifetime=" + std::to_string(m_lifetime.count()));
  if (m_hopLimit) add("HopLimit=" + std::to_string(*m_hopLimit));
  return out;
}

std::ostream& operator<<(std::ostream& os, const Interest& interest) { return os << interest.toUri(); }

} // namespace ndn
