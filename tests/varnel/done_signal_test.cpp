// The done signal between real sockets on the real forwarder: a reader that holds its writer's
// whole stream up to the end says so, and the writer's close then returns at once instead of
// lingering for the quiet time while its reader is still there. A reader that says nothing (the
// signal off at either end, a plain peer) and a done forged by a third party leave the linger as
// it was: a late retry of the reader is still answered. A reader sends done only once every
// segment before the end is here, not when the end-of-stream mark arrives, and sends it again
// a bounded number of times when nobody answers.
#include "fixed_keys.hpp"
#include "socket_helpers.hpp"

#include "varnel/secure/channel.hpp"

#include <map>

using namespace socktest;
using testseg::pattern;

namespace {

// Longer than this and a close has waited out the quiet time for its reader's retries (5 s after
// the last answer) rather than taken the reader's word; kept well inside it for slow (sanitized)
// runs.
constexpr auto BEFORE_QUIET_ENDS = 3500ms;

// Without a content store, which would answer a late retry in the writer's stead.
void useNoStore()
{
  static ForwarderProcess noStore({"--cs-max-packets", "0"});
  sharedForwarder();  // started (and exported) once; the export below then wins
  ASSERT_TRUE(noStore.ok()) << noStore.log();
  noStore.exportTransport();
}

// Reads until the end of stream (0) or an abort (-1); the bytes and that last result.
std::pair<std::string, int> readToEnd(Ndn_socket& s)
{
  auto f = std::async(std::launch::async, [&] {
    std::string out;
    std::vector<char> buf(1 << 16);
    for (;;) {
      int r = s.read(buf.data(), int(buf.size()));
      if (r <= 0)
        return std::make_pair(out, r);
      out.append(buf.data(), size_t(r));
    }
  });
  if (f.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "no end of stream within 30 s";
    s.close();
  }
  return f.get();
}

std::vector<ndn::Interest> donesSeen(RawPeer& peer)
{
  std::vector<ndn::Interest> out;
  for (const Seen& s : peer.interests())
    if (stream_signal::parameterType(s.interest) == stream_signal::DONE_TYPE)
      out.push_back(s.interest);
  return out;
}

// The range text of an announcement ("<base>first-last"), split.
struct Range {
  std::string base;
  uint32_t first = 0, last = 0;
};
bool parseRange(const std::string& text, Range& r)
{
  size_t dash = text.rfind('-');
  size_t slash = dash == std::string::npos ? std::string::npos : text.rfind('/', dash);
  if (slash == std::string::npos)
    return false;
  r.base = text.substr(0, slash + 1);
  r.first = uint32_t(std::stoul(text.substr(slash + 1, dash - slash - 1)));
  r.last = uint32_t(std::stoul(text.substr(dash + 1)));
  return true;
}

} // namespace

