// Retransmission on the real forwarder, observed by a raw peer that registers the writer's
// prefix and answers (or not) the socket's fetch Interests. These run for seconds; kept together.
#include "socket_helpers.hpp"

using namespace socktest;

namespace {
std::string segmentOf(uint32_t seq, uint32_t first, const std::string& msg)
{
  return testseg::cut(first, msg)[seq - first];
}

ndn::Data dataFor(RawPeer& peer, const ndn::Interest& i, const std::string& content)
{
  ndn::Data d(i.getName());
  d.setContent(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  peer.keyChain.sign(d);
  return d;
}

size_t countLines(const std::string& out, const std::string& prefix)
{
  size_t n = 0;
  for (size_t pos = 0; (pos = out.find(prefix, pos)) != std::string::npos; pos += prefix.size())
    if (pos == 0 || out[pos - 1] == '\n')
      ++n;
  return n;
}
} // namespace

// A fetch Interest that is never answered: 12 expressions, lifetimes 1000..3200, MustBeFresh
// never set, one "Time out" line each, then nothing.
TEST(Retry, UnansweredFetchIsExpressedTwelveTimes)
{
  auto r = listening("/t/rt/r");
  RawPeer peer;
  ASSERT_TRUE(peer.listen("/t/rt/p"));
  StdoutCapture capture;
  peer.announce("/t/rt/r/1/1", "/t/rt/p/1/0-1");
  // 25.2 s of lifetimes, and a margin to see that no 13th comes
  std::this_thread::sleep_for(28s);
  std::string out = capture.take();
  auto seen = peer.interestsNamed(ndn::Name("/t/rt/p/1/0"));
  ASSERT_EQ(seen.size(), 12u);
  for (size_t k = 0; k < seen.size(); ++k) {
    EXPECT_EQ(seen[k].interest.getInterestLifetime().count(), 1000 + 200 * int64_t(k)) << k;
    EXPECT_FALSE(seen[k].interest.getMustBeFresh()) << k;
    if (k > 0) {  // each retry follows its predecessor's lifetime
      EXPECT_GE(seen[k].at - seen[k - 1].at, std::chrono::milliseconds(1000 + 200 * (k - 1)) - 50ms) << k;
    }
  }
  EXPECT_EQ(countLines(out, "Time out /t/rt/p/1/0\n"), 12u) << out;
  // the stream cannot go on without that segment: the reader learns it
  auto f = std::async(std::launch::async, [&] {
    char b;
    return r->read(&b, 1);
  });
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), -1);
  EXPECT_NE(out.find("gave up"), std::string::npos) << out;
}

