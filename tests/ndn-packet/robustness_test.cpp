// Damaged input: every vector cut at every length and with bytes changed. Decoders must answer
// with a Status, never crash or read outside the buffer (this runs under ASan+UBSan).
#include "vectors.hpp"

#include "ndn/data.hpp"
#include "ndn/interest.hpp"
#include "ndn/lp/packet.hpp"
#include "ndn/name.hpp"

#include <gtest/gtest.h>

using namespace ndn;

namespace {

std::vector<Buffer> allVectorWires() {
  std::vector<Buffer> out;
  for (auto& v : testvec::loadVectors())
    if (v.has("hex")) out.push_back(testvec::fromHex(v.word("hex")));
  return out;
}

// Walks every nested element and runs every decoder that could apply to it.
void exercise(const Block& b, int depth = 0) {
  switch (b.type()) {
  case tlv::Name: {
    Name n;
    if (Name::fromBlock(b, n)) (void)n.toUri(true);
    break;
  }
  case tlv::SignatureInfo:
  case tlv::InterestSignatureInfo: {
    SignatureInfo si;
    if (SignatureInfo::decode(b, si)) (void)si.wireEncode(b.type());
    break;
  }
  default:
    break;
  }
  for (bool verify : {true, false}) {
    lp::NetPacket np;
    if (lp::decodeNetPacket(b, np, verify)) {
      (void)np.interest.toUri();
      (void)np.data.getFullName();
      (void)np.data.extractSignedPortion();
      (void)np.interest.extractSignedPortion();
      (void)np.interest.matchesData(np.data);
      if (np.kind == lp::NetPacket::Kind::Nack) (void)lp::encodeNack(np.nack);
    }
  }
  if (depth < 8 && b.parse())
    for (const auto& e : b.elements()) exercise(e, depth + 1);
}

void decodeAll(const uint8_t* p, size_t n) {
  Block b;
  if (Block::fromBuffer(p, n, b)) exercise(b);
  Interest i;
  (void)Interest::decode(p, n, i);
  Data d;
  (void)Data::decode(p, n, d);
}

TEST(Robustness, VectorsCutAtEveryLength) {
  auto wires = allVectorWires();
  ASSERT_FALSE(wires.empty());
  for (const auto& w : wires) {
    for (size_t len = 0; len < w.size(); ++len) {
      // A bare cut can never be a whole element.
      Block b;
      EXPECT_FALSE(Block::fromBuffer(w.data(), len, b).ok()) << "cut at " << len;
      Interest i;
      EXPECT_FALSE(Interest::decode(w.data(), len, i).ok());
      Data d;
      EXPECT_FALSE(Data::decode(w.data(), len, d).ok());

      // Same cut with the outer length fixed up, so the damage sits inside.
      if (len < 2) continue;
      const uint8_t* p = w.data();
      uint64_t type = 0, oldLen = 0;
      const uint8_t* end = p + w.size();
      if (!tlv::readVarNumber(p, end, type) || !tlv::readVarNumber(p, end, oldLen)) continue;
      size_t header = static_cast<size_t>(p - w.data());
      if (len <= header) continue;
      Buffer fixed;
      tlv::writeHeader(fixed, static_cast<uint32_t>(type), len - header);
      fixed.insert(fixed.end(), w.begin() + static_cast<ptrdiff_t>(header), w.begin() + static_cast<ptrdiff_t>(len));
      decodeAll(fixed.data(), fixed.size());
    }
  }
}

TEST(Robustness, VectorsWithChangedBytes) {
  auto wires = allVectorWires();
  for (const auto& w : wires) {
    Buffer m = w;
    for (size_t i = 0; i < m.size(); ++i) {
      // In the long vectors the middle is Content bytes: a sample of them is enough.
      bool edge = i < 256 || i + 256 >= m.size();
      if (!edge && i % 64 != 0) continue;
      for (uint8_t v : {uint8_t(m[i] ^ 0xFF), uint8_t(0x00), uint8_t(0xFD), uint8_t(0xFF), uint8_t(m[i] + 1)}) {
        uint8_t saved = m[i];
        m[i] = v;
        decodeAll(m.data(), m.size());
        m[i] = saved;
      }
    }
  }
}

// Lengths that point past the end at each nesting level, and VAR-NUMBERs cut inside.
TEST(Robustness, LengthsPastTheEnd) {
  struct Case { const char* what; Buffer bytes; };
  const Case cases[] = {
      {"outer length past end", {0x05, 0x10, 0x07, 0x03, 0x08, 0x01, 0x61}},
      {"name length past end", {0x05, 0x05, 0x07, 0x09, 0x08, 0x01, 0x61}},
      {"component length past end", {0x05, 0x05, 0x07, 0x03, 0x08, 0x05, 0x61}},
      {"3-octet length cut", {0x06, 0xFD, 0x01}},
      {"5-octet length cut", {0x06, 0xFE, 0x00, 0x00, 0x01}},
      {"9-octet length huge", {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"9-octet TLV-TYPE", {0xFF, 0, 0, 0, 0, 0, 0, 0, 5, 0x00}},
      {"type 0", {0x00, 0x00}},
      {"LpPacket fragment past end", {0x64, 0x04, 0x50, 0x06, 0x05, 0x01}},
      {"inner FD length past its parent", {0x64, 0x05, 0x50, 0x03, 0x05, 0xFD, 0x00}},
  };
  for (const auto& c : cases) {
    Block b;
    Status st = Block::fromBuffer(c.bytes.data(), c.bytes.size(), b);
    if (st) {
      lp::NetPacket np;
      EXPECT_FALSE(lp::decodeNetPacket(b, np).ok()) << c.what;
    }
    Interest i;
    EXPECT_FALSE(Interest::decode(c.bytes.data(), c.bytes.size(), i).ok()) << c.what;
    Data d;
    EXPECT_FALSE(Data::decode(c.bytes.data(), c.bytes.size(), d).ok()) << c.what;
  }
}

TEST(Robustness, OuterPacketOver8800IsRefused) {
  // An Interest and a Data of 8801 bytes, otherwise well formed.
  Buffer params(8801 - 50, 0x41);
  Interest big(Name("/a"));
  big.setNonce(1).setParameters(params.data(), params.size());
  Block bw = big.wireEncode();
  ASSERT_GT(bw.size(), MAX_NDN_PACKET_SIZE);
  Interest i;
  Status st = Interest::decode(bw.wire(), bw.size(), i);
  EXPECT_EQ(st.code(), Status::Code::TooLarge);
  lp::NetPacket np;
  EXPECT_EQ(lp::decodeNetPacket(bw, np).code(), Status::Code::TooLarge);

  Data data(Name("/a"));
  Buffer content(8800, 0);
  data.setContent(content.data(), content.size());
  data.setSignatureValue(Buffer(32, 0));
  Block dw = data.wireEncode();
  ASSERT_GT(dw.size(), MAX_NDN_PACKET_SIZE);
  Data d;
  EXPECT_EQ(Data::decode(dw, d).code(), Status::Code::TooLarge);
  EXPECT_EQ(lp::decodeNetPacket(dw, np).code(), Status::Code::TooLarge);

  // Right at the limit still decodes.
  Data edge(Name("/a"));
  Buffer c2(8800 - 60, 0);
  edge.setContent(c2.data(), c2.size());
  edge.setSignatureValue(Buffer(32, 0));
  size_t over = edge.wireEncode().size() - MAX_NDN_PACKET_SIZE;
  c2.resize(c2.size() - over);
  edge.setContent(c2.data(), c2.size());
  ASSERT_EQ(edge.wireEncode().size(), MAX_NDN_PACKET_SIZE);
  EXPECT_TRUE(Data::decode(edge.wireEncode(), d).ok());
}

} // namespace