// Two sockets that each wrote a message and their end, and read the other's to its end: the
// first closes while the other is still open and registered, then the other; neither lingers.
TEST(DoneSignal, CloseReturnsAtOnceOnceTheReaderHoldsTheWholeStream)
{
  useNoStore();
  struct Case {
    const char* what;
    size_t bytes;
    bool keyed;
  };
  const Case cases[] = {
    {"one small message", 100, false},
    {"a message of many segments", 300000, false},
    {"keyed and encrypted, many segments", 300000, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string pa = "/dn/ok/" + std::to_string(n) + "/a", pb = "/dn/ok/" + std::to_string(n) + "/b";
    ++n;
    auto a = listening(pa);
    auto b = listening(pb);
    if (c.keyed) {
      a->set_send_channel(channel(10, true));
      a->set_receive_channel(channel(20, true));
      b->set_send_channel(channel(20, true));
      b->set_receive_channel(channel(10, true));
    }
    a->set_daddr(pb.c_str());
    b->set_daddr(pa.c_str());
    std::string toB = pattern(c.bytes, 1), toA = pattern(c.bytes, 2);
    ASSERT_EQ(a->write(toB), int(toB.size()));
    ASSERT_EQ(a->write("", 0), 0);
    ASSERT_EQ(b->write(toA), int(toA.size()));
    ASSERT_EQ(b->write("", 0), 0);
    auto atB = readToEnd(*b);
    auto atA = readToEnd(*a);
    EXPECT_EQ(atB.second, 0);
    EXPECT_EQ(atA.second, 0);
    EXPECT_TRUE(atB.first == toB) << atB.first.size() << " bytes";
    EXPECT_TRUE(atA.first == toA) << atA.first.size() << " bytes";

    auto t0 = Clock::now();
    auto closed = std::async(std::launch::async, [&] { return a->close(); });
    EXPECT_EQ(closed.wait_for(BEFORE_QUIET_ENDS), std::future_status::ready)
      << "the writer lingered although its reader, still open, holds everything";
    ASSERT_EQ(closed.wait_for(60s), std::future_status::ready);
    // b was open and registered all along: nothing but its word ended a's linger
    EXPECT_TRUE(b->wait_registered(0).ok());
    std::printf("%s: close took %.2f s\n", c.what, std::chrono::duration<double>(Clock::now() - t0).count());

    auto closedB = std::async(std::launch::async, [&] { return b->close(); });
    EXPECT_EQ(closedB.wait_for(BEFORE_QUIET_ENDS), std::future_status::ready) << "the second close lingered";
    ASSERT_EQ(closedB.wait_for(60s), std::future_status::ready);
  }
}

// With the signal off at either end no done counts: the writer lingers as before and its
// reader's retry of the last segment, 2.5 s into the close, is still answered by it.
TEST(DoneSignal, WithoutTheReadersWordTheLingerStaysForALateRetry)
{
  useNoStore();
  struct Case {
    const char* what;
    bool writerKnows, readerKnows;
  };
  const Case cases[] = {
    {"the reader does not send it", true, false},
    {"the writer does not take it", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string pw = "/dn/off/" + std::to_string(n) + "/w", pr = "/dn/off/" + std::to_string(n) + "/r";
    ++n;
    auto w = listening(pw);
    auto r = listening(pr);
    w->set_done_signal(c.writerKnows);
    r->set_done_signal(c.readerKnows);
    w->set_daddr(pr.c_str());
    r->set_daddr(pw.c_str());
    std::string msg = pattern(20000, 3);
    ASSERT_EQ(w->write(msg), int(msg.size()));
    ASSERT_EQ(w->write("", 0), 0);
    auto got = readToEnd(*r);
    ASSERT_EQ(got.second, 0);
    ASSERT_TRUE(got.first == msg);
    std::string base = r->peer_base();
    ASSERT_FALSE(base.empty());
    auto segments = testseg::cut(0, msg);

    auto closed = std::async(std::launch::async, [&] { return w->close(); });
    std::this_thread::sleep_for(2500ms);  // the reader's first answer was lost: its retry comes this late
    RawPeer retry;
    std::string again = retry.fetch(base + std::to_string(segments.size() - 1));
    EXPECT_TRUE(again == segments.back()) << "the writer left before the retry came: "
                                          << (again.size() < 16 ? again : "other bytes");
    EXPECT_NE(closed.wait_for(0s), std::future_status::ready) << "the close ended although no done counted";
    ASSERT_EQ(closed.wait_for(60s), std::future_status::ready);
    r->close();
  }
}

// A plain reader (it fetches, it never says done) and a third party that sends a done to the
// writer: from a base that is not the peer's, or, on a keyed stream, from the peer's base but
// without the connection's key. The writer refuses it (a trace line says so), lingers, and
// answers the reader's late retry.
TEST(DoneSignal, ForgedDoneFromAThirdPartyLeavesTheLinger)
{
  useNoStore();
  struct Case {
    const char* what;
    bool keyed;
    const char* trace;
  };
  const Case cases[] = {
    {"from another base", false, "done ignored: it does not come from the peer"},
    {"the peer's base without the key", true, "done refused:"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string prefix = "/dn/forged/" + std::to_string(n++);
    std::string pw = prefix + "/w", pr = prefix + "/r";
    RawPeer reader;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> announced;
    ASSERT_TRUE(reader.listen(pr, [&](const ndn::Interest& i) {
      std::string text;
      if (stream_signal::parameterType(i) != stream_signal::ANNOUNCE_TYPE || !stream_signal::parameterText(i, text))
        return;
      {
        std::lock_guard<std::mutex> lk(m);
        announced.push_back(text);
      }
      cv.notify_all();
    }));
    auto w = listening(pw);
    if (c.keyed) {
      w->set_send_channel(channel(30, true));
      w->set_receive_channel(channel(40, true));
    }
    w->set_daddr(pr.c_str());
    std::string msg = pattern(20000, 4);
    ASSERT_EQ(w->write(msg), int(msg.size()));
    ASSERT_EQ(w->write("", 0), 0);
    Range range;
    {
      std::unique_lock<std::mutex> lk(m);
      ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return announced.size() >= 2; }));
      ASSERT_TRUE(parseRange(announced.front(), range)) << announced.front();
    }
    ASSERT_EQ(range.last - range.first, testseg::segmentCount(msg.size()));
    std::vector<std::string> contents;
    for (uint32_t s = range.first; s < range.last; ++s) {
      contents.push_back(reader.fetch(range.base + std::to_string(s)));
      ASSERT_GT(contents.back().size(), SEGMENT_HEADER) << "segment " << s << ": " << contents.back();
    }

    // What is seen while the writer's lines are captured is checked after (a failure's own
    // lines would go into the capture).
    StdoutCapture out;
    auto closed = std::async(std::launch::async, [&] { return w->close(); });
    RawPeer forger;
    std::string forgedBase = c.keyed ? pr + "/1/" : prefix + "/x/1/";
    forger.express(stream_signal::makeDone(pw, "1", forgedBase));
    std::this_thread::sleep_for(2500ms);
    std::string again = reader.fetch(range.base + std::to_string(range.last - 1));
    bool lingered = closed.wait_for(0s) != std::future_status::ready;
    bool ended = closed.wait_for(60s) == std::future_status::ready;
    std::string lines = out.take();
    EXPECT_TRUE(again == contents.back()) << "the writer left before its reader's retry came: "
                                          << (again.size() < 16 ? again : "other bytes");
    EXPECT_TRUE(lingered) << "a forged done ended the linger";
    ASSERT_TRUE(ended);
    EXPECT_NE(lines.find(c.trace), std::string::npos) << lines.substr(0, 4000);
  }
}

