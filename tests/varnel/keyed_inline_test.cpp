// Small messages inside their announcements on keyed streams, between real sockets on the real
// forwarder and against a raw peer that fetches and opens segments as a plain reader does: the
// sealed packet rides in the announcement, a reader that knows it takes it after the same key
// check as a fetched segment, and one that does not (either way round) fetches as always.
#include "fixed_keys.hpp"
#include "sealing_peer.hpp"
#include "socket_helpers.hpp"

#include "varnel/secure/channel.hpp"

#include "ndn/security/crypto.hpp"

#include <atomic>
#include <map>

using namespace socktest;
using testseg::pattern;

namespace {

std::string hex(const uint8_t* b, size_t n)
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

std::string rangeText(const ndn::Interest& i)
{
  const ndn::Block& p = i.getParameters();
  ndn::Block b;
  EXPECT_TRUE(ndn::Block::fromBuffer(p.value(), p.value_size(), b).ok());
  return b.valueAsString();
}

// A keyed socket on prefix: inline messages as asked, both directions under one channel pair.
std::unique_ptr<Ndn_socket> keyedSocket(const std::string& prefix, bool inlineMessages,
                                        std::shared_ptr<const secure::Channel> rx,
                                        std::shared_ptr<const secure::Channel> tx)
{
  auto s = listening(prefix);
  s->set_inline_messages(inlineMessages);
  s->set_receive_channel(std::move(rx));
  s->set_send_channel(std::move(tx));
  return s;
}

// The Data that a fetch of name gets (an empty one on a Nack, a timeout or no answer in 5 s).
ndn::Data fetchData(RawPeer& peer, const std::string& name)
{
  auto p = std::make_shared<std::promise<ndn::Data>>();
  auto f = p->get_future();
  peer.face.expressInterest(
    ndn::Interest(ndn::Name(name), 2000ms),
    [p](const ndn::Interest&, const ndn::Data& d) { p->set_value(d); },
    [p](const ndn::Interest&, const ndn::lp::Nack&) { p->set_value(ndn::Data()); },
    [p](const ndn::Interest&) { p->set_value(ndn::Data()); });
  return f.wait_for(5s) == std::future_status::ready ? f.get() : ndn::Data();
}

std::string sealedSuffix(const ndn::Data& d)
{
  const ndn::Block& w = d.wireEncode();
  return " d" + hex(w.wire(), w.size());
}

} // namespace

// Keyed socket pairs, with and without the extension at either end, encrypted and signed only:
// small and large messages arrive whole and in order, then the end of stream.
TEST(KeyedInline, KeyedSocketsInteroperateWithAndWithoutTheExtension)
{
  const std::vector<std::string> messages = {"\x05\x01\x00", pattern(1024, 1), pattern(1025, 2), "x",
                                             pattern(9000, 3), pattern(10, 4)};
  int n = 0;
  for (bool encrypt : {true, false}) {
    for (bool writerKnows : {true, false}) {
      for (bool readerKnows : {true, false}) {
        SCOPED_TRACE(std::string(encrypt ? "encrypted" : "signed") + ", writer " + (writerKnows ? "with" : "without") +
                     ", reader " + (readerKnows ? "with" : "without"));
        std::string base = "/t/kinl/" + std::to_string(n++);
        auto up = channel(1, encrypt), down = channel(7, encrypt);
        auto r = keyedSocket(base + "/r", readerKnows, up, down);
        auto w = keyedSocket(base + "/w", writerKnows, down, up);
        w->set_daddr((base + "/r").c_str());
        ASSERT_NO_FATAL_FAILURE(expectMessagesCross(*w, *r, messages));
        w->close();
      }
    }
  }
}

// A keyed writer's announcement of a small message carries, after the range text, the very
// packet it puts; a reader that fetches as documented gets that packet and opens it.
TEST(KeyedInline, AnnouncementCarriesTheSealedPacketThatAFetchGets)
{
  for (bool encrypt : {true, false}) {
    SCOPED_TRACE(encrypt ? "encrypted" : "signed");
    std::string tag = encrypt ? "e" : "s";
    RawPeer peer;
    ASSERT_TRUE(peer.listen("/t/kinlwire/" + tag + "/d"));
    auto tx = channel(3, encrypt);
    auto w = keyedSocket("/t/kinlwire/" + tag + "/w", true, nullptr, tx);
    w->set_daddr(("/t/kinlwire/" + tag + "/d").c_str());
    w->write("hello");
    std::string big = pattern(1025, 9);
    w->write(big.data(), int(big.size()));
    ASSERT_TRUE(peer.waitFor(2, 5s));
    auto seen = peer.interests();
    ASSERT_EQ(seen.size(), 2u);
    std::string r0 = rangeText(seen[0].interest), r1 = rangeText(seen[1].interest);
    std::string stampBase = r0.substr(0, r0.rfind('/') + 1);
    ASSERT_EQ(r0.compare(0, stampBase.size() + 5, stampBase + "0-1 d"), 0) << r0;
    EXPECT_EQ(r1, stampBase + "1-2");   // too long to go inline
    if (encrypt) {
      EXPECT_EQ(r0.find(hex(reinterpret_cast<const uint8_t*>("hello"), 5)), std::string::npos)
        << "the plain bytes of an encrypted stream travel in the announcement";
    }
    // The documented fetch gets the packet the announcement carries, and it opens.
    ndn::Data fetched = fetchData(peer, stampBase + "0");
    EXPECT_EQ(r0.substr(stampBase.size() + 3), sealedSuffix(fetched));
    ndn::Buffer scratch;
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    std::string why;
    ASSERT_TRUE(tx->open(fetched, scratch, bytes, size, why)) << why;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), size), testseg::content(0, 0, 5, "hello"));
    // The longer message is fetched as always and opens too; with every segment fetched, the
    // close keeps nothing for this peer (which never answers an announcement) beyond its short
    // wait for retries.
    ndn::Data second = fetchData(peer, stampBase + "1");
    ASSERT_TRUE(tx->open(second, scratch, bytes, size, why)) << why;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), size), testseg::content(1, 1, 1025, big));
    w->close();
  }
}

