// NDNLPv2 fragmentation and reassembly against the datagrams a real NFD sent and accepted.
#include "ndn/lp/fragmenter.hpp"
#include "ndn/lp/packet.hpp"
#include "ndn/lp/reassembler.hpp"
#include "tests/ndn-packet/vectors.hpp"

#include <gtest/gtest.h>

using namespace testvec;
using ndn::Buffer;
using ndn::lp::Fragmenter;
using ndn::lp::Reassembler;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The vectors are loaded on the first call and kept for later ones. An unknown id records a
// failure and returns an empty buffer, because a fatal assertion cannot be used in a function that
// returns a value.
Buffer vectorHex(const std::string& id)
{
  static const std::vector<Vector> all = loadVectors();
  for (auto& v : all)
    if (v.id == id)
      return fromHex(v.word("hex"));
  ADD_FAILURE() << "no vector " << id;
  return {};
}

// A buffer that does not parse is recorded as a failure, but the test goes on with an empty block.
ndn::Block block(const Buffer& b)
{
  ndn::Block out;
  EXPECT_TRUE(ndn::Block::fromBuffer(b.data(), b.size(), out));
  return out;
}

// A fragment built like the peer's: Sequence, FragIndex, FragCount, extra header, Fragment.
Buffer makeFragment(std::optional<uint64_t> seq, uint64_t index, uint64_t count, const Buffer& payload,
                    const Buffer& extraHeader = {})
{
  // No fragment is set on p, so its encoding holds just the header fields. A seq of nullopt leaves
  // Sequence out, which gives the fragment that must be refused for lacking one.
  ndn::lp::Packet p;
  p.sequence = seq;
  p.fragIndex = index;
  p.fragCount = count;
  Buffer v = p.wireEncode().wireBuffer();
  // re-encode by hand to append raw header bytes and a payload that is not one whole packet
  ndn::Block head = block(v);
  // The outer type and length are stripped, since the length changes once more bytes are added.
  // The outer header is written again at the end, when the final size is known.
  Buffer value(head.value(), head.value() + head.value_size());
  value.insert(value.end(), extraHeader.begin(), extraHeader.end());
  ndn::tlv::writeHeader(value, ndn::lp::tlv::Fragment, payload.size());
  value.insert(value.end(), payload.begin(), payload.end());
  Buffer out;
  ndn::tlv::writeHeader(out, ndn::lp::tlv::LpPacket, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

} // namespace

// The output is compared byte for byte with the captured datagrams, so header layout, split points
// and sequence numbers must all agree.
TEST(Fragmenter, SplitsThe8KDataExactlyAsNfdDidAtMtu1452)
{
  Buffer data = vectorHex("udp-frag-data");
  ASSERT_EQ(data.size(), 8070u);
  Fragmenter f(Fragmenter::Options{1452, true, false});
  std::vector<Buffer> out;
  ASSERT_TRUE(f.fragment(data.data(), data.size(), out));
  // Five datagrams of 1452 bytes hold at most 7260 bytes, less than the 8070 to be sent, so six is
  // the smallest possible number.
  ASSERT_EQ(out.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    Buffer want = vectorHex("cap-udp-frag-" + std::to_string(i));
    // Comparing hex text makes a failure show readable bytes.
    EXPECT_EQ(toHex(out[i].data(), out[i].size()), toHex(want.data(), want.size())) << "fragment " << i;
    EXPECT_LE(out[i].size(), 1452u);
  }
  EXPECT_EQ(f.nextSequence(), 5u);  // 2^64-1, then 0..4
}

// At an MTU of 8800 the 8070 bytes fit in one datagram, so the output must equal the input with no
// link header around it.
TEST(Fragmenter, PacketThatFitsGoesWholeAndBare)
{
  Buffer data = vectorHex("udp-frag-data");
  Fragmenter f(Fragmenter::Options{8800, true, false});
  std::vector<Buffer> out;
  ASSERT_TRUE(f.fragment(data.data(), data.size(), out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], data);
  EXPECT_EQ(f.nextSequence(), ~uint64_t(0));  // no Sequence used
}

// The input is already an LpPacket. Its header fields must not be repeated on later fragments,
// where they would cost payload room, and must still be there after reassembly.
TEST(Fragmenter, HeaderFieldsOfAnLpPacketTravelOnFragmentZeroOnly)
{
  Buffer data = vectorHex("udp-frag-data");
  ndn::lp::Packet p;
  p.pitToken = Buffer{1, 2, 3, 4};
  p.congestionMark = 1;
  p.fragment = block(data);
  Buffer wire = p.wireEncode().wireBuffer();
  Fragmenter f(Fragmenter::Options{1452, true, false});
  std::vector<Buffer> out;
  ASSERT_TRUE(f.fragment(wire.data(), wire.size(), out));
  ASSERT_EQ(out.size(), 6u);
  Reassembler r(Reassembler::Limits{});
  Buffer whole;
  std::string why;
  for (size_t i = 0; i < out.size(); ++i) {
    ndn::Block b = block(out[i]);
    ASSERT_TRUE(b.parse());
    // The token must be on the first fragment and absent from the five others; the comparison
    // checks both directions.
    EXPECT_EQ(b.find(ndn::lp::tlv::PitToken) != nullptr, i == 0) << i;
    EXPECT_LE(out[i].size(), 1452u);
    // The first five calls must report Pending and the sixth Complete. Until then there is nothing
    // to read from whole.
    auto res = r.receive(b, Clock::now(), whole, why);
    EXPECT_EQ(res, i + 1 == out.size() ? Reassembler::Result::Complete : Reassembler::Result::Pending) << why;
  }
  // the reassembled packet is the LpPacket that was sent
  EXPECT_EQ(whole, wire);
  // Decoding the result shows that the congestion mark survived the split together with the Data.
  ndn::lp::NetPacket net;
  ASSERT_TRUE(ndn::lp::decodeNetPacket(block(whole), net, false));
  EXPECT_EQ(net.kind, ndn::lp::NetPacket::Kind::Data);
  EXPECT_EQ(*net.lp.congestionMark, 1u);
}

TEST(Fragmenter, RefusesWhatCannotBeSent)
{
  Buffer data = vectorHex("udp-frag-data");
  std::vector<Buffer> out;
  Fragmenter tiny(Fragmenter::Options{64, true, false});  // no room for a payload
  EXPECT_FALSE(tiny.fragment(data.data(), data.size(), out));
  // At 20 bytes a fragment, 8070 bytes would need 404 fragments.
  Fragmenter small(Fragmenter::Options{70, false, false});  // 20 bytes a fragment: over 400
  EXPECT_FALSE(small.fragment(data.data(), data.size(), out));
  // Neither refusal may leave fragments behind in out, or a caller could send part of a packet.
  EXPECT_TRUE(out.empty());
}

TEST(Reassembler, CapturedNfdFragmentsInAnyOrder)
{
  Buffer f0 = vectorHex("cap-udp-frag-0");
  Buffer data = vectorHex("udp-frag-data");
  std::vector<Buffer> frags;
  for (int i = 0; i < 6; ++i)
    frags.push_back(vectorHex("cap-udp-frag-" + std::to_string(i)));
  // Each order gets a new Reassembler, so the second pass cannot profit from pieces held by the
  // first. In reverse, fragment 0 arrives last.
  for (bool reverse : {false, true}) {
    Reassembler r(Reassembler::Limits{});
    Buffer whole;
    std::string why;
    for (int k = 0; k < 6; ++k) {
      const Buffer& f = frags[reverse ? 5 - k : k];
      auto res = r.receive(block(f), Clock::now(), whole, why);
      EXPECT_EQ(res, k == 5 ? Reassembler::Result::Complete : Reassembler::Result::Pending) << why;
    }
    EXPECT_EQ(whole, data) << (reverse ? "reverse" : "in order");
    // A completed packet must give its memory back, or the held bytes would grow with each packet
    // received.
    EXPECT_EQ(r.heldBytes(), 0u);
  }
}

TEST(Reassembler, HandBuiltFragmentsNfdAccepted)
{
  Reassembler r(Reassembler::Limits{});
  Buffer whole;
  std::string why;
  // The last fragment arrives first, so the packet's total size is not known from the pieces in
  // order. Each call may return Pending or Complete, but not Dropped.
  for (int i : {2, 0, 1}) {
    auto res = r.receive(block(vectorHex("udp-reasm-in-" + std::to_string(i))), Clock::now(), whole, why);
    EXPECT_NE(res, Reassembler::Result::Dropped) << why;
  }
  // the payloads are 1150, 1150 and 772 bytes (the vector's title says 3007, its bytes say 3072)
  ASSERT_EQ(whole.size(), 3072u);
  ndn::Data d;
  ASSERT_TRUE(ndn::Data::decode(block(whole), d));
  EXPECT_EQ(d.getName(), ndn::Name("/net/reasm/inorder"));
}

// Time is passed in as an argument, so timeouts are tested by adding to t0, without sleeping.
TEST(Reassembler, MissingOrLateFragmentNeverDelivers)
{
  Reassembler r(Reassembler::Limits{});
  Buffer whole;
  std::string why;
  auto t0 = Clock::now();
  EXPECT_EQ(r.receive(block(vectorHex("udp-reasm-in-0")), t0, whole, why), Reassembler::Result::Pending);
  EXPECT_EQ(r.receive(block(vectorHex("udp-reasm-in-2")), t0 + 100ms, whole, why), Reassembler::Result::Pending);
  EXPECT_EQ(r.expire(t0 + 599ms), 0u);  // 500 ms counts from the latest fragment
  // The latest fragment came at 100 ms, so the deadline is 100 + 500 = 600 ms. At 599 ms nothing
  // expires, and at exactly 600 ms the one partial packet does.
  EXPECT_EQ(r.nextExpiry(), t0 + 600ms);
  EXPECT_EQ(r.expire(t0 + 600ms), 1u);
  EXPECT_EQ(r.heldBytes(), 0u);
  // the middle one 700 ms late starts a new partial packet that never completes
  EXPECT_EQ(r.receive(block(vectorHex("udp-reasm-in-1")), t0 + 800ms, whole, why), Reassembler::Result::Pending);
  EXPECT_TRUE(whole.empty());
}

struct BadFragment {
  const char* label;
  std::optional<uint64_t> seq;
  uint64_t index, count;
};

class ReassemblerRefuses : public ::testing::TestWithParam<BadFragment> {};

// A refused fragment must give a reason in why and leave no bytes held.
TEST_P(ReassemblerRefuses, Fragment)
{
  const BadFragment& c = GetParam();
  Reassembler r(Reassembler::Limits{});
  Buffer whole;
  std::string why;
  auto res = r.receive(block(makeFragment(c.seq, c.index, c.count, Buffer(100, 7))), Clock::now(), whole, why);
  EXPECT_EQ(res, Reassembler::Result::Dropped);
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(r.heldBytes(), 0u);
}

// The rows sit right at the limits: with a count of 3 the valid indexes are 0 to 2, and 401 is one
// more than the 400 fragments allowed. The labels become test names, so they hold letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Cases, ReassemblerRefuses,
                         ::testing::Values(BadFragment{"NoSequence", std::nullopt, 1, 3},
                                           BadFragment{"IndexNotBelowCount", 9, 3, 3},
                                           BadFragment{"MoreThan400", 9, 1, 401}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Reassembler, ConflictingFragmentsOfOnePacketAreDropped)
{
  Reassembler r(Reassembler::Limits{});
  Buffer whole;
  std::string why;
  auto now = Clock::now();
  // Fragments belong together when Sequence minus FragIndex is equal. Here 10 - 0 and 11 - 1 both
  // give 10, so all three name the same packet: the second repeats index 0, and the third claims 4
  // fragments instead of 3.
  EXPECT_EQ(r.receive(block(makeFragment(10, 0, 3, Buffer(50, 1))), now, whole, why), Reassembler::Result::Pending);
  EXPECT_EQ(r.receive(block(makeFragment(10, 0, 3, Buffer(50, 1))), now, whole, why), Reassembler::Result::Dropped);
  EXPECT_EQ(r.receive(block(makeFragment(11, 1, 4, Buffer(50, 1))), now, whole, why), Reassembler::Result::Dropped);
  // Dropping the two conflicting fragments leaves the partial packet that was there before them.
  EXPECT_EQ(r.partialCount(), 1u);
}

TEST(Reassembler, HostileFragmentsStayWithinTheBound)
{
  Reassembler::Limits lim;
  // The limit is 65536 bytes, while the loop below offers 5000 payloads of 1000 bytes, about 5 MB.
  // Sequences 1000 apart make each one the start of a different packet.
  lim.maxBytes = 64 * 1024;
  Reassembler r(lim);
  Buffer whole;
  std::string why;
  auto now = Clock::now();
  // thousands of first fragments of packets that never complete
  for (uint64_t k = 0; k < 5000; ++k)
    r.receive(block(makeFragment(k * 1000, 0, 2, Buffer(1000, 3))), now + std::chrono::microseconds(k), whole, why);
  EXPECT_LE(r.heldBytes(), lim.maxBytes);
  EXPECT_GT(r.partialCount(), 0u);
  // a genuine packet still gets through: the oldest partial packets make room
  Buffer data = vectorHex("udp-frag-data");
  Fragmenter f(Fragmenter::Options{1452, true, false});
  std::vector<Buffer> out;
  ASSERT_TRUE(f.fragment(data.data(), data.size(), out));
  // Starting from Dropped means that the check below can pass only if the last fragment really
  // completed the packet.
  Reassembler::Result last = Reassembler::Result::Dropped;
  for (auto& d : out)
    last = r.receive(block(d), now + 1s, whole, why);
  EXPECT_EQ(last, Reassembler::Result::Complete) << why;
  EXPECT_EQ(whole, data);
  // pieces adding up to more than a packet may hold are refused
  Reassembler r2(Reassembler::Limits{});
  // Sequence 100 + i with index i puts all ten pieces in one packet of 14000 bytes. The loop stops
  // at the first result other than Pending, which must be a refusal.
  Reassembler::Result res = Reassembler::Result::Pending;
  for (uint64_t i = 0; i < 10 && res == Reassembler::Result::Pending; ++i)
    res = r2.receive(block(makeFragment(100 + i, i, 10, Buffer(1400, 5))), now, whole, why);
  EXPECT_EQ(res, Reassembler::Result::Dropped);
  // The refusal must also free the pieces accepted before it.
  EXPECT_EQ(r2.heldBytes(), 0u);
}