// A plain writer (a raw peer) whose end-of-stream mark reaches the reader while one segment
// before it is still missing: the reader says done only once that segment came, and, as the
// plain writer never answers, tries again a few times, then no more.
TEST(DoneSignal, ReaderSaysDoneOnlyOnceEverySegmentBeforeTheEndCame)
{
  useNoStore();
  RawPeer writer;
  std::string msg = pattern(30000, 5);
  auto segments = testseg::cut(0, msg);
  ASSERT_EQ(segments.size(), 4u);
  const std::string base = "/dn/tail/w/1/";
  std::atomic<bool> release{false};
  ASSERT_TRUE(writer.listen("/dn/tail/w", [&](const ndn::Interest& i) {
    if (i.hasParameters())
      return;
    for (size_t s = 0; s < segments.size(); ++s) {
      if (i.getName() != ndn::Name(base + std::to_string(s)) || (s == 2 && !release.load()))
        continue;
      ndn::Data d(i.getName());
      d.setContent(reinterpret_cast<const uint8_t*>(segments[s].data()), segments[s].size());
      writer.keyChain.sign(d);
      writer.face.put(d);
    }
  }));
  auto r = listening("/dn/tail/r");
  r->set_daddr("/dn/tail/w");
  writer.announce("/dn/tail/r/1/4", base + "0-4");
  writer.announce("/dn/tail/r/1/4", base + "4-4");  // the end, right behind the message

  // The end-of-stream mark is known, segment 2 is not here: no done yet, however long it takes.
  auto deadline = Clock::now() + 10s;
  while (r->ending() != StreamEnd::EndOfStream && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(r->ending(), StreamEnd::EndOfStream);
  std::this_thread::sleep_for(1500ms);  // segment 2's first fetch timed out and went again
  EXPECT_TRUE(donesSeen(writer).empty()) << "done before every segment came";

  release = true;
  auto got = readToEnd(*r);
  EXPECT_EQ(got.second, 0);
  EXPECT_TRUE(got.first == msg) << got.first.size() << " bytes";
  deadline = Clock::now() + 10s;
  while (donesSeen(writer).empty() && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  std::vector<ndn::Interest> dones = donesSeen(writer);
  ASSERT_FALSE(dones.empty()) << "no done once the whole stream was here";
  std::string from;
  ASSERT_TRUE(stream_signal::parameterText(dones.front(), from));
  EXPECT_EQ(from.rfind("/dn/tail/r/", 0), 0u) << from;
  EXPECT_EQ(dones.front().getName().get(-2).toUri(), "done") << dones.front().getName();
  // unanswered: again a few times, each after the last one's lifetime, then no more
  std::this_thread::sleep_for(5s);
  size_t attempts = donesSeen(writer).size();
  EXPECT_GE(attempts, 2u);
  EXPECT_LE(attempts, 3u);
  r->close();
}
