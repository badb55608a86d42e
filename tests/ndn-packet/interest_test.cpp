// Interest v0.3: decoding rules, nonce and lifetime handling, parameters digest, signed form,
// Data matching.
#include "vectors.hpp"

#include "ndn/data.hpp"
#include "ndn/interest.hpp"
#include "ndn/util/sha256.hpp"

#include <gtest/gtest.h>

using namespace ndn;
using testvec::fromHex;
using testvec::toHex;

namespace {

// An Interest TLV around the concatenated element hex.
Buffer interestOf(std::initializer_list<std::string> elements) {
  // An empty string adds nothing, which lets a caller pass an optional element as "" when it
  // should be absent.
  std::string v;
  for (const auto& e : elements) v += e;
  Buffer value = fromHex(v);
  Buffer out;
  tlv::writeHeader(out, tlv::Interest, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

const std::string N = "0703080161";                 // Name /a
// Both are flags: the presence of the element is the value, so their length has to be 0.
const std::string CBP = "2100", MBF = "1200";
const std::string FH = "1e050703080178";             // ForwardingHint { /x }
// Four nonce bytes, a lifetime of 03e8 = 1000 ms, a hop limit of 40 (64) and an empty
// ApplicationParameters element. AP has to stay above N_DIGEST, since objects at namespace scope
// are initialised in the order they are written and N_DIGEST hashes AP.
const std::string NONCE = "0a0401020304", LT = "0c0203e8", HL = "220140", AP = "2400";
// Name /a/params-sha256=<digest of 24 00> (33b67cb5...9ba2d3ce).
const std::string N_DIGEST = "0725080161" "0220" + toHex(util::sha256(fromHex(AP)));

TEST(InterestDecode, RulesOfTheDecoder) {
  // The two flags are the expected results with and without the parameters digest check. They
  // differ only in rows whose structure is sound but whose digest is missing, wrong or left
  // without parameters.
  struct Case { const char* what; Buffer wire; bool ok; bool okWithoutDigestCheck; };
  // Known elements must keep their order. One that is repeated or late is treated like an unknown
  // type: Nonce (10) is below 32 and therefore critical, so a second one fails, while HopLimit
  // (34) is even and above 31, so a second one is skipped. Types 9, 31 and 35 are critical by the
  // same rule, 40 and 510 (fd01fe) are not.
  const Case cases[] = {
      {"minimal", interestOf({N}), true, true},
      {"all fields in order", interestOf({N, CBP, MBF, FH, NONCE, LT, HL}), true, true},
      {"no Name", interestOf({NONCE}), false, false},
      {"Name not first", interestOf({NONCE, N}), false, false},
      {"empty Name", interestOf({"0700", NONCE}), false, false},
      {"two Nonces", interestOf({N, NONCE, NONCE}), false, false},
      {"Nonce before MustBeFresh", interestOf({N, NONCE, MBF}), false, false},
      {"MustBeFresh before CanBePrefix", interestOf({N, MBF, CBP}), false, false},
      {"Lifetime before Nonce", interestOf({N, LT, NONCE}), false, false},
      {"two Lifetimes", interestOf({N, LT, LT}), false, false},
      {"CanBePrefix with a value", interestOf({N, "210100"}), false, false},
      {"MustBeFresh with a value", interestOf({N, "120100"}), false, false},
      {"Nonce of 3 bytes", interestOf({N, "0a03010203"}), false, false},
      {"Nonce of 5 bytes", interestOf({N, "0a050102030405"}), false, false},
      {"HopLimit of 2 bytes", interestOf({N, "22020101"}), false, false},
      {"Lifetime of 3 bytes", interestOf({N, "0c03000001"}), false, false},
      {"old Selectors (9)", interestOf({N, "0900", NONCE}), false, false},
      {"unknown critical 31", interestOf({N, "1f00"}), false, false},
      {"unknown odd type 35", interestOf({N, "2300"}), false, false},
      {"unknown non-critical 40 skipped", interestOf({N, "2800", NONCE}), true, true},
      {"unknown non-critical 3-octet type skipped", interestOf({N, NONCE, "fd01fe00"}), true, true},
      {"repeated HopLimit ignored", interestOf({N, HL, "220105"}), true, true},
      {"empty ForwardingHint", interestOf({N, "1e00"}), false, false},
      {"ForwardingHint with a non-Name", interestOf({N, "1e03080161"}), false, false},
      {"ForwardingHint with Delegation", interestOf({N, "1e0a1f081e0101" "0703080178"}), true, true},
      {"ForwardingHint with an empty-value Delegation", interestOf({N, "1e021f00"}), false, false},
      {"critical element after parameters", interestOf({N_DIGEST, AP, NONCE}), false, false},
      {"parameters with digest", interestOf({N_DIGEST, NONCE, AP}), true, true},
      {"parameters without digest", interestOf({N, NONCE, AP}), false, true},
      {"digest without parameters", interestOf({N_DIGEST, NONCE}), false, true},
      {"wrong digest", interestOf({N_DIGEST, NONCE, "240161"}), false, true},
      {"two digests", interestOf({"0747080161" "0220" + std::string(64, '0') + "0220" + std::string(64, '1'), AP}), false, false},
      {"zero-length Nonce", interestOf({N, "0a00"}), false, false},
      {"not an Interest", fromHex("0605" "0703080161"), false, false},
  };
  for (const auto& c : cases) {
    Interest i;
    Status st = Interest::decode(c.wire.data(), c.wire.size(), i);
    EXPECT_EQ(st.ok(), c.ok) << c.what << ": " << st.message();
    // Passing false turns off the digest comparison but not the structural rules: a Name with two
    // digest components still fails. The object from the first decode is reused, so its state must
    // not influence the second.
    Status fw = Interest::decode(c.wire.data(), c.wire.size(), i, false);
    EXPECT_EQ(fw.ok(), c.okWithoutDigestCheck) << c.what << " (forwarder): " << fw.message();
  }
}

TEST(InterestDecode, FieldsAndWhatIsKept) {
  // Includes two things a fresh encoding would not reproduce: a Delegation around the hint's Name
  // and a second HopLimit. The hint length 0a is the Delegation header (2), its first element (3)
  // and the Name (5).
  Buffer w = interestOf({N, CBP, MBF, "1e0a1f081e0101" "0703080178", NONCE, LT, HL, "220105"});
  Interest i;
  ASSERT_TRUE(Interest::decode(w.data(), w.size(), i).ok());
  EXPECT_TRUE(i.getCanBePrefix());
  EXPECT_TRUE(i.getMustBeFresh());
  ASSERT_EQ(i.getForwardingHint().size(), 1u);
  EXPECT_EQ(toHex(i.getForwardingHint()[0]), "0703080178") << "the Name inside the Delegation is kept";
  EXPECT_EQ(i.getNonce(), 0x01020304u);
  EXPECT_EQ(i.getInterestLifetime(), time::milliseconds(1000));
  EXPECT_EQ(i.getHopLimit(), std::optional<uint8_t>(0x40)) << "the first HopLimit wins";
  // Equality with w, the repeated HopLimit and the Delegation included, shows that the received
  // bytes were kept and not rebuilt from the fields.
  EXPECT_EQ(toHex(i.wireEncode()), toHex(w)) << "a decoded Interest forwards its own bytes";

  // Changing the HopLimit re-encodes; the Delegation comes out as a plain Name.
  i.setHopLimit(0x3f);
  // The second HopLimit disappears too, since it was skipped in decoding and is held in no field.
  EXPECT_EQ(toHex(i.wireEncode()), toHex(interestOf({N, CBP, MBF, FH, NONCE, LT, "22013f"})));

  // An unknown non-critical element after the parameters is covered by the digest.
  Buffer tailed = interestOf({"0725080161" "0220" + toHex(util::sha256(fromHex("2400" "fd01fe00"))), "0a0400000001", AP, "fd01fe00"});
  Interest t;
  ASSERT_TRUE(Interest::decode(tailed.data(), tailed.size(), t).ok());
  // The skipped element has to be remembered here, unlike one before the parameters, because
  // dropping it would make the digest in the Name wrong.
  ASSERT_EQ(t.getParametersTail().size(), 1u);
  // Sets the value the packet already has, so the expected bytes stay the same while the setter
  // forces a new encoding.
  t.setNonce(1);
  EXPECT_EQ(toHex(t.wireEncode()), toHex(tailed)) << "the tail is re-encoded after the parameters";
}

TEST(InterestNonce, DecodedWithoutNonceGetsOneWhenEncoded) {
  Buffer w = interestOf({N, LT});
  Interest i;
  ASSERT_TRUE(Interest::decode(w.data(), w.size(), i).ok());
  EXPECT_FALSE(i.hasNonce());
  // Encoding changes the object: a missing nonce is chosen here and stored, so the received bytes
  // cannot simply be returned for this Interest.
  const Block& out = i.wireEncode();
  ASSERT_TRUE(i.hasNonce());
  Interest back;
  ASSERT_TRUE(Interest::decode(out, back).ok());
  ASSERT_TRUE(back.hasNonce());
  // The nonce on the wire and the one in the object must be the same, otherwise the sender could
  // not recognise its own Interest.
  EXPECT_EQ(back.getNonce(), i.getNonce());
  EXPECT_EQ(back.getInterestLifetime(), time::milliseconds(1000));
}

TEST(InterestNonce, AssignedOnceAndKeptByCopies) {
  Interest a(Name("/a"));
  EXPECT_FALSE(a.hasNonce());
  // Taken before the first encoding, so it must not share the nonce that a receives on the next
  // line.
  Interest unsetCopy = a;
  Block w1 = a.wireEncode();
  ASSERT_TRUE(a.hasNonce());
  uint32_t n = a.getNonce();
  // A second encoding must reuse the stored nonce; drawing a new one would give different bytes.
  EXPECT_EQ(toHex(a.wireEncode()), toHex(w1));
  Interest copy = a;
  EXPECT_EQ(copy.getNonce(), n) << "a copy of an encoded Interest keeps its nonce";
  EXPECT_FALSE(unsetCopy.hasNonce()) << "a copy made before the nonce existed has none";

  // Nonce bytes are big-endian on the wire.
  a.setNonce(0xA1B2C3D4);
  EXPECT_NE(toHex(a.wireEncode()).find("0a04a1b2c3d4"), std::string::npos);
  // refreshNonce has to yield a value different from the current one on each call, not merely a
  // new random draw that might repeat it.
  for (int k = 0; k < 100; ++k) {
    uint32_t before = a.getNonce();
    a.refreshNonce();
    ASSERT_NE(a.getNonce(), before);
  }
  a.unsetNonce();
  EXPECT_FALSE(a.hasNonce());
  // With the nonce gone and the lifetime at its default, the URI is the bare name without a query
  // part.
  EXPECT_EQ(a.toUri(), "/a");
}

TEST(InterestLifetime, OmittedOnlyAtTheDefault) {
  struct Case { int64_t ms; const char* expectTail; };
  // 4000 ms is the default and is left out; 0 is a real value and is written. Widths go 1, 2, 4,
  // 8, so 100000 (0186a0) is padded to four bytes: 0c 04 00 01 86 a0.
  const Case cases[] = {{4000, ""}, {0, "0c0100"}, {3999, "0c020f9f"}, {4001, "0c020fa1"}, {100000, "0c04000186a0"}};
  for (const auto& c : cases) {
    Interest i(Name("/a"), time::milliseconds(c.ms));
    i.setNonce(0x01020304);
    EXPECT_EQ(toHex(i.wireEncode()), toHex(interestOf({N, NONCE, c.expectTail}))) << c.ms;
    Interest back;
    ASSERT_TRUE(Interest::decode(i.wireEncode(), back).ok());
    // For 4000 nothing was on the wire, so the decoder has to fill in the default itself.
    EXPECT_EQ(back.getInterestLifetime().count(), c.ms);
  }
}

TEST(InterestParameters, DigestComponentKeptRight) {
  Interest i(Name("/a"));
  i.setNonce(1);
  Buffer v1 = {1, 2, 3};
  i.setParameters(v1.data(), v1.size());
  ASSERT_EQ(i.getName().size(), 2u);
  EXPECT_TRUE(i.getName().at(-1).isParametersSha256Digest());
  // The digest covers the whole element, type and length included: 24 03 01 02 03, not just the
  // three value bytes.
  EXPECT_EQ(i.getName().at(-1).value(), util::sha256(fromHex("2403010203")));

  // New parameters replace the component instead of adding another.
  Buffer v2 = {9};
  i.setParameters(v2.data(), v2.size());
  ASSERT_EQ(i.getName().size(), 2u);
  EXPECT_EQ(i.getName().at(-1).value(), util::sha256(fromHex("240109")));
  Interest back;
  ASSERT_TRUE(Interest::decode(i.wireEncode(), back).ok()) << "the digest must verify";

  // A digest component in the middle is replaced where it stands.
  Name mid("/a");
  // A placeholder of 32 zero bytes: the component is found by its type, so its old value does not
  // matter.
  mid.append(name::Component(tlv::ParametersSha256DigestComponent, Buffer(32, 0))).append("z");
  Interest m(mid);
  m.setParameters(v2.data(), v2.size());
  // Still three components: the digest was overwritten at index 1 and no second one was appended,
  // which the decoder would refuse.
  ASSERT_EQ(m.getName().size(), 3u);
  EXPECT_EQ(m.getName().at(1).value(), util::sha256(fromHex("240109")));
  EXPECT_EQ(m.getName().at(2).toUri(), "z");

  // setName keeps the digest right; unsetParameters takes it away.
  i.setName(Name("/b/c"));
  // The name passed in has two components; the third is the digest, added because the parameters
  // are still set.
  ASSERT_EQ(i.getName().size(), 3u);
  EXPECT_TRUE(i.getName().at(-1).isParametersSha256Digest());
  i.unsetParameters();
  EXPECT_EQ(i.getName(), Name("/b/c"));
  EXPECT_FALSE(i.hasParameters());
  // Passes only if the digest component is really gone, since the decoder refuses a digest without
  // parameters.
  ASSERT_TRUE(Interest::decode(i.wireEncode(), back).ok());

  // A block of another type becomes the value of the type-36 element.
  Block inner = encoding::makeStringBlock(129, "/client/1700000000/0-1");
  i.setParameters(inner);
  EXPECT_EQ(i.getParameters().type(), tlv::ApplicationParameters);
  // The value starts with the inner block's own type byte, so the block was nested complete with
  // its header and not reduced to its value.
  EXPECT_EQ(i.getParameters().value()[0], 129);
  // The nested elements are read after parse() has split the value.
  ASSERT_TRUE(i.getParameters().parse().ok());
  ASSERT_EQ(i.getParameters().elements().size(), 1u);
  EXPECT_EQ(i.getParameters().elements()[0], inner);
  // A type-36 block is taken as it is.
  i.setParameters(Block(tlv::ApplicationParameters, Buffer{7}));
  EXPECT_EQ(toHex(i.getParameters()), "240107");
}

// Returns a pointer into the caller's vector, valid only as long as that vector lives and is not
// resized. An unknown id gives null, and with duplicate ids the first one wins.
const testvec::Vector* findVector(const std::vector<testvec::Vector>& vs, const std::string& id) {
  for (const auto& v : vs)
    if (v.id == id) return &v;
  return nullptr;
}

TEST(InterestSigned, SignedPortionAndDigestOfTheCommandVector) {
  // Kept in a named variable because v points into it for the rest of the test.
  auto vs = testvec::loadVectors();
  const testvec::Vector* v = findVector(vs, "cmd-register-v03-sha256");
  ASSERT_NE(v, nullptr);
  Buffer w = fromHex(v->word("hex"));
  Interest i;
  Status st = Interest::decode(w.data(), w.size(), i);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(i.isSigned());
  EXPECT_EQ(toHex(i.extractSignedPortion()), v->word("signed-portion"));
  // For DigestSha256 the signature is simply the SHA-256 of the signed portion, so no key is
  // needed to check it.
  EXPECT_EQ(toHex(util::sha256(i.extractSignedPortion())), v->word("signature-value"));
  EXPECT_EQ(toHex(i.getSignatureValue().value(), i.getSignatureValue().value_size()), v->word("signature-value"));
  SignatureInfo si;
  ASSERT_TRUE(SignatureInfo::decode(i.getSignatureInfo(), si).ok());
  EXPECT_EQ(si.time, std::optional<uint64_t>(1700000000000ull));
  ASSERT_TRUE(si.nonce.has_value());
  EXPECT_EQ(toHex(*si.nonce), "0001020304050607");
  // This vector has the time before the nonce, while the default order is nonce first. Decoding
  // must record the order, or the encoding would differ from the bytes that were signed.
  EXPECT_EQ(toHex(si.wireEncode(tlv::InterestSignatureInfo)), toHex(i.getSignatureInfo())) << "field order kept";

  // Signed again the way a signer does it: placeholder value, portion, real value.
  Interest built(i.getName().getPrefix(-1), time::milliseconds(10000));
  built.setNonce(0x01020304);
  SignatureInfo info(tlv::DigestSha256);
  info.time = 1700000000000ull;
  info.nonce = fromHex("0001020304050607");
  info.fieldOrder = {tlv::SignatureTime, tlv::SignatureNonce};
  // The first call uses an empty value so that the signed portion can be extracted before the
  // signature exists.
  built.setSignature(info.wireEncode(tlv::InterestSignatureInfo), Block(tlv::InterestSignatureValue));
  // Already equal at this stage, so the portion contains neither the signature value nor the
  // digest component, both of which still change afterwards.
  EXPECT_EQ(toHex(built.extractSignedPortion()), v->word("signed-portion"));
  Buffer sig = util::sha256(built.extractSignedPortion());
  // Replaces the placeholder and renews the digest in the Name, which covers the signature value.
  built.setSignature(info.wireEncode(tlv::InterestSignatureInfo), Block(tlv::InterestSignatureValue, sig));
  EXPECT_EQ(toHex(built.wireEncode()), v->word("hex"));

  // The digest covers the signature value: another value, another digest.
  Interest other = built;
  other.setSignature(info.wireEncode(tlv::InterestSignatureInfo), Block(tlv::InterestSignatureValue, Buffer(32, 0)));
  EXPECT_NE(other.getName().at(-1), built.getName().at(-1));
  EXPECT_EQ(other.extractSignedPortion(), built.extractSignedPortion());
}

TEST(InterestMatch, DataByTheRealRules) {
  Data d(Name("/a/b"));
  d.setContent(reinterpret_cast<const uint8_t*>("x"), 1);
  d.setSignatureValue(Buffer(32, 0));
  // The Data's name with its implicit digest appended, /a/b/<digest>, so it is one component
  // longer than the name the Data carries.
  Name full = d.getFullName();
  Name wrongDigest("/a/b");
  wrongDigest.append(name::Component(tlv::ImplicitSha256DigestComponent, Buffer(32, 7)));
  struct Case { Name name; bool canBePrefix; bool matches; };
  // Without CanBePrefix the name must equal the Data name or its full name; with it, a prefix of
  // either will do. The full name matches in both modes although it is longer than /a/b, whereas
  // /a/b/c is just as long and fails because its last component is not the digest.
  const Case cases[] = {
      {Name("/a/b"), false, true},  {Name("/a/b"), true, true},   {Name("/a"), false, false},
      {Name("/a"), true, true},     {Name("/"), true, true},      {Name("/a/b/c"), true, false},
      {Name("/a/c"), true, false},  {full, false, true},          {full, true, true},
      {wrongDigest, false, false},  {full.getPrefix(-1).append("z"), false, false},
  };
  for (const auto& c : cases) {
    Interest i(c.name);
    i.setCanBePrefix(c.canBePrefix);
    EXPECT_EQ(i.matchesData(d), c.matches) << c.name << (c.canBePrefix ? " CanBePrefix" : "");
  }
  Interest x(Name("/a")), y(Name("/a"));
  x.setNonce(1);
  y.setNonce(2);
  // The nonces differ and are not compared; MustBeFresh, changed next, is.
  EXPECT_TRUE(x.matchesInterest(y));
  y.setMustBeFresh(true);
  EXPECT_FALSE(x.matchesInterest(y));
}

} // namespace
