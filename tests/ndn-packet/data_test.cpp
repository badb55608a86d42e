// Data, MetaInfo, SignatureInfo and the SHA-256 helper.
#include "vectors.hpp"

#include "ndn/data.hpp"
#include "ndn/util/sha256.hpp"

#include <gtest/gtest.h>

using namespace ndn;
using testvec::fromHex;
using testvec::toHex;

namespace {

// Joins the hex strings before decoding them and writes the outer length from the decoded size, so
// a row can be malformed inside while its outer header stays right. For {N, SI, SV} the value is 5
// + 5 + 4 = 14 bytes, so the header length is 0e.
Buffer dataOf(std::initializer_list<std::string> elements) {
  std::string v;
  for (const auto& e : elements) v += e;
  Buffer value = fromHex(v);
  Buffer out;
  tlv::writeHeader(out, tlv::Data, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// Whole elements in hex, type and length included: Name /a, an empty MetaInfo, Content "hi", a
// SignatureInfo with SignatureType 0 and a SignatureValue of two zero bytes. The inner lengths are
// written by hand, so a longer value needs a new length byte too.
const std::string N = "0703080161", META = "1400", CONTENT = "15026869", SI = "16031b0100", SV = "17020000";

TEST(DataDecode, RulesOfTheDecoder) {
  struct Case { const char* what; Buffer wire; bool ok; };
  // An unknown type that is odd or below 32 is critical and fails the packet, as 09 does; even
  // ones from 32 up are skipped, as 28 (40) and fd01fe (510) are. Integers must be 1, 2, 4 or 8
  // bytes wide, hence the failing 3-byte rows. Inner lengths count nested headers: 160a covers
  // 1b0103 (3), 1c05 (2) and the Name (5).
  const Case cases[] = {
      {"full", dataOf({N, META, CONTENT, SI, SV}), true},
      {"no MetaInfo, no Content", dataOf({N, SI, SV}), true},
      {"empty Name", dataOf({"0700", SI, SV}), true},
      {"no Name", dataOf({META, SI, SV}), false},
      {"Name not first", dataOf({META, N, SI, SV}), false},
      {"no SignatureInfo", dataOf({N, META, CONTENT, SV}), false},
      {"no SignatureValue", dataOf({N, META, CONTENT, SI}), false},
      {"Content before MetaInfo", dataOf({N, CONTENT, META, SI, SV}), false},
      {"two Contents", dataOf({N, CONTENT, CONTENT, SI, SV}), false},
      {"SignatureValue before SignatureInfo", dataOf({N, SV, SI}), false},
      {"unknown critical", dataOf({N, "0900", SI, SV}), false},
      {"unknown non-critical skipped", dataOf({N, "fd01fe00", META, SI, SV, "2800"}), true},
      {"SignatureInfo without SignatureType", dataOf({N, "1600", SV}), false},
      {"SignatureType of 3 bytes", dataOf({N, "16051b03000000", SV}), false},
      {"KeyLocator of a Name", dataOf({N, "160a1b0103" "1c05" "0703080178", SV}), true},
      {"KeyLocator of a KeyDigest", dataOf({N, "16091b0103" "1c04" "1d020102", SV}), true},
      {"empty KeyLocator", dataOf({N, "16051b01031c00", SV}), false},
      {"KeyLocator of another type", dataOf({N, "16081b01031c03080178", SV}), false},
      {"KeyLocator before SignatureType", dataOf({N, "160a1c050703080178" "1b0103", SV}), false},
      {"unknown critical in SignatureInfo", dataOf({N, "16051b01000900", SV}), false},
      {"ValidityPeriod kept", dataOf({N, "160f1b0103" "fd00fd08" "fd00fe00" "fd00ff00", SV}), true},
      {"empty SignatureNonce", dataOf({N, "16051b01002600", SV}), false},
      {"MetaInfo FreshnessPeriod of 3 bytes", dataOf({N, "1405" "1903000001", SI, SV}), false},
      {"MetaInfo out of order: the rest is kept as app MetaInfo", dataOf({N, "1406" "190101" "180101", SI, SV}), true},
      {"FinalBlockId of two components", dataOf({N, "1408" "1a06" "320101" "320102", SI, SV}), false},
      {"FinalBlockId not a component", dataOf({N, "1404" "1a02" "0000", SI, SV}), false},
      {"app MetaInfo after FinalBlockId", dataOf({N, "1408" "1a03320109" "800161", SI, SV}), true},
  };
  for (const auto& c : cases) {
    Data d;
    Status st = Data::decode(c.wire.data(), c.wire.size(), d);
    EXPECT_EQ(st.ok(), c.ok) << c.what << ": " << st.message();
    if (st.ok()) {
      // Rebuilt from what was decoded (the cached wire dropped): same bytes, minus skipped
      // unknown elements.
      Data again = d;
      // The value itself does not change. Without this call wireEncode would hand back the
      // received bytes, and the comparisons below would say nothing about the encoder.
      again.setSignatureValue(Buffer(d.getSignatureValue().value(), d.getSignatureValue().value_end()));
      Data back;
      ASSERT_TRUE(Data::decode(again.wireEncode(), back).ok()) << c.what;
      EXPECT_EQ(back.getName(), d.getName()) << c.what;
      // Compared as encoded bytes, so that elements without a getter of their own, such as the
      // ValidityPeriod, count as well.
      EXPECT_EQ(back.getSignatureInfo().wireEncode(), d.getSignatureInfo().wireEncode()) << c.what;
      EXPECT_EQ(back.getContent(), d.getContent()) << c.what;
      EXPECT_EQ(back.getMetaInfoOther().size(), d.getMetaInfoOther().size()) << c.what;
    }
  }
}

TEST(DataEncode, MetaInfoFields) {
  Data d(Name("/a"));
  d.setContentType(3);
  d.setFreshnessPeriod(time::milliseconds(1000));
  // Encodes as 32 01 09, a typed name component, which FinalBlockId wraps whole as 1a 03 32 01 09.
  d.setFinalBlock(name::Component::fromNumber(tlv::SegmentNameComponent, 9));
  d.setContent(reinterpret_cast<const uint8_t*>("hi"), 2);
  // wireEncode yields an invalid Block until a signature value is set. Two zero bytes are enough,
  // and they match SV.
  d.setSignatureValue(Buffer(2, 0));
  // The MetaInfo length 0c is 3 + 4 + 5 bytes. 1000 is 03e8 and takes two bytes; its hex is split
  // in the middle of a byte, which works because dataOf joins the strings before decoding.
  EXPECT_EQ(toHex(d.wireEncode()), toHex(dataOf({N, "140c" "180103" "19020" "3e8" "1a03320109", CONTENT, SI, SV})));
  Data back;
  ASSERT_TRUE(Data::decode(d.wireEncode(), back).ok());
  EXPECT_EQ(back.getContentType(), 3u);
  EXPECT_EQ(back.getFreshnessPeriod(), time::milliseconds(1000));
  ASSERT_TRUE(back.getFinalBlock().has_value());
  EXPECT_EQ(back.getFinalBlock()->toUri(), "seg=9");
  EXPECT_EQ(back.getContent().valueAsString(), "hi");

  // Freshness 0 and ContentType 0 are the defaults and are not written; MetaInfo stays.
  d.setContentType(0).setFreshnessPeriod(time::milliseconds(0)).setFinalBlock(std::nullopt);
  // The setters must have dropped the wire cached by the earlier encoding, or the old MetaInfo
  // would show up here.
  EXPECT_EQ(toHex(d.wireEncode()), toHex(dataOf({N, META, CONTENT, SI, SV})));
  // No Content set: no Content element.
  Data bare(Name("/a"));
  bare.setSignatureValue(Buffer(2, 0));
  EXPECT_EQ(toHex(bare.wireEncode()), toHex(dataOf({N, META, SI, SV})));
  EXPECT_FALSE(bare.getContent().isValid());
  // Without a signature there is nothing to encode.
  EXPECT_FALSE(Data(Name("/a")).wireEncode().isValid());
}

// Known MetaInfo fields are recognised only in the order ContentType, FreshnessPeriod,
// FinalBlockId. Here 19 comes first, so the 18 after it ends the recognised part, and everything
// from there on is kept as raw elements.
TEST(DataDecode, MetaInfoAfterTheKnownFieldsIsKept) {
  Buffer w = dataOf({N, "140e" "190101" "180103" "800161" "1a03320109", SI, SV});
  Data d;
  ASSERT_TRUE(Data::decode(w.data(), w.size(), d).ok());
  EXPECT_EQ(d.getFreshnessPeriod(), time::milliseconds(1));
  EXPECT_EQ(d.getContentType(), 0u) << "a ContentType after FreshnessPeriod is not the ContentType";
  // The 1a element is well formed, but it stands after the point where recognition stopped, so it
  // is one of the three kept elements: 18, 80 and 1a.
  EXPECT_FALSE(d.getFinalBlock().has_value());
  ASSERT_EQ(d.getMetaInfoOther().size(), 3u);
  d.setSignatureValue(Buffer{0, 0});
  EXPECT_EQ(toHex(d.wireEncode()), toHex(w)) << "kept in order when encoded again";
}

// A block of a foreign type is nested whole inside Content: 129 is 81, so the value is 81 03 78 79
// 7a, five bytes. A block that already has the Content type is used directly and not wrapped a
// second time.
TEST(DataEncode, ContentFromABlock) {
  Data d(Name("/a"));
  Block inner = encoding::makeStringBlock(129, "xyz");
  d.setContent(inner);
  EXPECT_EQ(toHex(d.getContent()), "1505" "8103" "78797a");
  d.setContent(Block(tlv::Content, Buffer{1}));
  EXPECT_EQ(toHex(d.getContent()), "150101");
}

TEST(DataContent, DecodingSharesTheBuffer) {
  Buffer content(8012);
  // The period of 251 does not divide a power of two, so content shifted by 256 bytes, for
  // example, would not compare equal.
  for (size_t k = 0; k < content.size(); ++k) content[k] = static_cast<uint8_t>(k % 251);
  Data d(Name("/aaa/nfd/vpn/server0/17000000000/1"));
  d.setContent(content.data(), content.size());
  d.setSignatureValue(Buffer(32, 0));
  const Block& w = d.wireEncode();
  // The wire is copied once into a buffer with shared ownership; from here on decoding is expected
  // to add references to it, not copies.
  auto shared = std::make_shared<const Buffer>(w.wire(), w.wire() + w.size());
  Block wire;
  ASSERT_TRUE(Block::fromBuffer(shared, 0, wire).ok());
  Data back;
  ASSERT_TRUE(Data::decode(wire, back).ok());
  // Compares the address of the owning buffer, not the bytes, so an equal copy would fail. The
  // Block still begins at its own offset inside that buffer.
  EXPECT_EQ(back.getContent().buffer().get(), shared.get()) << "Content must point into the packet";
  EXPECT_EQ(back.wireEncode().buffer().get(), shared.get()) << "an unchanged Data keeps its wire";
  // Must stop the test on a mismatch, because std::equal below takes its length from the first
  // range and would read past a shorter Content.
  ASSERT_EQ(back.getContent().value_size(), content.size());
  EXPECT_TRUE(std::equal(content.begin(), content.end(), back.getContent().value()));
}

// The implicit digest is SHA-256 over the complete encoded Data, signature included. The full name
// is the Data name with that digest as one more component, so /a grows from one component to two.
TEST(DataDigest, ImplicitDigestAndFullName) {
  Data d(Name("/a"));
  d.setContent(reinterpret_cast<const uint8_t*>("hi"), 2);
  d.setSignatureValue(Buffer(32, 0));
  Buffer digest = d.computeImplicitDigest();
  EXPECT_EQ(digest, util::sha256(d.wireEncode().wire(), d.wireEncode().size()));
  Name full = d.getFullName();
  ASSERT_EQ(full.size(), 2u);
  EXPECT_TRUE(full.at(-1).isImplicitSha256Digest());
  EXPECT_EQ(full.at(-1).value(), digest);
  d.setFreshnessPeriod(time::milliseconds(5));
  EXPECT_NE(d.getFullName(), full) << "the digest follows every change";
}

TEST(SignatureInfoForms, RoundTrips) {
  SignatureInfo data(tlv::SignatureSha256WithEcdsa);
  data.setKeyLocator(Name("/k/KEY/1"));
  Block w = data.wireEncode();
  // Lengths from the inside out: components 3 + 5 + 3 = 11 (0b), the Name with its header 13 (0d),
  // then 3 + 2 + 13 = 18 (12).
  EXPECT_EQ(toHex(w), "1612" "1b0103" "1c0d" "070b" "08016b" "08034b4559" "080131");
  SignatureInfo back;
  ASSERT_TRUE(SignatureInfo::decode(w, back).ok());
  EXPECT_EQ(back.getSignatureType(), 3u);
  ASSERT_TRUE(back.hasKeyLocator());
  EXPECT_EQ(back.getKeyLocatorName(), Name("/k/KEY/1"));

  SignatureInfo digest(tlv::SignatureSha256WithEcdsa);
  digest.setKeyDigest(Buffer{1, 2});
  EXPECT_EQ(toHex(digest.wireEncode()), "16091b01031c041d020102");
  ASSERT_TRUE(SignatureInfo::decode(digest.wireEncode(), back).ok());
  // The object still held the Name from the decode above, so this also checks that decode clears
  // earlier state. A KeyDigest is reported by hasKeyDigest alone.
  EXPECT_FALSE(back.hasKeyLocator());
  ASSERT_TRUE(back.hasKeyDigest());
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(back.getKeyDigest(), (Buffer{1, 2}));

  SignatureInfo interest(tlv::DigestSha256);
  interest.nonce = Buffer{1, 2, 3, 4, 5, 6, 7, 8};
  interest.time = 1700000000000ull;
  interest.seqNum = 7;
  // The same fields can be written under either outer type; the argument selects the Interest
  // form, 2c, in place of the Data form, 16.
  Block iw = interest.wireEncode(tlv::InterestSignatureInfo);
  // The length 1a is 3 + 10 + 10 + 3 = 26. The time needs more than four bytes, so it takes the
  // next permitted width, eight, with leading zeros.
  EXPECT_EQ(toHex(iw), "2c1a" "1b0100" "26080102030405060708" "28080000018bcfe56800" "2a0107");
  ASSERT_TRUE(SignatureInfo::decode(iw, back).ok());
  EXPECT_EQ(back.nonce, interest.nonce);
  EXPECT_EQ(back.time, interest.time);
  EXPECT_EQ(back.seqNum, interest.seqNum);
  EXPECT_FALSE(SignatureInfo::decode(Block(tlv::Content, Buffer{}), back).ok());
}

TEST(Sha256, OneShotAndIncrementalAgree) {
  // A null pointer is accepted together with length 0 and gives the digest of empty input.
  EXPECT_EQ(toHex(util::sha256(nullptr, 0)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Buffer ap = fromHex("2400");
  std::string d = toHex(util::sha256(ap));
  EXPECT_EQ(d.substr(0, 8), "33b67cb5");
  EXPECT_EQ(d.substr(56), "9ba2d3ce");
  Buffer big(100000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  util::Sha256 h;
  // 333 is not a multiple of the 64-byte SHA-256 block, so updates end in mid-block. The last
  // chunk is short: 300 full chunks make 99900 bytes and leave 100, which the min keeps from
  // overrunning the buffer.
  for (size_t off = 0; off < big.size(); off += 333) h.update(big.data() + off, std::min<size_t>(333, big.size() - off));
  EXPECT_EQ(h.finalize(), util::sha256(big));
  // Uses the same object after finalize, with no reset call in between.
  h.update(ap);
  EXPECT_EQ(toHex(h.finalize()), d) << "a finished digest starts over";
}

} // namespace
