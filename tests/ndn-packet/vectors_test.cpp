// Every packet-layer vector made with ndn-cxx: decode, check the fields, encode again to the same
// bytes, and build from the fields to the same bytes.
#include "vectors.hpp"

#include "ndn/data.hpp"
#include "ndn/interest.hpp"
#include "ndn/lp/packet.hpp"
#include "ndn/name.hpp"
#include "ndn/util/sha256.hpp"

#include <gtest/gtest.h>

using namespace ndn;
using testvec::fromHex;
using testvec::startsWith;
using testvec::toHex;
using testvec::Vector;

namespace {

// Runs one test case for each packet-layer vector of the file. packetVectors loads and filters the
// records by id prefix, the instantiation turns each into a named case, and MatchesNdnCxx sends it
// to a checker by the same prefixes. The checkers decode the recorded bytes, compare the fields,
// and encode again both from the decoded object and, where the vector gives enough, from its text
// fields. An id that passes the filter but matches no other prefix ends up in checkLp, so a new
// kind has to be added to both the filter and the dispatch.
bool isPacketVector(const Vector& v) {
  for (const char* p : {"name-", "nni-", "interest-", "data-", "lp-", "cap-nfd-nack-noroute"})
    if (startsWith(v.id, p) && !startsWith(v.id, "data-cr-")) return true;
  return false;
}

std::vector<Vector> packetVectors() {
  std::vector<Vector> out;
  for (auto& v : testvec::loadVectors())
    if (isPacketVector(v)) out.push_back(v);
  return out;
}

Block blockFromHex(const std::string& hex) {
  Buffer b = fromHex(hex);
  Block out;
  Status st = Block::fromBuffer(b.data(), b.size(), out);
  // A non-fatal check, because ASSERT macros can only be used in functions returning void. After a
  // failure the caller still gets a Block and goes on.
  EXPECT_TRUE(st.ok()) << st.message();
  return out;
}

// Text between the first '("' and the following '")' of an input line.
std::string quotedArg(const std::string& input) {
  // For Name("/a") the opening pair is at 4 and the closing pair at 8, so 8 - 4 - 2 gives the 2
  // characters "/a". If the first search fails, the second starts at npos and fails too, which the
  // next check covers.
  size_t a = input.find("(\"");
  size_t b = input.find("\")", a);
  if (a == std::string::npos || b == std::string::npos) return std::string();
  return input.substr(a + 2, b - a - 2);
}

// "8:61 50:03" into components.
std::vector<name::Component> parseComponents(const std::string& line) {
  std::vector<name::Component> out;
  // Text up to the first '=' is a label and is skipped. A line without '=' gives no components,
  // which the size check in checkName then reports for a non-empty name.
  size_t eq = line.find('=');
  if (eq == std::string::npos) return out;
  std::string rest = line.substr(eq + 1);
  size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    // An opening parenthesis starts a trailing note, so parsing ends there.
    if (pos >= rest.size() || rest[pos] == '(') break;
    size_t end = rest.find(' ', pos);
    std::string tok = rest.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // "8:61" becomes type 8 with the value byte 61; nothing after the colon means an empty value.
    size_t c = tok.find(':');
    out.emplace_back(static_cast<uint32_t>(std::stoul(tok.substr(0, c))), fromHex(tok.substr(c + 1)));
    if (end == std::string::npos) break;
    pos = end;
  }
  return out;
}