// Nacked fetches are retried after one second with MustBeFresh and 1200 ms, all of them after
// that one second (not one second each), and a second stream flows meanwhile.
TEST(Retry, NackedFetchesRetriedAfterOneSecondWhileDataFlows)
{
  auto r = listening("/t/nk/r");
  auto w = listening("/t/nk/w");
  w->set_daddr("/t/nk/r");
  RawPeer peer;
  const int kSegs = 5;
  std::string msg = testseg::pattern(4 * 8000 + 77, 3);
  std::mutex m;
  std::map<std::string, int> attempts;
  ASSERT_TRUE(peer.listen("/t/nk/p", [&](const ndn::Interest& i) {
    int k;
    {
      std::lock_guard<std::mutex> lk(m);
      k = attempts[i.getName().toUri()]++;
    }
    if (k == 0) {
      peer.nack(i);
      return;
    }
    uint32_t seq = uint32_t(std::stoul(i.getName().at(-1).toUri()));
    peer.face.put(dataFor(peer, i, segmentOf(seq, 0, msg)));
  }));
  StdoutCapture capture;
  auto t0 = Clock::now();
  peer.announce("/t/nk/r/1/5", "/t/nk/p/1/0-5");
  ASSERT_TRUE(peer.waitFor(kSegs, 3s));
  std::this_thread::sleep_for(100ms);
  w->write("meanwhile");
  std::string got;
  ASSERT_EQ(readWithin(*r, got, 3s), 9);
  auto tFlow = Clock::now();
  EXPECT_EQ(got, "meanwhile");
  ASSERT_EQ(readWithin(*r, got, 5s), int(msg.size()));
  EXPECT_TRUE(got == msg);
  std::string out = capture.take();

  auto seen = peer.interests();
  ASSERT_EQ(seen.size(), size_t(2 * kSegs));
  Clock::time_point lastNack = t0, firstRetry = Clock::time_point::max(), lastRetry = t0;
  for (auto& s : seen) {
    bool retry = s.interest.getMustBeFresh();
    if (!retry) {
      EXPECT_EQ(s.interest.getInterestLifetime(), 1000ms);
      lastNack = std::max(lastNack, s.at);
    } else {
      EXPECT_EQ(s.interest.getInterestLifetime(), 1200ms);
      firstRetry = std::min(firstRetry, s.at);
      lastRetry = std::max(lastRetry, s.at);
    }
  }
  EXPECT_GE(firstRetry - lastNack, 900ms);
  EXPECT_LT(lastRetry - t0, 4000ms);  // five Nacks, but not five seconds
  EXPECT_LT(tFlow, firstRetry);       // the other stream did not wait for the pause
  for (int i = 0; i < kSegs; ++i) {
    std::string name = "/t/nk/p/1/" + std::to_string(i);
    EXPECT_EQ(countLines(out, "Nack : " + name + "\n"), 1u) << name;
    EXPECT_EQ(countLines(out, "I>> : " + name + "\n"), 1u) << name;
  }
}

// An announcement Nacked (no route yet) is sent again after one second with the same parameters,
// MustBeFresh and 1200 ms; its failure lines name the writer's own prefix.
TEST(Retry, NackedAnnouncementRetriedWithSameParameters)
{
  auto w = listening("/t/na/w");
  w->set_daddr("/t/na/d");
  RawPeer peer;
  StdoutCapture capture;
  auto t0 = Clock::now();
  w->write("hello");
  std::this_thread::sleep_for(300ms);  // Nacked: nobody serves /t/na/d yet
  ASSERT_TRUE(peer.listen("/t/na/d"));
  ASSERT_TRUE(peer.waitFor(1, 3s));
  // The follow-up line is printed once the retry has gone out, which the peer may see first.
  std::this_thread::sleep_for(200ms);
  std::string out = capture.take();
  auto s = peer.interests()[0];
  EXPECT_GE(s.at - t0, 950ms);
  EXPECT_TRUE(s.interest.getMustBeFresh());
  EXPECT_EQ(s.interest.getInterestLifetime(), 1200ms);
  const ndn::Block& p = s.interest.getParameters();
  std::string value(reinterpret_cast<const char*>(p.value()), p.value_size());
  ASSERT_GT(value.size(), 2u);
  EXPECT_EQ(value.substr(0, 1), "\x81");
  EXPECT_EQ(value.substr(value.size() - 4), "/0-1");
  EXPECT_EQ(value.find("/t/na/w/"), 2u);
  EXPECT_NE(out.find("pre Nack : /t/na/d/"), std::string::npos) << out;
  EXPECT_NE(out.find("\nlisten : /t/na/w\n"), std::string::npos) << out;
  EXPECT_NE(out.find("pre I>> : /t/na/d/"), std::string::npos) << out;
}

// After close, a timeout or a Nack brings its failure line and no retry; close returns once
// the Interest is over.
TEST(Retry, NoRetryAfterClose)
{
  struct Case { const char* what; bool nack; };
  for (const Case& c : {Case{"timeout", false}, Case{"nack", true}}) {
    SCOPED_TRACE(c.what);
    std::string base = std::string("/t/nc/") + c.what;
    auto r = listening(base + "/r");
    RawPeer peer;
    ASSERT_TRUE(peer.listen(base + "/p"));
    StdoutCapture capture;
    peer.announce(base + "/r/1/1", base + "/p/1/0-1");
    ASSERT_TRUE(peer.waitFor(1, 3s));
    auto t0 = Clock::now();
    auto closing = std::async(std::launch::async, [&] { return r->close(); });
    if (c.nack) {
      std::this_thread::sleep_for(100ms);
      peer.nack(peer.interests()[0].interest);
    }
    ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(closing.get(), 0);
    EXPECT_LT(Clock::now() - t0, 3s);
    std::this_thread::sleep_for(2500ms);
    std::string out = capture.take();
    EXPECT_EQ(peer.interests().size(), 1u);
    const std::string name = base + "/p/1/0";
    EXPECT_EQ(countLines(out, (c.nack ? "Nack : " : "Time out ") + name + "\n"), 1u) << out;
    EXPECT_EQ(out.find("I>> : "), std::string::npos) << out;
  }
}

