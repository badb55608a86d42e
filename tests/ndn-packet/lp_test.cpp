// NDNLPv2: header fields, the ignore rule, order rules, Nack and decodeNetPacket.
#include "vectors.hpp"

#include "ndn/lp/packet.hpp"

#include <gtest/gtest.h>

#include <sstream>

using namespace ndn;
using testvec::fromHex;
using testvec::toHex;

namespace {

// Wraps the elements in an LpPacket header whose length is computed, so rows can break rules
// inside the packet without breaking the outer element.
Buffer lpOf(std::initializer_list<std::string> elements) {
  std::string v;
  for (const auto& e : elements) v += e;
  Buffer value = fromHex(v);
  Buffer out;
  tlv::writeHeader(out, lp::tlv::LpPacket, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// Interest /a/b with nonce 01020304: a Name of 8 bytes and a Nonce of 6 make the length 0e. The
// whole packet is 16 bytes, hence the 10 in FRAG.
const std::string INTEREST = "050e07060801610801620a0401020304";
const std::string FRAG = "5010" + INTEREST;
// Nack header, type 800, holding a NackReason, type 801, with value 96 = 150, NoRoute. Types above
// 252 take the three-byte form that starts with fd.
const std::string NACK_NOROUTE = "fd032005fd03210196";

// Uses EXPECT and not ASSERT, since a failing ASSERT returns without a value and so cannot be used
// in a function that returns one. After a failure the caller still gets the Block as fromBuffer
// left it.
Block blockOf(const Buffer& b) {
  Block out;
  EXPECT_TRUE(Block::fromBuffer(b.data(), b.size(), out).ok());
  return out;
}

TEST(LpDecode, IgnoreRuleAndOrder) {
  struct Case { const char* what; Buffer wire; bool ok; };
  // An unknown header type is skipped only from 800 to 959 and when divisible by 4: 804 and 956
  // pass, 802 breaks the second condition, 796 and 960 the first. Header fields must come in
  // increasing type order, with Fragment last although its number is lower. Ack is the one field
  // shown here that may repeat. A PitToken holds 1 to 32 bytes.
  const Case cases[] = {
      {"Fragment only", lpOf({FRAG}), true},
      {"IDLE (no Fragment)", lpOf({"fd034408" "0000000000000001"}), true},
      {"unknown 804 (mod 4 == 0) skipped", lpOf({"fd032400", FRAG}), true},
      {"unknown 956 skipped", lpOf({"fd03bc00", FRAG}), true},
      {"unknown 960 is fatal", lpOf({"fd03c000", FRAG}), false},
      {"unknown 796 is fatal", lpOf({"fd031c00", FRAG}), false},
      {"old IncomingFaceId 817 is fatal", lpOf({"fd03310101", FRAG}), false},
      {"unknown 802 (mod 4 == 2) is fatal", lpOf({"fd032200", FRAG}), false},
      {"NackReason outside Nack is fatal", lpOf({"fd03210196", FRAG}), false},
      {"unknown 1-octet type is fatal", lpOf({"5400", FRAG}), false},
      {"IncomingFaceId 812 known", lpOf({"fd032c0101", FRAG}), true},
      {"fields in increasing order", lpOf({"62020102", NACK_NOROUTE, "fd032c0101", "fd03400101", FRAG}), true},
      {"fields out of order", lpOf({"fd032c0101", NACK_NOROUTE, FRAG}), false},
      {"field repeated", lpOf({"fd032c0101", "fd032c0102", FRAG}), false},
      {"Ack repeated", lpOf({"fd034408" "0000000000000001", "fd034408" "0000000000000002", FRAG}), true},
      {"element after Fragment", lpOf({FRAG, "fd032c0101"}), false},
      {"two Fragments", lpOf({FRAG, FRAG}), false},
      {"empty Fragment", lpOf({"5000"}), false},
      {"Fragment with trailing bytes", lpOf({"5011" + INTEREST + "00"}), false},
      {"Sequence of 7 bytes", lpOf({"5107" "00000000000001", FRAG}), false},
      {"PitToken empty", lpOf({"6200", FRAG}), false},
      {"PitToken of 33 bytes", lpOf({"6221" + std::string(66, 'a'), FRAG}), false},
      {"PitToken of 32 bytes", lpOf({"6220" + std::string(64, 'a'), FRAG}), true},
      {"CachePolicy without type", lpOf({"fd033400", FRAG}), false},
      {"NonDiscovery with a value", lpOf({"fd034c0101", FRAG}), false},
      {"IncomingFaceId of 3 bytes", lpOf({"fd032c03000001", FRAG}), false},
  };
  for (const auto& c : cases) {
    Block b = blockOf(c.wire);
    lp::Packet p;
    Status st = lp::Packet::decode(b, p);
    EXPECT_EQ(st.ok(), c.ok) << c.what << ": " << st.message();
    lp::NetPacket np;
    // The fragments in the accepted rows are valid Interests or absent, so the full decoder must
    // reach the same verdict as the header decoder.
    EXPECT_EQ(lp::decodeNetPacket(b, np).ok(), c.ok) << c.what;
  }
}

TEST(LpEncode, EveryFieldRoundTrips) {
  lp::Packet p;
  p.sequence = 0x0102030405060708ull;
  // Index 0 of 1 describes a packet that is not split, so the Fragment still holds a complete
  // network packet.
  p.fragIndex = 0;
  p.fragCount = 1;
  p.pitToken = Buffer{0xAA, 0xBB};
  p.nack = lp::NackHeader(lp::NackReason::DUPLICATE);
  // 300 does not fit in one byte, so this field also exercises a two-byte integer.
  p.incomingFaceId = 300;
  p.nextHopFaceId = 5;
  p.cachePolicy = 1;
  p.congestionMark = 1;
  p.acks = {1, 2};
  p.txSequence = 9;
  p.nonDiscovery = true;
  p.fragment = blockOf(fromHex(INTEREST));
  Block w = p.wireEncode();
  lp::Packet back;
  ASSERT_TRUE(lp::Packet::decode(w, back).ok());
  EXPECT_EQ(back.sequence, p.sequence);
  EXPECT_EQ(back.fragIndex, p.fragIndex);
  EXPECT_EQ(back.fragCount, p.fragCount);
  EXPECT_EQ(back.pitToken, p.pitToken);
  // Must stop the test when the field is missing, because the next line dereferences it.
  ASSERT_TRUE(back.nack.has_value());
  EXPECT_EQ(back.nack->getReason(), lp::NackReason::DUPLICATE);
  EXPECT_EQ(back.incomingFaceId, p.incomingFaceId);
  EXPECT_EQ(back.nextHopFaceId, p.nextHopFaceId);
  EXPECT_EQ(back.cachePolicy, p.cachePolicy);
  EXPECT_EQ(back.congestionMark, p.congestionMark);
  EXPECT_EQ(back.acks, p.acks);
  EXPECT_EQ(back.txSequence, p.txSequence);
  EXPECT_TRUE(back.nonDiscovery);
  ASSERT_TRUE(back.fragment.has_value());
  EXPECT_EQ(toHex(*back.fragment), INTEREST);
  // Encoding the decoded packet gives the same bytes, so field order and integer widths are
  // stable.
  EXPECT_EQ(back.wireEncode(), w);

  // Wrapped Data with CongestionMark, as a forwarder would send it.
  lp::Packet cm;
  cm.congestionMark = 1;
  Data d(Name("/a"));
  d.setSignatureValue(Buffer(2, 0));
  cm.fragment = d.wireEncode();
  Block cw = cm.wireEncode();
  // Skips four hex digits, the one-byte type and one-byte length of the LpPacket, and reads six
  // bytes: the mark, fd 03 40 01 01, then 50. This holds while the packet's length stays below
  // 253.
  EXPECT_EQ(toHex(cw).substr(4, 12), "fd0340010150") << "CongestionMark, then the Fragment";
  lp::NetPacket np;
  ASSERT_TRUE(lp::decodeNetPacket(cw, np).ok());
  EXPECT_EQ(np.kind, lp::NetPacket::Kind::Data);
  EXPECT_EQ(np.lp.congestionMark, std::optional<uint64_t>(1));
  // wire is the network packet inside the Fragment, not the LpPacket around it; the header fields
  // are found in lp.
  EXPECT_EQ(np.wire, d.wireEncode());
}

TEST(LpNetPacket, KindsAndRefusals) {
  // Reused for the calls below, so a successful decode must overwrite what the one before left,
  // such as the kind going from Interest to None.
  lp::NetPacket np;
  // Bare Interest and Data.
  ASSERT_TRUE(lp::decodeNetPacket(blockOf(fromHex(INTEREST)), np).ok());
  EXPECT_EQ(np.kind, lp::NetPacket::Kind::Interest);
  EXPECT_EQ(np.interest.getName(), Name("/a/b"));
  EXPECT_FALSE(np.lp.nack.has_value());
  // IDLE: OK with nothing inside.
  ASSERT_TRUE(lp::decodeNetPacket(blockOf(lpOf({"fd034408" "0000000000000001"})), np).ok());
  EXPECT_EQ(np.kind, lp::NetPacket::Kind::None);
  EXPECT_EQ(np.lp.acks.size(), 1u);
  // A Nack must carry an Interest.
  Data d(Name("/a"));
  d.setSignatureValue(Buffer(2, 0));
  std::string dataHex = toHex(d.wireEncode());
  // The Fragment header is put together by hand with a single length byte, which is enough here:
  // the Data is 18 bytes, giving 50 12. The packet is well formed, and the refusal comes from the
  // Nack being combined with a Data.
  Buffer nackData = lpOf({NACK_NOROUTE, "50" + toHex(Buffer{static_cast<uint8_t>(d.wireEncode().size())}) + dataHex});
  EXPECT_FALSE(lp::decodeNetPacket(blockOf(nackData), np).ok());
  // Other outer types and a bad fragment inside.
  EXPECT_FALSE(lp::decodeNetPacket(blockOf(fromHex("0703080161")), np).ok());
  // The Fragment holds a valid element, but a Name is neither an Interest nor a Data.
  EXPECT_FALSE(lp::decodeNetPacket(blockOf(lpOf({"50050703080161"})), np).ok());
  EXPECT_FALSE(lp::decodeNetPacket(blockOf(lpOf({"5004" "0502" "0700"})), np).ok()) << "Interest with an empty Name";
  // The digest check passes through to the Interest decoder.
  Buffer nodigest = fromHex("050e" "0703080161" "0a0401020304" "2401ff");
  EXPECT_FALSE(lp::decodeNetPacket(blockOf(nodigest), np).ok());
  // The last argument is handed on to Interest decoding, so parameters without a digest in the
  // Name are accepted when it is false.
  EXPECT_TRUE(lp::decodeNetPacket(blockOf(nodigest), np, false).ok());
}

TEST(LpNack, ReasonsAndSeverity) {
  struct Case { uint64_t code; lp::NackReason reason; const char* text; };
  // Codes without a name of their own, 77 and 1000, decode as NONE and do not fail the packet; it
  // is still delivered as a Nack.
  const Case cases[] = {{0, lp::NackReason::NONE, "None"}, {50, lp::NackReason::CONGESTION, "Congestion"},
                        {100, lp::NackReason::DUPLICATE, "Duplicate"}, {150, lp::NackReason::NO_ROUTE, "NoRoute"},
                        {77, lp::NackReason::NONE, "None"}, {1000, lp::NackReason::NONE, "None"}};
  for (const auto& c : cases) {
    Block reason = encoding::makeNonNegativeIntegerBlock(lp::tlv::NackReason, c.code);
    // The length is taken from the encoded reason, as the code's width varies: 150 gives 5 bytes
    // and 1000 gives 6.
    std::string nack = "fd0320" + toHex(Buffer{static_cast<uint8_t>(reason.size())}) + toHex(reason);
    lp::NetPacket np;
    ASSERT_TRUE(lp::decodeNetPacket(blockOf(lpOf({nack, FRAG})), np).ok()) << c.code;
    ASSERT_EQ(np.kind, lp::NetPacket::Kind::Nack);
    EXPECT_EQ(np.nack.getReason(), c.reason) << c.code;
    std::ostringstream os;
    os << np.nack.getReason();
    EXPECT_EQ(os.str(), c.text);
    EXPECT_EQ(np.nack.getInterest().getName(), Name("/a/b"));
  }
  using R = lp::NackReason;
  EXPECT_TRUE(lp::isLessSevere(R::CONGESTION, R::DUPLICATE));
  EXPECT_TRUE(lp::isLessSevere(R::DUPLICATE, R::NO_ROUTE));
  // Severity does not follow the codes: NONE is 0 but ranks as the most severe, so a plain numeric
  // comparison would get this wrong.
  EXPECT_TRUE(lp::isLessSevere(R::NO_ROUTE, R::NONE));
  EXPECT_FALSE(lp::isLessSevere(R::NONE, R::CONGESTION));
  // The comparison is strict, so a reason is not less severe than itself.
  EXPECT_FALSE(lp::isLessSevere(R::DUPLICATE, R::DUPLICATE));

  // encodeNack sends the Interest exactly as it was received.
  Interest i;
  // Encoding this Interest from its fields would leave out the lifetime, since 4000 is the
  // default, and shrink it by four bytes. The comparison below therefore notices if the received
  // bytes are not reused.
  Buffer w = fromHex("0512" "0706080161080162" "0a0401020304" "0c020fa0");   // explicit lifetime 4000
  ASSERT_TRUE(Interest::decode(w.data(), w.size(), i).ok());
  Block n = lp::encodeNack(lp::Nack(i, lp::NackReason::NO_ROUTE));
  // 14 is the full 20 bytes of the received Interest, its header included.
  EXPECT_EQ(toHex(n), toHex(lpOf({NACK_NOROUTE, "5014" + toHex(w)})));
}

} // namespace
