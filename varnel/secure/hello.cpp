/*
 * Builds and reads the two rendezvous messages as nested TLV elements. Encoding assembles a field
 * list and wraps it in the outer type; signedPortion does the same without the signature. Parsing
 * runs in stages: readFields checks structure and order, readCommon takes version, share and
 * flags, and readIdentity takes the key name, key and signature. Each stage stops the parse at its
 * first failure and leaves the reason in why.
 */
#include "varnel/secure/hello.hpp"

#include "ndn/security/raw-tlv.hpp"
#include "ndn/tlv.hpp"

#include <vector>

namespace secure {
namespace {

using ndn::Block;
using ndn::Buffer;
namespace enc = ndn::encoding;

Block bytesBlock(uint32_t type, const Buffer& b) { return enc::makeBinaryBlock(type, b.data(), b.size()); }

// Wraps the fields in one outer element. A hello without identity has fields of 3, 34 and 3 bytes,
// so its outer length is 40 and the whole wire 42 bytes.
Buffer wireOf(uint32_t type, const std::vector<Block>& fields)
{
  return enc::makeNestedBlock(type, fields).wireBuffer();
}

std::vector<Block> commonFields(uint64_t version, const Buffer& share, uint64_t flags)
{
  return {enc::makeNonNegativeIntegerBlock(VERSION_TYPE, version), bytesBlock(SHARE_TYPE, share),
          enc::makeNonNegativeIntegerBlock(FLAGS_TYPE, flags)};
}

std::vector<Block> identityFields(const ndn::Name& keyName, const Buffer& spki)
{
  return {keyName.wireEncode(), bytesBlock(SPKI_TYPE, spki)};
}

// The fields of one message as read, before they are checked.
struct Fields {
  // Returns a pointer into list, valid until list changes. The elements themselves point into the
  // parsed buffer, which must outlive them.
  const ndn::rawtlv::Element* find(uint64_t type) const
  {
    for (const auto& e : list)
      if (e.type == type)
        return &e;
    return nullptr;
  }
  std::vector<ndn::rawtlv::Element> list;
};

bool readFields(const uint8_t* buf, size_t size, uint32_t outerType, Fields& out, std::string& why)
{
  if (buf == nullptr || size == 0) {
    why = "empty";
    return false;
  }
  // Checked before any reading, so an oversized message costs no parsing.
  if (size > MAX_HELLO_SIZE) {
    why = "too long (" + std::to_string(size) + " bytes)";
    return false;
  }
  const uint8_t* pos = buf;
  const uint8_t* end = buf + size;
  ndn::rawtlv::Element outer;
  // readElement moves pos past the element, so pos must land on end; trailing bytes refuse the
  // message.
  if (!ndn::rawtlv::readElement(pos, end, outer) || pos != end) {
    why = "not one whole TLV element";
    return false;
  }
  if (outer.type != outerType) {
    why = "element of type " + std::to_string(outer.type) + ", not " + std::to_string(outerType);
    return false;
  }
  // Known fields once each, in increasing type order (Name, type 7, may come anywhere it is
  // expected by the order below); unknown even types are skipped.
  const uint64_t order[] = {VERSION_TYPE, SHARE_TYPE, FLAGS_TYPE, ndn::tlv::Name, SPKI_TYPE, SIGNATURE_TYPE};
  // Index in order[] of the lowest field still allowed. After Version it is 1; if Flags (index 2)
  // follows, it becomes 3 and a later Share (index 1) is refused. Gaps pass here, and missing
  // fields are caught by readCommon and readIdentity.
  size_t next = 0;
  pos = outer.value;
  while (pos < outer.end()) {
    ndn::rawtlv::Element e;
    if (!ndn::rawtlv::readElement(pos, outer.end(), e)) {
      why = "a field runs past the end";
      return false;
    }
    size_t i = 0;
    while (i < sizeof order / sizeof order[0] && order[i] != e.type)
      ++i;
    if (i == sizeof order / sizeof order[0]) {
      // Type 207 would refuse the message, while 204 is skipped and leaves next alone. Name is odd
      // too, but is found in the table before this test.
      if (e.type % 2 == 1) {
        why = "unknown critical field of type " + std::to_string(e.type);
        return false;
      }
      continue;
    }
    // A repeat is caught by the same test: a second Version has index 0 when next is already at
    // least 1.
    if (i < next) {
      why = "field of type " + std::to_string(e.type) + " repeated or out of order";
      return false;
    }
    next = i + 1;
    out.list.push_back(e);
  }
  return true;
}

bool readCommon(const Fields& f, uint64_t& version, Buffer& share, uint64_t& flags, std::string& why)
{
  const auto* v = f.find(VERSION_TYPE);
  const auto* s = f.find(SHARE_TYPE);
  const auto* fl = f.find(FLAGS_TYPE);
  if (v == nullptr || s == nullptr || fl == nullptr) {
    why = "version, share or flags missing";
    return false;
  }
  if (!ndn::rawtlv::readNonNegativeInteger(*v, version) || version != HELLO_VERSION) {
    why = "unsupported version";
    return false;
  }
  // The length must match exactly, as the share is copied whole and handed to the key agreement.
  if (s->length != SHARE_SIZE) {
    why = "share of " + std::to_string(s->length) + " bytes, not " + std::to_string(SHARE_SIZE);
    return false;
  }
  share.assign(s->value, s->end());
  // The flags are kept as read, unknown bits included, because signedPortion encodes them again
  // and must give the signer's bytes.
  if (!ndn::rawtlv::readNonNegativeInteger(*fl, flags)) {
    why = "bad flags";
    return false;
  }
  return true;
}

// Key name, key and signature: all or (when optional) none.
bool readIdentity(const Fields& f, bool optional, ndn::Name& keyName, Buffer& spki, Buffer& sig, std::string& why)
{
  const auto* n = f.find(ndn::tlv::Name);
  const auto* k = f.find(SPKI_TYPE);
  const auto* s = f.find(SIGNATURE_TYPE);
  // Only a message with none of the three fields counts as unsigned; one or two of them fall
  // through to the error below.
  if (optional && n == nullptr && k == nullptr && s == nullptr)
    return true;
  if (n == nullptr || k == nullptr || s == nullptr) {
    why = "key name, key or signature missing";
    return false;
  }
  Block nameBlock;
  // Decoding the name needs its type and length bytes, so the block starts at begin, not at value.
  if (!Block::fromBuffer(n->begin, n->size(), nameBlock).ok() || !ndn::Name::fromBlock(nameBlock, keyName).ok() ||
      keyName.empty()) {
    why = "bad key name";
    return false;
  }
  // Refusing an empty key keeps hasIdentity(), which looks only at spki, true for every hello that
  // carried an identity.
  if (k->length == 0 || k->length > MAX_SPKI_SIZE) {
    why = "key of " + std::to_string(k->length) + " bytes";
    return false;
  }
  if (s->length == 0 || s->length > MAX_SIGNATURE_SIZE) {
    why = "signature of " + std::to_string(s->length) + " bytes";
    return false;
  }
  spki.assign(k->value, k->end());
  sig.assign(s->value, s->end());
  return true;
}

} // namespace

Buffer signedPortion(const ClientHello& h)
{
  std::vector<Block> f = commonFields(h.version, h.share, h.flags);
  if (h.hasIdentity())
    for (Block& b : identityFields(h.keyName, h.spki))
      f.push_back(b);
  return wireOf(CLIENT_HELLO_TYPE, f);
}

Buffer encode(const ClientHello& h)
{
  std::vector<Block> f = commonFields(h.version, h.share, h.flags);
  if (h.hasIdentity()) {
    for (Block& b : identityFields(h.keyName, h.spki))
      f.push_back(b);
    f.push_back(bytesBlock(SIGNATURE_TYPE, h.signature));
  }
  return wireOf(CLIENT_HELLO_TYPE, f);
}

// Unlike the client's version, the identity fields are added unconditionally, since an accept must
// carry them.
Buffer signedPortion(const ServerAccept& a)
{
  std::vector<Block> f = commonFields(a.version, a.share, a.flags);
  for (Block& b : identityFields(a.keyName, a.spki))
    f.push_back(b);
  return wireOf(SERVER_ACCEPT_TYPE, f);
}

Buffer encode(const ServerAccept& a)
{
  std::vector<Block> f = commonFields(a.version, a.share, a.flags);
  for (Block& b : identityFields(a.keyName, a.spki))
    f.push_back(b);
  f.push_back(bytesBlock(SIGNATURE_TYPE, a.signature));
  return wireOf(SERVER_ACCEPT_TYPE, f);
}

// Fills a local hello and moves it to out only at the end, so a refused message leaves out
// unchanged.
bool parse(const uint8_t* buf, size_t size, ClientHello& out, std::string& why)
{
  Fields f;
  ClientHello h;
  if (!readFields(buf, size, CLIENT_HELLO_TYPE, f, why) || !readCommon(f, h.version, h.share, h.flags, why) ||
      !readIdentity(f, true, h.keyName, h.spki, h.signature, why))
    return false;
  out = std::move(h);
  return true;
}

bool parse(const uint8_t* buf, size_t size, ServerAccept& out, std::string& why)
{
  Fields f;
  ServerAccept a;
  if (!readFields(buf, size, SERVER_ACCEPT_TYPE, f, why) || !readCommon(f, a.version, a.share, a.flags, why) ||
      !readIdentity(f, false, a.keyName, a.spki, a.signature, why))
    return false;
  out = std::move(a);
  return true;
}

// Splits at the first zero only, because the extension is binary and may hold zeros itself. "/c",
// a zero and "XY" give prefix "/c" and extension "XY". A message ending in its zero has hasZero
// true and an empty extension, which tells it apart from one with no zero.
RendezvousParts splitRendezvous(const std::string& message)
{
  RendezvousParts p;
  size_t zero = message.find('\0');
  p.prefix = message.substr(0, zero);
  if (zero != std::string::npos) {
    p.hasZero = true;
    p.extension = message.substr(zero + 1);
  }
  return p;
}

} // namespace secure
