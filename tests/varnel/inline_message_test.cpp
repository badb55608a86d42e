// Small messages inside their announcements, between real sockets on the real forwarder and
// against a raw peer: a socket that takes them skips the fetch, a socket without the extension
// (the default) reads the range and fetches as always, and both directions interoperate.
#include "socket_helpers.hpp"

#include <algorithm>
#include <atomic>
#include <map>

using namespace socktest;
using testseg::pattern;

namespace {

std::string hex(const std::string& bytes)
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The range text of a one-segment message at seq under base, with content carried inline.
std::string inlineRange(const std::string& base, uint32_t seq, const std::string& content)
{
  return base + std::to_string(seq) + "-" + std::to_string(seq + 1) + " i" + hex(content);
}

std::unique_ptr<Ndn_socket> listeningWith(const std::string& prefix, bool inlineMessages)
{
  auto s = listening(prefix);
  s->set_inline_messages(inlineMessages);
  return s;
}

// A raw writer under its own prefix that answers every fetch of {prefix}/1/{seq} with the
// segment content registered for seq, and counts the fetches.
struct FetchedPeer {
  RawPeer peer;
  std::mutex m;
  std::map<uint32_t, std::string> contents;
  std::atomic<int> fetches{0};

  bool serve(const std::string& prefix)
  {
    return peer.listen(prefix, [this](const ndn::Interest& i) {
      const auto& last = i.getName().get(-1);
      std::string digits(reinterpret_cast<const char*>(last.value_data()), last.value_size());
      uint32_t seq = uint32_t(std::stoul(digits));
      std::string c;
      {
        std::lock_guard<std::mutex> lk(m);
        if (!contents.count(seq))
          return;
        c = contents[seq];
      }
      ++fetches;
      peer.putSegment(i.getName().toUri(), c);
    });
  }
  void offer(uint32_t seq, const std::string& content)
  {
    std::lock_guard<std::mutex> lk(m);
    contents[seq] = content;
  }
};

} // namespace

// The same announcement (inline content X, fetched content Y) to a reader with the extension
// and to one without: the first reads X and fetches nothing, the second fetches and reads Y.
TEST(InlineMessage, TakenByAReaderThatKnowsItFetchedByOneThatDoesNot)
{
  for (bool knows : {true, false}) {
    SCOPED_TRACE(knows ? "reader takes inline messages" : "reader without the extension");
    std::string tag = knows ? "on" : "off";
    auto r = listeningWith("/t/inl/" + tag + "/r", knows);
    FetchedPeer w;
    ASSERT_TRUE(w.serve("/t/inl/" + tag + "/w"));
    const std::string base = "/t/inl/" + tag + "/w/1/";
    const std::string carried = "carried inline", fetched = "fetched as always";
    w.offer(0, testseg::content(0, 0, uint32_t(fetched.size()), fetched));
    w.peer.announce("/t/inl/" + tag + "/r/1/1",
                    inlineRange(base, 0, testseg::content(0, 0, uint32_t(carried.size()), carried)));
    std::string got;
    ASSERT_GT(readWithin(*r, got), 0);
    EXPECT_EQ(got, knows ? carried : fetched);
    EXPECT_EQ(w.fetches.load(), knows ? 0 : 1);
  }
}

// Inline content that does not match its announcement is not taken: the segment is fetched
// instead, with a trace line, and the stream goes on in order.
TEST(InlineMessage, BadInlineContentIsFetchedInstead)
{
  auto r = listeningWith("/t/inlbad/r", true);
  FetchedPeer w;
  ASSERT_TRUE(w.serve("/t/inlbad/w"));
  const std::string base = "/t/inlbad/w/1/";
  auto seg = [](uint32_t seq, const std::string& p) { return testseg::content(seq, seq, uint32_t(p.size()), p); };
  struct Case {
    const char* what;
    std::string (*suffix)(uint32_t seq, const std::string& good);
  };
  const Case cases[] = {
    {"odd number of hex digits", [](uint32_t, const std::string& good) { return " i" + hex(good) + "0"; }},
    {"upper-case hex", [](uint32_t, const std::string& good) {
       std::string h = hex(good);
       std::transform(h.begin(), h.end(), h.begin(), ::toupper);
       return " i" + h;
     }},
    {"another segment's header", [](uint32_t seq, const std::string&) {
       return " i" + hex(testseg::content(seq + 1, seq + 1, 3, "bad"));
     }},
    {"length that is not the payload's", [](uint32_t seq, const std::string&) {
       return " i" + hex(testseg::content(seq, seq, 4, "bad"));
     }},
    {"header only", [](uint32_t seq, const std::string&) { return " i" + hex(testseg::content(seq, seq, 0, "")); }},
    {"longer than 1024 bytes", [](uint32_t seq, const std::string&) {
       std::string p(1025, 'L');
       return " i" + hex(testseg::content(seq, seq, uint32_t(p.size()), p));
     }},
  };
  StdoutCapture capture;
  uint32_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 0xfe: the hex text has letters, so that its upper-case form differs.
    std::string msg = "fetched " + std::to_string(seq) + "\xfe";
    std::string good = seg(seq, msg);
    w.offer(seq, good);
    w.peer.announce("/t/inlbad/r/1/" + std::to_string(seq + 1),
                    base + std::to_string(seq) + "-" + std::to_string(seq + 1) + c.suffix(seq, good));
    std::string got;
    ASSERT_GT(readWithin(*r, got), 0);
    EXPECT_EQ(got, msg);
    ++seq;
  }
  // Inline content on a range of two segments is not taken either: both are fetched.
  std::string two = pattern(8001, 7);
  std::vector<std::string> parts = testseg::cut(seq, two);
  w.offer(seq, parts[0]);
  w.offer(seq + 1, parts[1]);
  w.peer.announce("/t/inlbad/r/1/" + std::to_string(seq + 2),
                  base + std::to_string(seq) + "-" + std::to_string(seq + 2) + " i" + hex(seg(seq, "x")));
  std::string got;
  ASSERT_EQ(readWithin(*r, got), 8001);
  EXPECT_TRUE(got == two);
  std::string out = capture.take();
  size_t traced = 0;
  for (size_t pos = 0; (pos = out.find("inline message ignored: ", pos)) != std::string::npos; ++pos)
    ++traced;
  EXPECT_EQ(traced, std::size(cases) + 1) << out;
  EXPECT_EQ(w.fetches.load(), int(std::size(cases)) + 2);
}

