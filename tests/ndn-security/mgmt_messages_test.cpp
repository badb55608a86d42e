// ControlParameters and ControlResponse against the ndn-cxx vectors and hand-built edge cases.
#include "ndn/mgmt/control-parameters.hpp"
#include "vectors.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace ndn;
using ndn::nfd::ControlParameters;
using ndn::nfd::ControlResponse;

namespace {

// Checks how management messages are decoded and encoded, using recorded vectors, messages
// assembled byte by byte and randomly corrupted ones. Bytes pass through parseBytes() into a
// Block, then through decode() into a ControlParameters or ControlResponse, and wireEncode()
// brings them back for comparison as hex. tlvBytes() and cat() build input that the encoder itself
// would not produce, such as repeated or oversized elements. The refusal tests call
// Block::fromBuffer directly, because they need the outer block to parse and only the message
// decoder to fail.
Block parseBytes(const Buffer& b) {
  Block blk;
  Status st = Block::fromBuffer(b.data(), b.size(), blk);
  EXPECT_TRUE(st.ok()) << st.message();
  return blk;
}

// The value is taken as raw bytes, so a caller can give an integer more bytes than it needs, as
// with 00 00 01 2C for 300.
Buffer tlvBytes(uint32_t type, const Buffer& value) {
  Buffer out;
  tlv::writeVarNumber(out, type);
  tlv::writeVarNumber(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Buffer cat(std::initializer_list<Buffer> parts) {
  Buffer out;
  for (const Buffer& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

} // namespace

// An empty optional means the element is absent from the wire, which differs from an element
// present with value 0. The first two vectors in the test below differ in just that way.
struct CpVector {
  const char* id;
  std::optional<uint64_t> faceId, origin, cost, flags;
};

TEST(ControlParametersTest, VectorsDecodeAndReencodeToSameBytes) {
  const CpVector cases[] = {
      {"cp-register", std::nullopt, std::nullopt, std::nullopt, 1},
      {"cp-register-defaults", 0, 0, 0, 1},
      {"cp-register-response-body", 265, 0, 0, 1},
  };
  for (const CpVector& c : cases) {
    SCOPED_TRACE(c.id);
    Buffer wire = testvec::wireOf(c.id);
    ControlParameters cp;
    ASSERT_TRUE(ControlParameters::decode(parseBytes(wire), cp).ok());
    ASSERT_TRUE(cp.name.has_value());
    EXPECT_EQ(cp.name->toUri(), "/aaa/nfd/vpn/server_base");
    EXPECT_EQ(cp.faceId, c.faceId);
    EXPECT_EQ(cp.origin, c.origin);
    EXPECT_EQ(cp.cost, c.cost);
    EXPECT_EQ(cp.flags, c.flags);
    // Catches a decoder that fills in fields the message does not carry.
    EXPECT_FALSE(cp.mask || cp.expirationPeriod || cp.uri || cp.strategy || cp.capacity);
    EXPECT_EQ(testvec::toHex(cp.wireEncode()), testvec::toHex(wire));

    // Built from the fields alone, the encoder must reach the same bytes.
    ControlParameters built;
    built.name = Name("/aaa/nfd/vpn/server_base");
    built.faceId = c.faceId;
    built.origin = c.origin;
    built.cost = c.cost;
    built.flags = c.flags;
    EXPECT_EQ(testvec::toHex(built.wireEncode()), testvec::toHex(wire));
  }
}

TEST(ControlParametersTest, AnyOrderUnknownIgnoredFirstOfRepeatWins) {
  Buffer name = Name("/example").wireEncode().wireBuffer();
  // Flags comes first and Name in the middle, so a decoder that insists on the encoder's order
  // fails here. Cost 01 00 reads as 1 * 256 + 0 = 256, and FaceId 00 00 01 2C as 256 + 44 = 300.
  Buffer v = cat({
      tlvBytes(nfd::tlv::Flags, {0x02}),
      tlvBytes(200, {0xAA, 0xBB}),           // unknown, non-critical
      tlvBytes(201, {0x01}),                 // unknown, odd: still ignored here
      tlvBytes(nfd::tlv::Cost, {0x01, 0x00}),
      name,
      tlvBytes(nfd::tlv::Flags, {0x07}),     // repeated: the first one counts
      tlvBytes(nfd::tlv::FaceId, {0x00, 0x00, 0x01, 0x2C}),  // 4-byte form of 300
  });
  ControlParameters cp;
  ASSERT_TRUE(ControlParameters::decode(parseBytes(tlvBytes(nfd::tlv::ControlParameters, v)), cp).ok());
  EXPECT_EQ(cp.name, Name("/example"));
  EXPECT_EQ(cp.flags, 2u);
  EXPECT_EQ(cp.cost, 256u);
  EXPECT_EQ(cp.faceId, 300u);
  // Re-encoded in the canonical order, shortest integers.
  Buffer expected = tlvBytes(nfd::tlv::ControlParameters,
                             cat({name, tlvBytes(nfd::tlv::FaceId, {0x01, 0x2C}),
                                  tlvBytes(nfd::tlv::Cost, {0x01, 0x00}), tlvBytes(nfd::tlv::Flags, {0x02})}));
  // The unknown elements and the second Flags are gone, and FaceId has shrunk from four bytes to
  // two, so this output is shorter than the input.
  EXPECT_EQ(testvec::toHex(cp.wireEncode()), testvec::toHex(expected));
}

// Gives the sixteen fields values that need different integer widths, for example 255 in one byte,
// 300 in two and 65536 in four.
TEST(ControlParametersTest, EveryFieldRoundTripsInEncoderOrder) {
  ControlParameters cp;
  cp.name = Name("/a/b");
  cp.faceId = 300;
  cp.uri = "tcp4://127.0.0.1:6363";
  cp.localUri = "tcp4://127.0.0.1:40000";
  cp.origin = 255;
  cp.cost = 10;
  cp.capacity = 65536;
  cp.count = 3;
  cp.flags = 1;
  cp.mask = 1;
  cp.strategy = Name("/localhost/nfd/strategy/best-route");
  cp.expirationPeriod = 3600000;
  cp.facePersistency = 2;
  cp.baseCongestionMarkingInterval = 100000000;
  cp.defaultCongestionThreshold = 65536;
  cp.mtu = 8800;

  Block wire = cp.wireEncode();
  // elements() is read only after parse() has split the value into its child blocks.
  ASSERT_TRUE(wire.parse().ok());
  std::vector<uint32_t> order;
  for (const Block& e : wire.elements())
    order.push_back(e.type());
  // The order follows the assignments above, from name (7) and faceId (105) to mtu (137). It is
  // not sorted by type number: 129 comes before 111, and 108 after 132. Changing it changes the
  // bytes sent.
  const std::vector<uint32_t> expectedOrder = {7, 105, 114, 129, 111, 106, 131, 132, 108, 112, 107, 109, 133, 135, 136, 137};
  EXPECT_EQ(order, expectedOrder);

  // Decoding starts from a fresh Block made from the raw bytes, so nothing held in the encoded
  // Block can help the result.
  Block reparsed = parseBytes(wire.wireBuffer());
  ControlParameters back;
  ASSERT_TRUE(ControlParameters::decode(reparsed, back).ok());
  EXPECT_EQ(back.name, cp.name);
  EXPECT_EQ(back.faceId, cp.faceId);
  EXPECT_EQ(back.uri, cp.uri);
  EXPECT_EQ(back.localUri, cp.localUri);
  EXPECT_EQ(back.origin, cp.origin);
  EXPECT_EQ(back.cost, cp.cost);
  EXPECT_EQ(back.capacity, cp.capacity);
  EXPECT_EQ(back.count, cp.count);
  EXPECT_EQ(back.flags, cp.flags);
  EXPECT_EQ(back.mask, cp.mask);
  EXPECT_EQ(back.strategy, cp.strategy);
  EXPECT_EQ(back.expirationPeriod, cp.expirationPeriod);
  EXPECT_EQ(back.facePersistency, cp.facePersistency);
  EXPECT_EQ(back.baseCongestionMarkingInterval, cp.baseCongestionMarkingInterval);
  EXPECT_EQ(back.defaultCongestionThreshold, cp.defaultCongestionThreshold);
  EXPECT_EQ(back.mtu, cp.mtu);
  EXPECT_EQ(testvec::toHex(back.wireEncode()), testvec::toHex(wire));
}

TEST(ControlParametersTest, EmptyAndRootName) {
  ControlParameters empty;
  // 68 is type 104 and 00 its length: with no field set, only the outer header remains.
  EXPECT_EQ(testvec::toHex(empty.wireEncode()), "6800");
  ControlParameters root;
  root.name = Name("/");   // registering "/" is legal
  // Length 2 covers 07 00, a Name with no components. A root name is therefore still written,
  // unlike an unset one, and decoding must keep the two apart.
  EXPECT_EQ(testvec::toHex(root.wireEncode()), "68020700");
  ControlParameters back;
  ASSERT_TRUE(ControlParameters::decode(parseBytes(testvec::fromHex("68020700")), back).ok());
  ASSERT_TRUE(back.name.has_value());
  EXPECT_TRUE(back.name->empty());
}

// Apart from the wrong outer type, the cases break the value inside a sound type 104 block. In
// 6803070508 the outer length 3 is right, but the inner Name claims 5 bytes where 1 is left. In
// 6803ff0102 the byte ff announces an 8-byte number with only 2 bytes behind it.
TEST(ControlParametersTest, MalformedIsRefused) {
  struct Case {
    const char* what;
    const char* hex;
  };
  const Case cases[] = {
      {"not type 104", "650466014c67"},
      {"3-byte FaceId", "6805690301022c"},
      {"empty Flags", "68026c00"},
      {"9-byte Cost", "680b6a09010203040506070809"},
      {"Name with type-0 component", "680407020000"},
      {"Strategy without a Name", "68056b03080161"},
      {"value that is not TLV", "6803ff0102"},
      {"element overruns the value", "6803070508"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Buffer b = testvec::fromHex(c.hex);
    Block blk;
    ASSERT_TRUE(Block::fromBuffer(b.data(), b.size(), blk).ok());
    ControlParameters cp;
    // A marker value that none of the inputs encodes, so a decoder writing fields before it has
    // checked everything is noticed.
    cp.cost = 99;
    EXPECT_FALSE(ControlParameters::decode(blk, cp).ok());
    EXPECT_EQ(cp.cost, 99u) << "a failed decode must leave the output alone";
  }
}

TEST(ControlResponseTest, VectorsDecodeAndReencode) {
  struct Case {
    const char* id;
    uint32_t code;
    const char* text;
    bool body;
  };
  const Case cases[] = {
      {"cr-200-ok", 200, "OK", false},
      {"cr-200-success-body", 200, "Success", true},
      {"cr-403", 403, "authorization rejected", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Buffer wire = testvec::wireOf(c.id);
    ControlResponse r;
    ASSERT_TRUE(ControlResponse::decode(parseBytes(wire), r).ok());
    EXPECT_EQ(r.statusCode, c.code);
    EXPECT_EQ(r.statusText, c.text);
    EXPECT_EQ(r.body.has_value(), c.body);
    EXPECT_EQ(testvec::toHex(r.wireEncode()), testvec::toHex(wire));
    // Built from code and text alone, so the match does not depend on anything kept from decoding.
    // The body comes from a separate vector, which must equal the bytes embedded in the response.
    ControlResponse built(c.code, c.text);
    if (c.body)
      built.body = parseBytes(testvec::wireOf("cp-register-response-body"));
    EXPECT_EQ(testvec::toHex(built.wireEncode()), testvec::toHex(wire));
  }
  ControlResponse r;
  ASSERT_TRUE(ControlResponse::decode(parseBytes(testvec::wireOf("cr-200-success-body")), r).ok());
  ASSERT_TRUE(r.body.has_value());
  ControlParameters body;
  ASSERT_TRUE(ControlParameters::decode(*r.body, body).ok());
  EXPECT_EQ(body.faceId, 265u);
  EXPECT_EQ(body.name, Name("/aaa/nfd/vpn/server_base"));
}

// Order matters here, unlike in ControlParameters: text before code is refused, and so is a code
// without text. The oversized code is 0x100000000, or 4294967296, one more than a 32-bit
// statusCode can hold; plain truncation would turn it into 0.
TEST(ControlResponseTest, MalformedIsRefused) {
  struct Case {
    const char* what;
    const char* hex;
  };
  const Case cases[] = {
      {"empty", "6500"},
      {"code only", "65036601c8"},
      {"text before code", "650767024f4b6601c8"},
      {"3-byte code", "6508660300000067014f"},
      {"code above 2^32-1", "650e6608000000010000000067024f4b"},
      {"wrong outer type", "66076601c867024f4b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Buffer b = testvec::fromHex(c.hex);
    Block blk;
    ASSERT_TRUE(Block::fromBuffer(b.data(), b.size(), blk).ok());
    ControlResponse r(7, "untouched");
    EXPECT_FALSE(ControlResponse::decode(blk, r).ok());
    EXPECT_EQ(r.statusCode, 7u);
  }
}

// Random corruption of real messages: decoding never crashes, and whatever decodes re-encodes
// to a canonical form that decodes to the same bytes again.
TEST(MgmtMessagesFuzzTest, CorruptedMessagesDecodeSafelyAndCanonically) {
  // The fixed seed makes the run repeatable, so a failing iteration fails again in the next run.
  std::mt19937 rng(2024);
  const Buffer seeds[] = {testvec::wireOf("cp-register-response-body"), testvec::wireOf("cr-200-success-body"),
                          testvec::wireOf("cp-register-defaults")};
  size_t decodedCp = 0, decodedCr = 0;
  for (int iter = 0; iter < 6000; ++iter) {
    // Each seed is used 2000 times: 4000 inputs start as ControlParameters and 2000 as
    // ControlResponse.
    Buffer b = seeds[static_cast<size_t>(iter) % 3];
    int flips = 1 + static_cast<int>(rng() % 3);
    // Positions start at 2 to keep the outer type and length of these short messages intact;
    // otherwise many inputs would be rejected before reaching the decoders. A position can be
    // drawn twice, or get its old value back, so some inputs change less than the count suggests.
    for (int f = 0; f < flips; ++f)
      b[2 + rng() % (b.size() - 2)] = static_cast<uint8_t>(rng());
    Block blk;
    if (!Block::fromBuffer(b.data(), b.size(), blk).ok())
      continue;
    ControlParameters cp;
    if (ControlParameters::decode(blk, cp).ok()) {
      ++decodedCp;
      // The first encoding is not compared with the corrupted input, which may hold unknown
      // elements or long integers that encoding drops or shortens. Only from this point on must
      // the bytes stay the same.
      Block once = cp.wireEncode();
      ControlParameters again;
      ASSERT_TRUE(ControlParameters::decode(parseBytes(once.wireBuffer()), again).ok());
      ASSERT_EQ(testvec::toHex(again.wireEncode()), testvec::toHex(once));
    }
    ControlResponse cr;
    if (ControlResponse::decode(blk, cr).ok()) {
      ++decodedCr;
      Block once = cr.wireEncode();
      ControlResponse again;
      ASSERT_TRUE(ControlResponse::decode(parseBytes(once.wireBuffer()), again).ok());
      ASSERT_EQ(testvec::toHex(again.wireEncode()), testvec::toHex(once));
    }
  }
  // Without these minimums the test would also pass if the decoders refused everything.
  EXPECT_GT(decodedCp, 500u);
  EXPECT_GT(decodedCr, 200u);
}