// Once round trips have been measured, a segment whose Data was lost is asked for again after
// about one round trip (the RTO), before its Interest's lifetime ran out: the first attempt never
// times out (no "Time out" line), the resend keeps the lifetime of 1000 ms (it takes no step of
// the retry schedule) and the message arrives whole.
TEST(Retry, LostSegmentIsResentBeforeItsLifetimeRunsOut)
{
  auto r = listening("/t/rto/r");
  const uint32_t kFirst = 4, kSecond = 4, kLost = kFirst + 2;
  std::string one = testseg::pattern(kFirst * 8000 - 11, 5), two = testseg::pattern(kSecond * 8000 - 7, 6);
  std::mutex m;  // before the peer: its thread uses them until it ends
  std::map<std::string, int> attempts;
  RawPeer peer;
  ASSERT_TRUE(peer.listen("/t/rto/p", [&](const ndn::Interest& i) {
    uint32_t seq = uint32_t(std::stoul(i.getName().at(-1).toUri()));
    int k;
    {
      std::lock_guard<std::mutex> lk(m);
      k = attempts[i.getName().toUri()]++;
    }
    if (seq == kLost && k == 0)
      return;  // its first Data is lost on the way
    std::string seg = seq < kFirst ? segmentOf(seq, 0, one) : segmentOf(seq, kFirst, two);
    peer.face.put(dataFor(peer, i, seg));
  }));
  StdoutCapture capture;
  // the first message gives the socket its round trips
  peer.announce("/t/rto/r/1/" + std::to_string(kFirst), "/t/rto/p/1/0-" + std::to_string(kFirst));
  std::string got;
  ASSERT_EQ(readWithin(*r, got, 10s), int(one.size()));
  EXPECT_TRUE(got == one);
  peer.announce("/t/rto/r/1/" + std::to_string(kFirst + kSecond),
                "/t/rto/p/1/" + std::to_string(kFirst) + "-" + std::to_string(kFirst + kSecond));
  ASSERT_EQ(readWithin(*r, got, 10s), int(two.size()));
  EXPECT_TRUE(got == two);
  const std::string lost = "/t/rto/p/1/" + std::to_string(kLost);
  auto seen = peer.interestsNamed(ndn::Name(lost));
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].interest.getInterestLifetime(), 1000ms);
  EXPECT_EQ(seen[1].interest.getInterestLifetime(), 1000ms);  // not the 1200 ms of a timeout's retry
  EXPECT_NE(seen[0].interest.getNonce(), seen[1].interest.getNonce());
  std::string out = capture.take();
  EXPECT_EQ(countLines(out, "Time out " + lost + "\n"), 0u) << out;
}

