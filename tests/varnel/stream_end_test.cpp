// How streams end between real sockets on the real forwarder: a reset travels and reads as an
// abort, a vanished peer is noticed, a peer that leaves after its end of stream is no failure, a
// fetch that gives up fails the stream after the bytes already delivered, and announcements of
// huge ranges never put more than the fetch window's Interests in flight.
#include "socket_helpers.hpp"

#include <algorithm>
#include <map>
#include <set>

using namespace socktest;

namespace {

// Two sockets, each the other's destination.
struct Pair {
  std::unique_ptr<Ndn_socket> a, b;
  Pair(const std::string& pa, const std::string& pb) : a(listening(pa)), b(listening(pb))
  {
    a->set_daddr(pb.c_str());
    b->set_daddr(pa.c_str());
  }
};

// read() on another thread: its result, or -2 when it did not return within t.
int readWithinMs(Ndn_socket& s, std::string& out, std::chrono::milliseconds t)
{
  auto f = std::async(std::launch::async, [&] {
    std::vector<char> buf(1 << 16);
    int r = s.read(buf.data(), int(buf.size()));
    if (r > 0)
      out.assign(buf.data(), size_t(r));
    return r;
  });
  if (f.wait_for(t) != std::future_status::ready) {
    s.close();
    f.get();
    return -2;
  }
  return f.get();
}

TEST(StreamEnd, ResetTravelsAndReadsAsAnAbort)
{
  Pair p("/t/se/r/a", "/t/se/r/b");
  p.a->write(std::string("hello"));
  std::string got;
  ASSERT_EQ(readWithinMs(*p.b, got, 5000ms), 5);
  EXPECT_EQ(got, "hello");
  auto t0 = Clock::now();
  p.a->abort();
  EXPECT_LT(Clock::now() - t0, 1500ms);
  EXPECT_EQ(readWithinMs(*p.b, got, 3000ms), -1);
  EXPECT_EQ(p.b->ending(), StreamEnd::Reset);
  EXPECT_EQ(p.a->ending(), StreamEnd::Closed);
  EXPECT_EQ(p.b->write(std::string("late")), -1);
}

TEST(StreamEnd, ResetFromAnotherThanThePeerIsIgnored)
{
  Pair p("/t/se/i/a", "/t/se/i/b");
  RawPeer evil;
  ndn::Interest reset = stream_signal::makeReset("/t/se/i/b", "1", "/t/se/other/1/");
  evil.express(reset);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(p.b->ending(), StreamEnd::Open);
  p.a->write(std::string("still"));
  std::string got;
  EXPECT_EQ(readWithinMs(*p.b, got, 5000ms), 5);
}

TEST(StreamEnd, VanishedPeerIsNoticedWhileTheStreamIsQuiet)
{
  Pair p("/t/se/g/a", "/t/se/g/b");
  p.a.reset();  // closes its face: the forwarder drops its route
  auto t0 = Clock::now();
  std::string got;
  EXPECT_EQ(readWithinMs(*p.b, got, 8000ms), -1);
  EXPECT_EQ(p.b->ending(), StreamEnd::PeerGone);
  EXPECT_LT(Clock::now() - t0, 6000ms);
}

TEST(StreamEnd, WritingToAVanishedPeerFailsInAboutASecond)
{
  auto s = listening("/t/se/w/a");
  s->set_daddr("/t/se/w/nobody");
  auto t0 = Clock::now();
  s->write(std::string("anyone?"));
  EXPECT_EQ(s->wait_end(5000), StreamEnd::PeerGone);
  EXPECT_LT(Clock::now() - t0, 2500ms);
  std::string got;
  EXPECT_EQ(readWithinMs(*s, got, 1000ms), -1);
}

TEST(StreamEnd, PeerLeavingAfterItsEndOfStreamIsNoFailure)
{
  Pair p("/t/se/e/a", "/t/se/e/b");
  p.a->write(std::string("last words"));
  p.a->write("", 0);
  std::this_thread::sleep_for(300ms);
  p.a.reset();
  std::this_thread::sleep_for(5000ms);  // probes find it gone meanwhile
  std::string got;
  EXPECT_EQ(readWithinMs(*p.b, got, 3000ms), 10);
  EXPECT_EQ(got, "last words");
  EXPECT_EQ(readWithinMs(*p.b, got, 3000ms), 0);
  // Known to be gone by now, which takes nothing from what it sent.
  EXPECT_EQ(p.b->ending(), StreamEnd::PeerGone);
}

TEST(StreamEnd, FetchThatGivesUpFailsTheStreamAfterTheBytesDelivered)
{
  auto s = listening("/t/se/f/b");
  s->set_daddr("/t/se/f/p");
  RawPeer peer;
  // Every fetch of the missing segment is Nacked for congestion: retried, then given up.
  ASSERT_TRUE(peer.listen("/t/se/f/p", [&](const ndn::Interest& i) {
    if (!i.hasParameters())
      peer.face.put(ndn::lp::Nack(i, ndn::lp::NackReason::CONGESTION));
  }));
  const std::string base = "/t/se/f/p/1/";
  peer.putMessage(base, 0, "delivered");
  peer.announce("/t/se/f/b/1/1", base + "0-1");
  peer.announce("/t/se/f/b/1/2", base + "1-2");  // segment 1 is never published
  EXPECT_EQ(s->wait_end(30000), StreamEnd::FetchFailed);
  std::string got;
  ASSERT_EQ(readWithinMs(*s, got, 5000ms), 9);
  EXPECT_EQ(got, "delivered");
  EXPECT_EQ(readWithinMs(*s, got, 5000ms), -1);
}

// A peer that announced its end, with segments before it that the reader never heard of (their
// announcements lost, too many to be fetched with the end's), and left: the reader gets the
// bytes delivered, then -1, instead of waiting for ever.
TEST(StreamEnd, PeerGoneWithBytesMissingBeforeItsEndFailsTheStream)
{
  auto s = listening("/t/se/g/b");
  s->set_daddr("/t/se/g/p");
  auto peer = std::make_unique<RawPeer>();
  ASSERT_TRUE(peer->listen("/t/se/g/p"));
  const std::string base = "/t/se/g/p/1/";
  peer->putMessage(base, 0, "delivered");
  peer->announce("/t/se/g/b/1/1", base + "0-1");
  std::string got;
  ASSERT_EQ(readWithinMs(*s, got, 5000ms), 9);
  EXPECT_EQ(got, "delivered");
  peer->announce("/t/se/g/b/1/5001", base + "5001-5001");  // segments 1-5000 never announced
  std::this_thread::sleep_for(300ms);
  peer.reset();
  EXPECT_EQ(s->wait_end(15000), StreamEnd::PeerGone);
  EXPECT_EQ(readWithinMs(*s, got, 5000ms), -1);
}

// The same with the missing segment announced and its fetch in flight when the peer leaves (its
// answers lost, say): the fetch goes on against the Nacks of the vanished route until it gives
// up, and the reader then gets -1 after the bytes delivered, not a wait for ever.
TEST(StreamEnd, PeerGoneWhileAFetchBeforeItsEndIsUnansweredFailsTheStream)
{
  auto s = listening("/t/se/h/b");
  s->set_daddr("/t/se/h/p");
  auto peer = std::make_unique<RawPeer>();
  ASSERT_TRUE(peer->listen("/t/se/h/p"));
  const std::string base = "/t/se/h/p/1/";
  peer->putMessage(base, 0, "delivered");
  peer->announce("/t/se/h/b/1/1", base + "0-1");
  std::string got;
  ASSERT_EQ(readWithinMs(*s, got, 5000ms), 9);
  EXPECT_EQ(got, "delivered");
  peer->announce("/t/se/h/b/1/2", base + "1-2");  // never answered
  peer->announce("/t/se/h/b/1/3", base + "2-2");  // the end
  const ndn::Name missing(base + "1");
  for (int i = 0; i < 100 && peer->interestsNamed(missing).empty(); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(peer->interestsNamed(missing).empty()) << "segment 1 was never fetched";
  peer.reset();
  EXPECT_EQ(readWithinMs(*s, got, 60000ms), -1);
  EXPECT_EQ(s->ending(), StreamEnd::PeerGone) << stream_end_text(s->ending());
}

// Announcements of huge ranges of segments that do not exist, repeated, from one stream and
// from many: the Interests they cause stay within the window while another stream goes on.
// Nothing answers the fetches, so until one of them is expressed again (its first try timed
// out) every distinct name seen is a fetch still in flight; that count is held against the
// window, whatever the time the announcements take to arrive. The other stream's message must
// come while the hostile fetches still hold the window (none has used its 12 tries): a stream
// that waited for them to give up would be starved, however soon that is on a fast machine.
TEST(StreamEnd, AnnouncedHugeRangesKeepFetchesInFlightBounded)
{
  auto s = listening("/t/se/a/b");
  RawPeer evil;
  ASSERT_TRUE(evil.listen("/t/se/a/evil"));
  for (int i = 0; i < 100; ++i)
    evil.announce("/t/se/a/b/1/" + std::to_string(i), "/t/se/a/evil/one/0-1000");
  for (int i = 0; i < 100; ++i)
    evil.announce("/t/se/a/b/1/" + std::to_string(i), "/t/se/a/evil/many" + std::to_string(i) + "/0-1000");
  auto writer = listening("/t/se/a/w");
  writer->set_daddr("/t/se/a/b");
  writer->write(std::string("through"));
  std::string got;
  EXPECT_EQ(readWithinMs(*s, got, 20000ms), 7);
  EXPECT_EQ(got, "through");
  std::map<std::string, int> triesWhenRead;
  for (auto& seen : evil.interests())
    if (!seen.interest.hasParameters())
      ++triesWhenRead[seen.interest.getName().toUri()];
  int mostTries = 0;
  for (auto& [name, tries] : triesWhenRead)
    mostTries = std::max(mostTries, tries);
  EXPECT_LT(mostTries, 12) << "the other stream was served only once hostile fetches gave up";
  std::set<std::string> one, all, everFetched;
  bool retried = false;
  for (auto& seen : evil.interests()) {
    if (seen.interest.hasParameters())
      continue;
    std::string n = seen.interest.getName().toUri();
    everFetched.insert(n);
    if (retried || all.count(n) > 0) {
      retried = true;
      continue;
    }
    all.insert(n);
    if (n.rfind("/t/se/a/evil/one/", 0) == 0)
      one.insert(n);
  }
  EXPECT_LE(one.size(), 128u);
  EXPECT_LE(all.size(), 512u + 101u);  // the socket's cap, and one for each other stream
  EXPECT_GT(everFetched.size(), 100u);  // the announcements did make it fetch
}

} // namespace
