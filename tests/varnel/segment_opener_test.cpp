// Keyed segments opened on a thread of their own: the opener alone with a real channel (order
// kept across batches, refusals said, decrypted bytes owned by the result, nothing left once
// stopped), then a keyed reader socket on the real forwarder whose long message crosses the
// point where its opener takes over, with forged copies answered first on both sides of it.
#include "fixed_keys.hpp"
#include "socket_helpers.hpp"

#include "varnel/secure/channel.hpp"
#include "varnel/segment_opener.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

using namespace socktest;
using testseg::pattern;

namespace {

// The packet as a reader gets it: decoded from its wire.
ndn::Data received(const ndn::Data& d)
{
  ndn::Data out;
  EXPECT_TRUE(ndn::Data::decode(d.wireEncode(), out).ok());
  return out;
}

ndn::Data sealed(const secure::Channel& ch, const std::string& name, const std::string& content)
{
  ndn::Data d{ndn::Name(name)};
  EXPECT_TRUE(ch.seal(d, reinterpret_cast<const uint8_t*>(content.data()), content.size()).ok());
  return received(d);
}

// Collects what an opener hands back, as a face thread would on each ready call.
struct Taker {
  std::mutex m;
  std::condition_variable cv;
  int readyCalls = 0;
  SegmentOpener opener{[this] {
    std::lock_guard<std::mutex> lk(m);
    ++readyCalls;
    cv.notify_all();
  }};
  std::vector<SegmentOpener::Opened> got;

  bool takeUntil(size_t n)
  {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (got.size() < n) {
      {
        std::unique_lock<std::mutex> lk(m);
        if (!cv.wait_until(lk, end, [&] { return readyCalls > 0; }))
          return false;
        readyCalls = 0;
      }
      opener.take(got);
    }
    return got.size() == n;
  }
};

} // namespace

TEST(SegmentOpener, OpensInOrderAndSaysWhatItRefused)
{
  for (bool encrypt : {true, false}) {
    SCOPED_TRACE(encrypt ? "encrypted" : "signed only");
    auto ch = channel(21, encrypt);
    auto other = channel(41, encrypt);
    Taker t;
    const size_t n = 300;
    std::vector<std::string> plain;
    for (size_t i = 0; i < n; ++i) {
      plain.push_back(pattern(i % 7 == 0 ? 1 + i : 8012, uint32_t(i)));
      // Every 50th sealed with another connection's key, and one with a byte flipped after sealing.
      ndn::Data d = sealed(i % 50 == 49 ? *other : *ch, "/t/open/1/" + std::to_string(i), plain.back());
      if (i == 123) {
        ndn::Buffer wire(d.wireEncode().wire(), d.wireEncode().wire() + d.wireEncode().size());
        wire[wire.size() - 40] ^= 1;   // inside the content
        ASSERT_TRUE(ndn::Data::decode(wire.data(), wire.size(), d).ok());
      }
      ndn::Interest fetch{ndn::Name("/t/open/1/" + std::to_string(i)), 1000ms};
      ASSERT_TRUE(t.opener.submit(fetch, d.wireEncode(), ch));
      // Handed over in bursts of several sizes, with pauses, so that batches of several sizes go through.
      if (i % 37 == 0 || i % 5 == 0)
        t.opener.handOver();
      if (i % 37 == 0)
        std::this_thread::sleep_for(1ms);
    }
    t.opener.handOver();
    ASSERT_TRUE(t.takeUntil(n)) << "got " << t.got.size() << " of " << n;
    for (size_t i = 0; i < n; ++i) {
      const SegmentOpener::Opened& o = t.got[i];
      SCOPED_TRACE("segment " + std::to_string(i));
      EXPECT_EQ(o.interest.getName(), ndn::Name("/t/open/1/" + std::to_string(i)));
      ndn::Data came;
      ASSERT_TRUE(ndn::Data::decode(o.wire, came).ok());
      EXPECT_EQ(came.getName(), o.interest.getName());
      bool forged = i % 50 == 49 || i == 123;
      ASSERT_EQ(o.ok, !forged) << o.why;
      if (forged) {
        EXPECT_FALSE(o.why.empty());
        continue;
      }
      ASSERT_NE(o.owner, nullptr);
      EXPECT_EQ(std::string(o.bytes, o.size), plain[i]);
    }
    EXPECT_EQ(t.opener.pending(), 0u);
    // The bytes stay with the result when the packet and the opener are gone.
    std::vector<SegmentOpener::Opened> kept;
    kept.push_back(std::move(t.got[5]));
    t.got.clear();
    kept[0].wire = ndn::Block();
    EXPECT_EQ(std::string(kept[0].bytes, kept[0].size), plain[5]);
  }
}