// The first burst of a stream's fetches is answered in order, the first at once and each next
// one 12 ms after the one before (a path whose queue the burst itself fills): the last waits
// about 0.6 s, three times the first round trip many times over, yet it is only queued, not
// lost. No fetch is resent: the RTO does not time them on the first sample alone.
TEST(Retry, QueuedTailOfTheFirstBurstIsNotResent)
{
  auto r = listening("/t/burst/r");
  const uint32_t kSegments = 48;
  std::string msg = testseg::pattern(kSegments * 8000 - 3, 7);
  std::mutex m;  // before the peer: its thread uses them until it ends
  std::map<std::string, int> attempts;
  int answered = 0;
  RawPeer peer;
  ASSERT_TRUE(peer.listen("/t/burst/p", [&](const ndn::Interest& i) {
    uint32_t seq = uint32_t(std::stoul(i.getName().at(-1).toUri()));
    int k, n;
    {
      std::lock_guard<std::mutex> lk(m);
      k = attempts[i.getName().toUri()]++;
      n = k == 0 ? answered++ : 0;
    }
    if (k > 0)
      return;  // a resend: the Data of the first attempt is on its way
    // the queue: the answers leave one after another
    ndn::Data d = dataFor(peer, i, segmentOf(seq, 0, msg));
    peer.face.schedule(std::chrono::milliseconds(12 * n), [&peer, d] { peer.face.put(d); });
  }));
  peer.announce("/t/burst/r/1/" + std::to_string(kSegments), "/t/burst/p/1/0-" + std::to_string(kSegments));
  std::string got;
  ASSERT_EQ(readWithin(*r, got, 10s), int(msg.size()));
  EXPECT_TRUE(got == msg);
  // a resend would reach the peer behind the first attempts, which its answers held up
  std::this_thread::sleep_for(500ms);
  std::lock_guard<std::mutex> lk(m);
  ASSERT_EQ(attempts.size(), size_t(kSegments));
  for (auto& a : attempts)
    EXPECT_EQ(a.second, 1) << a.first << " was resent while it waited in line";
}

// A queue that grows while answers keep coming: once the round trip settled at about 1 ms, a
// message of 100 segments is fetched at once; the peer answers the first 50 after 60 ms (the
// RTO stays at its 200 ms floor), the other 50 after 300 ms. Their RTO runs out while the
// answers to the fetches before them have come and the round trip shows a queue (60 ms against
// a least one of about 1 ms): they wait in line, and a fetch sent after them is
// unanswered too, so none was lost. Only the last one, which nothing comes after, may go
// again; the others are not resent (each resend would only take a second place in the queue).
TEST(Retry, FetchesWaitingInLineBehindAnswersAreNotResent)
{
  auto r = listening("/t/line/r");
  const uint32_t kWarm = 4, kSlow = 100, kFirstSlow = 2 * kWarm;
  std::string a = testseg::pattern(kWarm * 8000 - 1, 1), b = testseg::pattern(kWarm * 8000 - 2, 2),
              c = testseg::pattern(kSlow * 8000 - 3, 3);
  std::mutex m;  // before the peer: its thread uses them until it ends
  std::map<uint32_t, int> attempts;
  RawPeer peer;
  ASSERT_TRUE(peer.listen("/t/line/p", [&](const ndn::Interest& i) {
    uint32_t seq = uint32_t(std::stoul(i.getName().at(-1).toUri()));
    int k;
    {
      std::lock_guard<std::mutex> lk(m);
      k = attempts[seq]++;
    }
    if (seq < kWarm) {
      peer.face.put(dataFor(peer, i, segmentOf(seq, 0, a)));
    } else if (seq < kFirstSlow) {
      peer.face.put(dataFor(peer, i, segmentOf(seq, kWarm, b)));
    } else if (k == 0) {
      // a resend: the first attempt's Data is on its way
      ndn::Data d = dataFor(peer, i, segmentOf(seq, kFirstSlow, c));
      auto wait = seq < kFirstSlow + kSlow / 2 ? 60ms : 300ms;
      peer.face.schedule(wait, [&peer, d] { peer.face.put(d); });
    }
  }));
  std::string got;
  peer.announce("/t/line/r/1/" + std::to_string(kWarm), "/t/line/p/1/0-" + std::to_string(kWarm));
  ASSERT_EQ(readWithin(*r, got, 10s), int(a.size()));
  peer.announce("/t/line/r/1/" + std::to_string(kFirstSlow),
                "/t/line/p/1/" + std::to_string(kWarm) + "-" + std::to_string(kFirstSlow));
  ASSERT_EQ(readWithin(*r, got, 10s), int(b.size()));
  peer.announce("/t/line/r/1/" + std::to_string(kFirstSlow + kSlow),
                "/t/line/p/1/" + std::to_string(kFirstSlow) + "-" + std::to_string(kFirstSlow + kSlow));
  ASSERT_EQ(readWithin(*r, got, 10s), int(c.size()));
  EXPECT_TRUE(got == c);
  std::lock_guard<std::mutex> lk(m);
  ASSERT_EQ(attempts.size(), size_t(kFirstSlow + kSlow));
  std::vector<uint32_t> resent;
  for (auto& at : attempts)
    if (at.second > 1)
      resent.push_back(at.first);
  EXPECT_LE(resent.size(), 1u) << resent.size() << " resent, the first " << (resent.empty() ? 0 : resent[0]);
}