// Real sockets, each way, with and without the extension at either end: small and large
// messages arrive whole and in order, then the end of stream.
TEST(InlineMessage, SocketsInteroperateWithAndWithoutTheExtension)
{
  const std::vector<std::string> messages = {"\x05\x01\x00", pattern(1024, 1), pattern(1025, 2), "x",
                                             pattern(9000, 3), pattern(10, 4)};
  int n = 0;
  for (bool writerKnows : {true, false}) {
    for (bool readerKnows : {true, false}) {
      SCOPED_TRACE(std::string("writer ") + (writerKnows ? "with" : "without") + ", reader " +
                   (readerKnows ? "with" : "without"));
      std::string base = "/t/inlpair/" + std::to_string(n++);
      auto r = listeningWith(base + "/r", readerKnows);
      auto w = listeningWith(base + "/w", writerKnows);
      w->set_daddr((base + "/r").c_str());
      ASSERT_NO_FATAL_FAILURE(expectMessagesCross(*w, *r, messages));
      w->close();
    }
  }
}

// A message that went inline is never fetched by a reader that takes it: once its announcement
// is answered it no longer holds the writer's send window (nor a close, nor wait_fetched); a
// reader without the extension fetches it from the writer's store as any other.
TEST(InlineMessage, AnsweredAnnouncementCountsItsInlineMessageAsFetched)
{
  for (bool readerKnows : {true, false}) {
    SCOPED_TRACE(readerKnows ? "reader takes inline messages" : "reader without the extension");
    std::string base = std::string("/t/inlfetched/") + (readerKnows ? "on" : "off");
    auto r = listeningWith(base + "/r", readerKnows);
    auto w = listeningWith(base + "/w", true);
    w->set_daddr((base + "/r").c_str());
    ASSERT_EQ(w->write("hello"), 5);
    std::string got;
    ASSERT_EQ(readWithin(*r, got), 5);
    EXPECT_EQ(got, "hello");
    EXPECT_TRUE(w->wait_fetched(5000));
    EXPECT_EQ(w->send_unfetched_bytes(), 0u);
    EXPECT_GT(w->send_held_bytes(), 0u) << "kept a while for a reader's retries";
  }
}

// The writer's announcement of a small message carries the segment content exactly as the Data
// it puts holds it, after the range text that any reader parses.
TEST(InlineMessage, AnnouncementCarriesTheSegmentAfterTheRange)
{
  RawPeer peer;
  ASSERT_TRUE(peer.listen("/t/inlwire/d"));
  auto w = listeningWith("/t/inlwire/w", true);
  w->set_daddr("/t/inlwire/d");
  w->write("hello");
  std::string big = pattern(1025, 9);
  w->write(big.data(), int(big.size()));
  ASSERT_TRUE(peer.waitFor(2, 5s));
  std::vector<std::string> ranges;
  for (auto& s : peer.interests()) {
    const ndn::Block& p = s.interest.getParameters();
    ndn::Block b;
    ASSERT_TRUE(ndn::Block::fromBuffer(p.value(), p.value_size(), b).ok());
    EXPECT_EQ(b.type(), 129u);
    ranges.push_back(b.valueAsString());
  }
  ASSERT_EQ(ranges.size(), 2u);
  std::string stampBase = ranges[0].substr(0, ranges[0].rfind('/') + 1);
  EXPECT_EQ(stampBase.compare(0, 14, "/t/inlwire/w/1"), 0) << stampBase;
  EXPECT_EQ(ranges[0], inlineRange(stampBase, 0, testseg::content(0, 0, 5, "hello")));
  EXPECT_EQ(ranges[1], stampBase + "1-2");  // too long to go inline
  EXPECT_EQ(peer.fetch(stampBase + "0"), testseg::content(0, 0, 5, "hello"));
  // The longer one is fetched as always; once each segment was, the writer's close has nothing
  // to keep for this peer (which never answers an announcement) beyond its short wait for retries.
  EXPECT_EQ(peer.fetch(stampBase + "1"), testseg::content(1, 1, 1025, big));
}