// A raw writer that carries the sealed packet inline and never answers a fetch: a reader with
// the extension reads the message; a raw writer without the extension is fetched from as always.
TEST(KeyedInline, ReaderTakesTheCarriedPacketWithoutAFetch)
{
  for (bool carried : {true, false}) {
    SCOPED_TRACE(carried ? "carried inline" : "fetched");
    std::string tag = carried ? "c" : "f";
    auto ch = channel(5, true);
    auto r = keyedSocket("/t/kinlread/" + tag + "/r", true, ch, nullptr);
    SealingPeer w(ch);
    ASSERT_TRUE(w.serve("/t/kinlread/" + tag + "/w"));
    const std::string base = "/t/kinlread/" + tag + "/w/1/";
    const std::string msg = "small message " + tag;
    ndn::Data seg = w.seal(base + "0", testseg::content(0, 0, uint32_t(msg.size()), msg));
    if (!carried)
      w.offer(seg);
    w.announce("/t/kinlread/" + tag + "/r/1/1", base + "0-1" + (carried ? sealedSuffix(seg) : ""));
    std::string got;
    ASSERT_GT(readWithin(*r, got), 0);
    EXPECT_EQ(got, msg);
    EXPECT_EQ(w.fetches.load(), carried ? 0 : 1);
  }
}

// A carried packet that fails the key check, or is not the announced segment, is refused as a
// tampered segment is (with the same trace line) and the segment is fetched; the stream goes
// on in order with the genuine bytes.
TEST(KeyedInline, TamperedCarriedPacketIsRefusedAndFetched)
{
  auto ch = channel(9, true);
  auto r = keyedSocket("/t/kinlbad/r", true, ch, nullptr);
  SealingPeer w(ch);
  ASSERT_TRUE(w.serve("/t/kinlbad/w"));
  const std::string base = "/t/kinlbad/w/1/";
  auto other = channel(11, true);
  struct Case {
    const char* what;
    const char* trace;
    std::function<std::string(uint32_t seq, const ndn::Data& good)> suffix;
  };
  const std::vector<Case> cases = {
    {"a content byte flipped", "segment refused: ", [](uint32_t, const ndn::Data& good) {
       ndn::Buffer wire(good.wireEncode().wire(), good.wireEncode().wire() + good.wireEncode().size());
       wire[wire.size() - 1] ^= 0x40;   // the signature's last byte
       return " d" + hex(wire.data(), wire.size());
     }},
    {"sealed with another key", "segment refused: ", [&](uint32_t seq, const ndn::Data&) {
       ndn::Data d{ndn::Name(base + std::to_string(seq))};
       std::string c = testseg::content(seq, seq, 6, "forged");
       EXPECT_TRUE(other->seal(d, reinterpret_cast<const uint8_t*>(c.data()), c.size()).ok());
       return sealedSuffix(d);
     }},
    {"another segment's packet", "inline message ignored: ", [&](uint32_t seq, const ndn::Data&) {
       return sealedSuffix(w.seal(base + std::to_string(seq + 1), testseg::content(seq + 1, seq + 1, 3, "bad")));
     }},
    {"a packet cut short", "inline message ignored: ", [](uint32_t, const ndn::Data& good) {
       const ndn::Block& wire = good.wireEncode();
       return " d" + hex(wire.wire(), wire.size() - 3);
     }},
    {"a header that is not the announced segment's", "inline message ignored: ", [&](uint32_t seq, const ndn::Data&) {
       return sealedSuffix(w.seal(base + std::to_string(seq), testseg::content(seq + 1, seq + 1, 3, "bad")));
     }},
  };
  uint32_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StdoutCapture capture;
    std::string msg = "genuine " + std::to_string(seq);
    ndn::Data good = w.seal(base + std::to_string(seq), testseg::content(seq, seq, uint32_t(msg.size()), msg));
    w.offer(good);
    int before = w.fetches.load();
    w.announce("/t/kinlbad/r/1/" + std::to_string(seq + 1),
               base + std::to_string(seq) + "-" + std::to_string(seq + 1) + c.suffix(seq, good));
    std::string got;
    ASSERT_GT(readWithin(*r, got), 0);
    EXPECT_EQ(got, msg);
    EXPECT_EQ(w.fetches.load(), before + 1);
    std::string out = capture.take();
    EXPECT_NE(out.find(c.trace), std::string::npos) << out;
    ++seq;
  }
}