// Announcements and their timeouts. A peer that answers announcements (as ours do) has lost
// one when it times out, and it goes again with the same parameters, MustBeFresh and 1200 ms.
// To a peer not known to answer them it goes again only while nothing of its message was
// fetched: a stream's first announcement lost on the way is not the end of that stream, and a
// peer that fetches but never answers gets each announcement once.
TEST(Retry, TimedOutAnnouncementResentWhileNeitherAnsweredNorFetched)
{
  struct Case {
    const char* what;
    bool answers;   // every attempt that is not lost is answered
    bool fetches;   // the segments of each attempt that is not lost are asked for
    int lost;       // this attempt (0-based, over both messages) never arrives; -1: none
    int unanswered; // this one arrives, its message is fetched, its answer is lost; -1: none
    int resentOf;   // the attempt that must go again (-1: none), as the next attempt
    size_t attempts;
  };
  const std::vector<Case> cases = {
    {"answers, the second lost", true, false, 1, -1, 1, 3},
    {"answers, the answer to the second lost", true, true, -1, 1, 1, 3},
    {"silent, fetches", false, true, -1, -1, -1, 2},
    {"silent, fetches, the first lost", false, true, 0, -1, 0, 3},
    {"answers, the first lost", true, true, 0, -1, 0, 3},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string base = "/t/at/" + std::to_string(n++);
    auto w = listening(base + "/w");
    w->set_daddr((base + "/d").c_str());
    // what is not fetched is kept 3 s: as long as that, a close lingers for it
    w->set_send_limits(size_t(1) << 24, 3000);
    std::mutex m;  // before the peer: its thread uses them until it ends
    int announcements = 0;
    RawPeer peer;
    auto isAnnouncement = [](const ndn::Interest& i) {
      return i.hasParameters() && i.getParameters().value_size() > 0 && i.getParameters().value()[0] == 0x81;
    };
    ASSERT_TRUE(peer.listen(base + "/d", [&](const ndn::Interest& i) {
      if (!isAnnouncement(i))
        return;  // the watch's probes
      int k;
      {
        std::lock_guard<std::mutex> lk(m);
        k = announcements++;
      }
      if (k == c.lost)
        return;
      if (c.answers && k != c.unanswered)
        peer.face.put(dataFor(peer, i, ""));
      if (c.fetches) {
        // the range text after the block's type and length: "BASE FIRST-LAST"
        std::string text(reinterpret_cast<const char*>(i.getParameters().value()) + 2,
                         i.getParameters().value_size() - 2);
        size_t slash = text.rfind('/');
        int first = std::stoi(text.substr(slash + 1));
        peer.express(ndn::Interest(ndn::Name(text.substr(0, slash + 1) + std::to_string(first)), 1000ms));
      }
    }));
    w->write("one");
    ASSERT_TRUE(peer.waitFor(1, 3s));
    std::this_thread::sleep_for(c.lost == 0 ? 1500ms : 200ms);
    w->write("two");
    std::this_thread::sleep_for(2500ms);
    std::vector<Seen> seen;
    for (auto& s : peer.interests())
      if (isAnnouncement(s.interest))
        seen.push_back(s);
    ASSERT_EQ(seen.size(), c.attempts);
    if (c.resentOf < 0)
      continue;
    const Seen& lost = seen[size_t(c.resentOf)];
    const Seen& again = seen[size_t(c.resentOf) + 1];
    EXPECT_EQ(again.interest.getName(), lost.interest.getName());
    EXPECT_EQ(again.interest.getInterestLifetime(), 1200ms);
    EXPECT_TRUE(again.interest.getMustBeFresh());
    EXPECT_EQ(again.interest.getParameters(), lost.interest.getParameters());
    EXPECT_NE(again.interest.getNonce(), lost.interest.getNonce());
    // the retry follows the lost attempt's timeout, not before
    EXPECT_GE(again.at - lost.at, 950ms);
  }
}