void checkName(const Vector& v) {
  Name built;
  // Two ids are built by calls because their input is not one quoted URI. The periods here are
  // appended as literal component bytes; as URIs, "/." and "/.." would be refused.
  if (v.id == "name-from-bytes-periods") {
    built.append(name::Component()).append(".").append("..");
  } else if (v.id == "name-appendNumber") {
    // appendNumber of ndn-cxx makes GENERIC components holding the NonNegativeInteger.
    built.appendNumber(tlv::GenericNameComponent, 0).appendNumber(tlv::GenericNameComponent, 1000);
  } else {
    std::string uri = quotedArg(v.get("input"));
    Name parsed;
    Status st = Name::fromUri(uri, parsed);
    // Where the vector records an exception, this library reports a failed Status, or an invalid
    // empty Name from the constructor. There is no wire to compare, so the check ends here.
    if (v.has("throws")) {
      EXPECT_FALSE(st.ok()) << "accepted " << uri;
      Name ctor(uri);
      EXPECT_FALSE(ctor.isValid());
      EXPECT_TRUE(ctor.empty());
      return;
    }
    ASSERT_TRUE(st.ok()) << uri << ": " << st.message();
    EXPECT_TRUE(Name(uri).isValid());
    built = parsed;
  }
  EXPECT_EQ(toHex(built.wireEncode()), v.word("hex"));
  EXPECT_EQ(built.toUri(), v.get("uri"));
  if (v.has("uri-canonical")) {
    EXPECT_EQ(built.toUri(true), v.get("uri-canonical"));
  }

  Name decoded;
  // Decoding starts from the recorded hex and not from the bytes just built, so an encoder mistake
  // cannot be hidden by a matching decoder mistake.
  Status st = Name::fromBlock(blockFromHex(v.word("hex")), decoded);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(decoded, built);
  EXPECT_EQ(toHex(decoded.wireEncode()), v.word("hex"));
  if (v.has("components")) {
    auto comps = parseComponents(v.get("components"));
    ASSERT_EQ(decoded.size(), comps.size());
    for (size_t i = 0; i < comps.size(); ++i) EXPECT_EQ(decoded[i], comps[i]) << "component " << i;
  }
  // Both printed forms parse back to the same Name.
  EXPECT_EQ(Name(built.toUri()), built);
  EXPECT_EQ(Name(built.toUri(true)), built);
}

void checkNni(const Vector& v) {
  std::string input = v.get("input");
  size_t comma = input.rfind(',');
  // The number is the last argument of the recorded call. stoull skips the blank after the comma
  // and stops at the closing parenthesis, so " 1000)" reads as 1000.
  uint64_t n = std::stoull(input.substr(comma + 1));
  Block b = encoding::makeNonNegativeIntegerBlock(tlv::InterestLifetime, n);
  EXPECT_EQ(toHex(b), v.word("hex"));
  EXPECT_EQ(toHex(b.value(), b.value_size()), v.word("nni-value-only"));
  uint64_t back = 0;
  ASSERT_TRUE(encoding::readNonNegativeInteger(blockFromHex(v.word("hex")), back).ok());
  EXPECT_EQ(back, n);
}

// The optional members tell an item missing from the query apart from one that is present with a
// default value; checkInterest needs that for hasNonce and the hop limit.
struct UriQuery {
  std::string name;
  bool canBePrefix = false, mustBeFresh = false;
  std::optional<uint32_t> nonce;
  std::optional<int64_t> lifetime;
  std::optional<int> hopLimit;
};