TEST(SegmentOpener, StopDropsWhatWasNotTakenAndRefusesMore)
{
  auto ch = channel(22, true);
  std::atomic<int> ready{0};
  SegmentOpener opener([&] { ++ready; });
  ndn::Data d = sealed(*ch, "/t/open/2/0", pattern(8012, 1));
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(opener.submit(ndn::Interest(ndn::Name("/t/open/2/0"), 1000ms), d.wireEncode(), ch));
    if (i == 100)
      opener.handOver();   // half of them with the thread, half still submitted only
  }
  EXPECT_GT(opener.pending(), 0u);
  opener.stop();
  EXPECT_EQ(opener.pending(), 0u);
  std::vector<SegmentOpener::Opened> got;
  opener.take(got);
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(opener.submit(ndn::Interest(ndn::Name("/t/open/2/0"), 1000ms), d.wireEncode(), ch));
}

namespace {

// A raw keyed writer that answers the first fetch of some segments with a forged copy (other
// bytes, sealed under another key) and the later ones with the genuine packet.
struct ForgingWriter {
  RawPeer peer;
  std::shared_ptr<const secure::Channel> ch, forger;
  std::mutex m;
  std::map<std::string, ndn::Data> genuine, forged;
  std::map<std::string, int> asked;

  bool serve(const std::string& prefix)
  {
    return peer.listen(prefix, [this](const ndn::Interest& i) {
      ndn::Data d;
      {
        std::lock_guard<std::mutex> lk(m);
        std::string name = i.getName().toUri();
        auto g = genuine.find(name);
        if (g == genuine.end())
          return;
        auto f = forged.find(name);
        d = ++asked[name] == 1 && f != forged.end() ? f->second : g->second;
      }
      peer.face.put(d);
    });
  }
};

} // namespace

TEST(SegmentOpener, KeyedReaderRefetchesForgedCopiesBeforeAndAfterItsOpenerTakesOver)
{
  for (bool encrypt : {true, false}) {
    SCOPED_TRACE(encrypt ? "encrypted" : "signed only");
    std::string tag = encrypt ? "e" : "s";
    auto ch = channel(31, encrypt);
    auto r = listening("/t/kbulk/" + tag + "/r");
    r->set_receive_channel(ch);
    ForgingWriter w;
    w.ch = ch;
    w.forger = channel(51, encrypt);
    ASSERT_TRUE(w.serve("/t/kbulk/" + tag + "/w"));
    const std::string base = "/t/kbulk/" + tag + "/w/1/";
    // Two messages: 300 segments and 5, so the second is opened by the opener alone.
    const std::vector<std::string> messages = {pattern(300 * 8000 - 77, 5), pattern(4 * 8000 + 1, 6)};
    const std::set<uint32_t> forgedSeqs = {3, 40, 150, 299, 302};
    uint32_t seq = 0;
    for (const std::string& msg : messages) {
      std::vector<std::string> contents = testseg::cut(seq, msg);
      for (size_t k = 0; k < contents.size(); ++k) {
        uint32_t s = seq + uint32_t(k);
        std::string name = base + std::to_string(s);
        std::lock_guard<std::mutex> lk(w.m);
        w.genuine[name] = sealed(*ch, name, contents[k]);
        if (forgedSeqs.count(s))
          w.forged[name] = sealed(*w.forger, name, std::string(contents[k].rbegin(), contents[k].rend()));
      }
      uint32_t last = seq + uint32_t(contents.size());
      ndn::Interest a{ndn::Name("/t/kbulk/" + tag + "/r/1/" + std::to_string(last)), 1000ms};
      a.setMustBeFresh(true);
      std::string v = RawPeer::rangeBlock(base + std::to_string(seq) + "-" + std::to_string(last));
      a.setParameters(reinterpret_cast<const uint8_t*>(v.data()), v.size());
      ASSERT_TRUE(ch->sign(a).ok());
      w.peer.express(a);
      seq = last;
    }
    StdoutCapture capture;
    for (const std::string& msg : messages) {
      std::string got;
      ASSERT_EQ(readWithin(*r, got, 20000ms), int(msg.size()));
      EXPECT_TRUE(got == msg) << "the message came back with other bytes";
    }
    std::string out = capture.take();
    size_t refusals = 0;
    for (size_t at = out.find("segment refused: "); at != std::string::npos; at = out.find("segment refused: ", at + 1))
      ++refusals;
    // The trace tells the 1st, 2nd, 4th... refusal: 5 forged copies give 1, 2 and 4.
    EXPECT_EQ(refusals, 3u) << out;
    std::lock_guard<std::mutex> lk(w.m);
    for (uint32_t s : forgedSeqs)
      EXPECT_GE(w.asked[base + std::to_string(s)], 2) << "segment " << s << " was not fetched again";
  }
}