// A writer that closes right after its last message lingers until its reader has fetched it;
// when that message's announcement is lost, the linger alone would wait for nothing (the
// reader never heard of it) and the stream would end short. The announcement goes again after
// the close too: the reader learns of the message from the retry and fetches every segment,
// and the close returns with nothing left unfetched.
TEST(Retry, AnnouncementLostAtCloseGoesAgain)
{
  const std::string base = "/t/atclose";
  auto w = listening(base + "/w");
  w->set_daddr((base + "/d").c_str());
  w->set_send_limits(size_t(1) << 24, 4000);  // without the retry close gives up after 4 s
  std::mutex m;
  std::vector<std::string> ranges;  // of the announcements answered
  int announcements = 0;
  RawPeer peer;
  ASSERT_TRUE(peer.listen(base + "/d", [&](const ndn::Interest& i) {
    if (!i.hasParameters() || i.getParameters().value_size() == 0 || i.getParameters().value()[0] != 0x81)
      return;
    {
      std::lock_guard<std::mutex> lk(m);
      // the first message's announcement is answered, the first attempt of the last one is lost
      if (announcements++ == 1)
        return;
      ranges.emplace_back(reinterpret_cast<const char*>(i.getParameters().value()) + 2,
                          i.getParameters().value_size() - 2);
    }
    peer.face.put(dataFor(peer, i, ""));
  }));
  StdoutCapture capture;
  ASSERT_EQ(w->write("first"), 5);
  ASSERT_TRUE(peer.waitFor(1, 3s));
  std::this_thread::sleep_for(200ms);
  const std::string last = testseg::pattern(3 * 8000 - 7, 9);
  ASSERT_EQ(w->write(last.data(), int(last.size())), int(last.size()));
  auto closed = std::async(std::launch::async, [&] { return w->close(); });
  // the retry of the lost announcement names the last message
  std::string range;
  for (auto deadline = Clock::now() + 5s; range.empty() && Clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
    std::lock_guard<std::mutex> lk(m);
    if (ranges.size() >= 2)
      range = ranges[1];
  }
  ASSERT_FALSE(range.empty()) << "the lost announcement was not sent again after the close";
  // the reader fetches both messages, the last one as the retry names it
  std::vector<std::string> both;
  {
    std::lock_guard<std::mutex> lk(m);
    both = {ranges[0], ranges[1]};
  }
  const std::vector<std::string> messages = {"first", last};
  for (size_t j = 0; j < 2; ++j) {
    SCOPED_TRACE(both[j]);
    size_t slash = both[j].rfind('/');
    uint32_t first = uint32_t(std::stoul(both[j].substr(slash + 1)));
    auto expected = testseg::cut(first, messages[j]);
    ASSERT_EQ(both[j].substr(slash + 1), std::to_string(first) + "-" + std::to_string(first + expected.size()));
    for (size_t k = 0; k < expected.size(); ++k)
      EXPECT_TRUE(peer.fetch(both[j].substr(0, slash + 1) + std::to_string(first + k)) == expected[k]) << k;
  }
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(closed.get(), 0);
  std::string out = capture.take();
  EXPECT_EQ(out.find("never fetched"), std::string::npos) << out;
}