UriQuery parseInterestUri(const std::string& uri) {
  UriQuery q;
  // Without a '?' the position is npos, so the name takes the whole string and the query keeps its
  // defaults.
  size_t qm = uri.find('?');
  q.name = uri.substr(0, qm);
  if (qm == std::string::npos) return q;
  std::string rest = uri.substr(qm + 1);
  size_t pos = 0;
  // The bound includes the end of the string, so an empty item after a last '&' is still looked at
  // and reported as unknown.
  while (pos <= rest.size()) {
    // In "CanBePrefix&Lifetime=1000" the first item ends at 11 and the next begins at 12. The last
    // item has no '&' and runs to the end.
    size_t amp = rest.find('&', pos);
    std::string kv = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (kv == "CanBePrefix") q.canBePrefix = true;
    else if (kv == "MustBeFresh") q.mustBeFresh = true;
    else if (startsWith(kv, "Nonce=")) q.nonce = static_cast<uint32_t>(std::stoul(kv.substr(6), nullptr, 16));
    else if (startsWith(kv, "Lifetime=")) q.lifetime = std::stoll(kv.substr(9));
    else if (startsWith(kv, "HopLimit=")) q.hopLimit = std::stoi(kv.substr(9));
    else ADD_FAILURE() << "unknown query item " << kv;
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return q;
}

void checkInterest(const Vector& v) {
  Block wire = blockFromHex(v.word("hex"));
  Interest in;
  if (v.id == "interest-appparams-nodigest") {
    EXPECT_FALSE(Interest::decode(wire, in).ok()) << "digest check must refuse it";
    ASSERT_TRUE(Interest::decode(wire, in, false).ok()) << "a forwarder passes it on";
    EXPECT_EQ(in.getName(), Name("/aaa/nfd/vpn/server_base"));
    EXPECT_TRUE(in.hasParameters());
    // The name has no digest component, and encoding must hand it back that way and not insert
    // one.
    EXPECT_EQ(toHex(in.wireEncode()), v.word("hex"));
    return;
  }
  Status st = Interest::decode(wire, in);
  ASSERT_TRUE(st.ok()) << st.message();
  // The expected fields come from the vector's text, so they do not depend on the decoder under
  // test.
  UriQuery q = parseInterestUri(v.get("uri"));
  EXPECT_EQ(in.toUri(), v.get("uri"));
  EXPECT_EQ(in.getName().toUri(), q.name);
  if (v.has("name-uri")) {
    EXPECT_EQ(in.getName().toUri(), v.get("name-uri"));
  }
  EXPECT_EQ(in.getCanBePrefix(), q.canBePrefix);
  EXPECT_EQ(in.getMustBeFresh(), q.mustBeFresh);
  EXPECT_EQ(in.hasNonce(), q.nonce.has_value());
  if (q.nonce) {
    EXPECT_EQ(in.getNonce(), *q.nonce);
  }
  // An Interest without a lifetime element must report the default of 4000 ms.
  EXPECT_EQ(in.getInterestLifetime().count(), q.lifetime.value_or(4000));
  EXPECT_EQ(in.getHopLimit().has_value(), q.hopLimit.has_value());
  if (q.hopLimit) {
    EXPECT_EQ(*in.getHopLimit(), *q.hopLimit);
  }

  // Re-encode from the decoded fields (setNonce drops the cached wire).
  if (in.hasNonce()) {
    Interest again = in;
    again.setNonce(in.getNonce());
    EXPECT_EQ(toHex(again.wireEncode()), v.word("hex"));
  }

  // Build from the fields of the vector alone.
  if (!q.nonce) return;
  Name base(q.name);
  if (v.has("applicationparameters-tlv")) base = base.getPrefix(-1);   // the digest is recomputed
  Interest built(base, time::milliseconds(q.lifetime.value_or(4000)));
  built.setCanBePrefix(q.canBePrefix).setMustBeFresh(q.mustBeFresh).setNonce(*q.nonce);
  if (q.hopLimit) built.setHopLimit(static_cast<uint8_t>(*q.hopLimit));
  if (v.has("applicationparameters-tlv")) {
    Block params = blockFromHex(v.word("applicationparameters-tlv"));
    // elements() is filled by parse(). The recorded TLV is the outer parameters element, and
    // exactly one element is expected inside it.
    ASSERT_TRUE(params.parse().ok());
    ASSERT_EQ(params.elements().size(), 1u);
    built.setParameters(params.elements()[0]);   // a type-129 block becomes the value of 36
    EXPECT_EQ(toHex(built.getParameters()), v.word("applicationparameters-tlv"));
    // setParameters puts the digest of the parameters into the name as its last component, so the
    // name changes along with the parameters.
    EXPECT_EQ(toHex(built.getName().at(-1).value()), v.word("params-digest"));
    EXPECT_EQ(toHex(built.getName().wireEncode()), v.word("name-hex"));
  }
  EXPECT_EQ(toHex(built.wireEncode()), v.word("hex"));
}

void checkData(const Vector& v) {
  Block wire = blockFromHex(v.word("hex"));
  Data d;
  Status st = Data::decode(wire, d);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(d.getName().toUri(), v.get("uri"));
  EXPECT_EQ(d.getFullName().toUri(), v.get("full-name"));
  EXPECT_EQ(d.getSignatureInfo().getSignatureType(), tlv::DigestSha256);
  EXPECT_FALSE(d.getSignatureInfo().hasKeyLocator());
  EXPECT_EQ(toHex(d.getSignatureValue().value(), d.getSignatureValue().value_size()), v.word("signature-value"));
  // A DigestSha256 signature is the plain SHA-256 of the signed portion, so this shows that
  // extractSignedPortion returns exactly the right range of bytes.
  EXPECT_EQ(toHex(util::sha256(d.extractSignedPortion())), v.word("signature-value"));
  if (v.has("size")) {
    EXPECT_EQ(std::to_string(wire.size()), v.word("size"));
  }
  if (v.has("content-hex")) {
    EXPECT_EQ(toHex(d.getContent().value(), d.getContent().value_size()), v.word("content-hex"));
  }
  // The content repeats every 251 bytes, so byte 251 is 0 and byte 256 is 5; a block shifted by
  // 256 would therefore show. ASSERT stops at the first wrong byte instead of reporting thousands.
  if (v.id == "data-8012") {
    ASSERT_EQ(d.getContent().value_size(), 8012u);
    for (size_t k = 0; k < 8012; ++k) ASSERT_EQ(d.getContent().value()[k], k % 251) << "byte " << k;
  }
  // Content that is present but empty must stay distinct from absent Content: the block is valid
  // and has size 0.
  if (v.id == "data-empty-content") {
    EXPECT_TRUE(d.getContent().isValid());
    EXPECT_EQ(d.getContent().value_size(), 0u);
  }

  // Build again from the decoded fields and sign with DigestSha256.
  Data built(d.getName());
  built.setContent(d.getContent().value(), d.getContent().value_size());
  if (d.getFreshnessPeriod().count() > 0) built.setFreshnessPeriod(d.getFreshnessPeriod());
  // SignatureInfo is part of the signed portion, so it must be set before the hash is taken. The
  // signature value is outside that portion and can be added last.
  built.setSignatureInfo(SignatureInfo(tlv::DigestSha256));
  built.setSignatureValue(util::sha256(built.extractSignedPortion()));
  EXPECT_EQ(toHex(built.wireEncode()), v.word("hex"));
  EXPECT_EQ(built.getFullName(), d.getFullName());
}

// The reason is read from the id. Ids naming none of the three, such as the empty-header vector,
// expect NONE.
lp::NackReason reasonOf(const std::string& id) {
  if (id.find("noroute") != std::string::npos) return lp::NackReason::NO_ROUTE;
  if (id.find("duplicate") != std::string::npos) return lp::NackReason::DUPLICATE;
  if (id.find("congestion") != std::string::npos) return lp::NackReason::CONGESTION;
  return lp::NackReason::NONE;
}

// Searches the unfiltered file on each call. An unknown id records a failure and returns an empty
// string, so the comparison made with it fails as well.
std::string hexOf(const std::string& id) {
  for (auto& v : testvec::loadVectors())
    if (v.id == id) return v.word("hex");
  ADD_FAILURE() << "no vector " << id;
  return std::string();
}

void checkLp(const Vector& v) {
  Block wire = blockFromHex(v.word("hex"));
  lp::NetPacket np;
  Status st = lp::decodeNetPacket(wire, np);
  ASSERT_TRUE(st.ok()) << st.message();
  // The same wire is decoded twice: np holds the network packet found inside, pkt the link-layer
  // packet with its optional Nack header.
  lp::Packet pkt;
  ASSERT_TRUE(lp::Packet::decode(wire, pkt).ok());

  if (v.id == "lp-fragment-only-interest" || v.id == "lp-fragment-only-data") {
    bool isInterest = v.id == "lp-fragment-only-interest";
    EXPECT_EQ(np.kind, isInterest ? lp::NetPacket::Kind::Interest : lp::NetPacket::Kind::Data);
    // np.wire must be the inner packet alone, byte for byte the vector that was wrapped, while pkt
    // encodes back to the wrapped form.
    EXPECT_EQ(toHex(np.wire), hexOf(isInterest ? "interest-plain" : "data-hdr13"));
    EXPECT_FALSE(pkt.nack.has_value());
    EXPECT_EQ(toHex(pkt.wireEncode()), v.word("hex"));
    return;
  }
  ASSERT_EQ(np.kind, lp::NetPacket::Kind::Nack);
  EXPECT_EQ(np.nack.getReason(), reasonOf(v.id));
  if (v.id == "cap-nfd-nack-noroute") {
    EXPECT_EQ(np.interest.getName(), Name("/ref/noroute/raw1"));
    EXPECT_EQ(np.interest.getNonce(), 0x01020304u);
    EXPECT_EQ(np.interest.getInterestLifetime(), time::milliseconds(1000));
  } else {
    // Apart from the captured Nack, whose Interest is checked by its fields above, these vectors
    // all return the Interest of interest-plain.
    EXPECT_EQ(toHex(np.nack.getInterest().wireEncode()), hexOf("interest-plain"));
  }
  // ndn-cxx always writes the reason, so an empty Nack header comes back as reason 0.
  std::string expect = v.id == "lp-nack-empty-header" ? hexOf("lp-nack-reason-none") : v.word("hex");
  // Two encoding paths must agree: one from the Nack object and one from the decoded link packet.
  EXPECT_EQ(toHex(lp::encodeNack(np.nack)), expect);
  EXPECT_EQ(toHex(pkt.wireEncode()), expect);

  // Built from the fields: the Interest of interest-plain and the reason.
  if (v.id != "cap-nfd-nack-noroute") {
    Interest i(Name("/a/b"), time::milliseconds(1000));
    i.setNonce(0x01020304);
    EXPECT_EQ(toHex(lp::encodeNack(lp::Nack(i, reasonOf(v.id)))), expect);
  }
}

class VectorTest : public ::testing::TestWithParam<Vector> {};

TEST_P(VectorTest, MatchesNdnCxx) {
  const Vector& v = GetParam();
  if (startsWith(v.id, "name-")) checkName(v);
  else if (startsWith(v.id, "nni-")) checkNni(v);
  else if (startsWith(v.id, "interest-")) checkInterest(v);
  else if (startsWith(v.id, "data-")) checkData(v);
  else checkLp(v);
}

// The table is read before any test runs, so a missing file gives no cases here; the test after
// this one turns that into a failure.
INSTANTIATE_TEST_SUITE_P(All, VectorTest, ::testing::ValuesIn(packetVectors()),
                         [](const ::testing::TestParamInfo<Vector>& info) {
                           std::string n;
                           // Test names may hold only letters, digits and underscores, so
                           // "lp-nack-empty-header" becomes "lp_nack_empty_header". Ids must still
                           // differ after that. The cast is needed because isalnum is undefined
                           // for negative char values.
                           for (char c : info.param.id) n.push_back(isalnum(static_cast<unsigned char>(c)) ? c : '_');
                           return n;
                         });

// The file must be there: an empty table would pass silently.
TEST(VectorFile, HasEveryKind) {
  auto vs = packetVectors();
  for (const char* p : {"name-", "nni-", "interest-", "data-", "lp-", "cap-nfd-nack-noroute"}) {
    bool found = false;
    for (auto& v : vs) found = found || startsWith(v.id, p);
    EXPECT_TRUE(found) << "no vector of kind " << p << " in " << testvec::vectorFile();
  }
}

} // namespace