// An announcement lost on the way: the next one of the stream starts beyond the segments seen
// so far, and the reader fetches the skipped ones with it. Every message arrives, in order,
// though the lost announcement is never sent again and nothing times out.
TEST(Retry, SegmentsOfALostAnnouncementAreFetchedWithTheNextOne)
{
  auto r = listening("/t/gap/r");
  RawPeer peer;
  ASSERT_TRUE(peer.status.ok());
  const std::string base = "/t/gap/p/1/";
  std::string m1 = testseg::pattern(8001, 1), m2 = testseg::pattern(16000, 2), m3 = testseg::pattern(5, 3);
  peer.putMessage(base, 0, m1);   // segments 0-1
  peer.putMessage(base, 2, m2);   // 2-3, whose announcement is lost
  peer.putMessage(base, 4, m3);   // 4
  StdoutCapture capture;
  peer.announce("/t/gap/r/1/2", base + "0-2");
  std::string got;
  ASSERT_EQ(readWithin(*r, got), int(m1.size()));
  EXPECT_TRUE(got == m1);
  peer.announce("/t/gap/r/1/5", base + "4-5");
  ASSERT_EQ(readWithin(*r, got), int(m2.size()));
  EXPECT_TRUE(got == m2);
  ASSERT_EQ(readWithin(*r, got), int(m3.size()));
  EXPECT_EQ(got, m3);
  std::string out = capture.take();
  EXPECT_EQ(out.find("Time out "), std::string::npos) << out;
}

// A repeated announcement (the writer sends one again when its answer was lost) fetches only
// what reassembly lacks: not the segments of a message already read, nor those of a message
// still short of one segment, whose first two attempts were lost. Every byte arrives once, in
// order.
// A forwarder of its own without a content store, which would answer fetches again unseen.
TEST(Retry, RepeatedAnnouncementFetchesOnlyWhatIsMissing)
{
  forwarder();
  ForwarderProcess bare({"--cs-max-packets", "0"});
  ASSERT_TRUE(bare.ok());
  bare.exportTransport();
  struct Restore {
    ~Restore() { forwarder().exportTransport(); }
  } restore;
  auto r = listening("/t/rep/r");
  const std::string base = "/t/rep/p/1/";
  std::string one = testseg::pattern(3 * 8000 - 5, 1), two = testseg::pattern(3 * 8000 - 9, 2);
  const uint32_t kWithheld = 4;  // the middle segment of message two (3-5)
  std::mutex m;  // before the peer: its thread uses them until it ends
  std::condition_variable cv;
  std::map<uint32_t, int> attempts;
  int answered = 0;
  RawPeer peer;
  ASSERT_TRUE(peer.listen("/t/rep/p", [&](const ndn::Interest& i) {
    if (i.hasParameters())
      return;
    uint32_t seq = uint32_t(std::stoul(i.getName().at(-1).toUri()));
    int k;
    {
      std::lock_guard<std::mutex> lk(m);
      k = attempts[seq]++;
    }
    if (seq == kWithheld && k < 2) {
      cv.notify_all();
      return;  // its first two Data are lost on the way
    }
    peer.face.put(dataFor(peer, i, seq < 3 ? segmentOf(seq, 0, one) : segmentOf(seq, 3, two)));
    {
      std::lock_guard<std::mutex> lk(m);
      ++answered;
    }
    cv.notify_all();
  }));
  peer.announce("/t/rep/r/1/3", base + "0-3");
  std::string got;
  ASSERT_EQ(readWithin(*r, got, 10s), int(one.size()));
  EXPECT_TRUE(got == one);
  peer.announce("/t/rep/r/1/3", base + "0-3");  // message one again, read already
  peer.announce("/t/rep/r/1/6", base + "3-6");
  {
    // 3 and 5 stored (4 was asked for again after them), 4 not
    std::unique_lock<std::mutex> lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return answered >= 5 && attempts[kWithheld] >= 2; }));
  }
  peer.announce("/t/rep/r/1/6", base + "3-6");  // message two again, 4 still missing
  ASSERT_EQ(readWithin(*r, got, 10s), int(two.size()));
  EXPECT_TRUE(got == two);
  std::lock_guard<std::mutex> lk(m);
  for (uint32_t seq : {0u, 1u, 2u, 3u, 5u})
    EXPECT_EQ(attempts[seq], 1) << "segment " << seq << " fetched again";
  EXPECT_GE(attempts[kWithheld], 3);
}
