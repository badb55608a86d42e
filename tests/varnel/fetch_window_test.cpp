// FetchWindow: announced segments are fetched within the caps, each once at a time, and what a
// peer announces can never put more than the caps' Interests in flight.
#include "varnel/fetch_window.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

FetchWindow::Limits small(size_t perStream, size_t perSocket)
{
  FetchWindow::Limits l;
  l.perStream = perStream;
  l.peerStream = perStream;
  l.perSocket = perSocket;
  return l;
}

TEST(FetchWindow, TakesLowestFirstWithinTheStreamCap)
{
  FetchWindow w(small(4, 100));
  EXPECT_EQ(w.announce("/s", "/s/", 10, 20), FetchWindow::Added::Queued);
  auto f = w.take();
  ASSERT_EQ(f.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(f[i].seq, 10 + i);
    EXPECT_EQ(f[i].base, "/s/");
  }
  EXPECT_EQ(w.lastCapHit(), 1);
  EXPECT_TRUE(w.take().empty());
  w.done("/s", 11);
  f = w.take();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].seq, 14u);
  EXPECT_EQ(w.inFlight("/s"), 4u);
  EXPECT_EQ(w.queued("/s"), 5u);
}

TEST(FetchWindow, RepeatedAndOverlappingAnnouncementsAddNothingNew)
{
  FetchWindow w(small(1000, 1000));
  w.announce("/s", "/s/", 0, 10);
  EXPECT_EQ(w.announce("/s", "/s/", 0, 10), FetchWindow::Added::Nothing);
  EXPECT_EQ(w.announce("/s", "/s/", 5, 15), FetchWindow::Added::Queued);
  EXPECT_EQ(w.queued("/s"), 15u);
  auto f = w.take();
  EXPECT_EQ(f.size(), 15u);
  // In flight counts as known too.
  EXPECT_EQ(w.announce("/s", "/s/", 0, 15), FetchWindow::Added::Nothing);
  std::set<uint32_t> seqs;
  for (auto& x : f) seqs.insert(x.seq);
  EXPECT_EQ(seqs.size(), 15u);
  // Once done, a segment may be asked for again (a repeated announcement fetches again).
  w.done("/s", 3);
  EXPECT_EQ(w.announce("/s", "/s/", 0, 15), FetchWindow::Added::Queued);
  EXPECT_EQ(w.queued("/s"), 1u);
}

TEST(FetchWindow, SocketCapHoldsOverManyStreamsAndNoneStarves)
{
  FetchWindow w(small(8, 20));
  for (int s = 0; s < 10; ++s)
    w.announce("/s" + std::to_string(s), "/b/", 0, 1000);
  auto f = w.take();
  // 8 + 8 + 4 up to the socket's cap, then one for each of the 7 streams with none in flight.
  EXPECT_EQ(f.size(), 27u);
  EXPECT_EQ(w.lastCapHit(), 2);
  EXPECT_EQ(w.inFlight(), 27u);
  // Freeing places in turn gives every stream some of them over a few rounds.
  std::set<std::string> served;
  for (auto& x : f) served.insert(x.stream);
  for (int round = 0; round < 10; ++round) {
    for (auto& x : f) w.done(x.stream, x.seq);
    f = w.take();
    EXPECT_LE(w.inFlight(), 20u + 10u);
    for (auto& x : f) served.insert(x.stream);
  }
  EXPECT_EQ(served.size(), 10u);
}

// Hostile announcements: huge ranges of segments that never come, over and over, from many
// streams. In flight never exceeds the socket's cap, and the queues stay within their bounds.
TEST(FetchWindow, HugeRangesNeverPutMoreThanTheCapsInFlight)
{
  FetchWindow::Limits l = small(16, 64);
  l.maxStreams = 8;
  l.maxRanges = 4;
  l.maxQueued = 5000;
  FetchWindow w(l);
  size_t refused = 0;
  for (int rep = 0; rep < 100; ++rep) {
    for (int s = 0; s < 20; ++s) {
      auto a = w.announce("/evil" + std::to_string(s), "/evil/", uint32_t(rep * 10), uint32_t(rep * 10 + 1000));
      if (a != FetchWindow::Added::Queued && a != FetchWindow::Added::Nothing) ++refused;
    }
    w.take();
    EXPECT_LE(w.inFlight(), 64u + 8u);
  }
  EXPECT_LE(w.streams(), 8u);
  EXPECT_GT(refused, 0u);
  for (int s = 0; s < 8; ++s) EXPECT_LE(w.queued("/evil" + std::to_string(s)), 5000u);
  // Disjoint ranges beyond maxRanges are refused whole.
  FetchWindow r(l);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(r.announce("/r", "/r/", i * 10, i * 10 + 1), FetchWindow::Added::Queued);
  EXPECT_EQ(r.announce("/r", "/r/", 100, 101), FetchWindow::Added::TooManyRanges);
}

TEST(FetchWindow, FavouredStreamIsHeldByItsOwnCapAlone)
{
  FetchWindow w(small(8, 16));
  for (int s = 0; s < 4; ++s)
    w.announce("/junk" + std::to_string(s), "/j/", 0, 1000);
  w.take();
  EXPECT_GE(w.inFlight(), 16u);
  w.announce("/peer/1", "/peer/1/", 0, 100);
  auto f = w.take([](const std::string& k) { return k.rfind("/peer/", 0) == 0; });
  ASSERT_EQ(f.size(), 8u);
  for (auto& x : f) EXPECT_EQ(x.stream, "/peer/1");
}

// The peer's stream has a cap of its own, wider than any other stream's; the path's cap still
// holds it, and another stream beside it keeps to the narrow one.
TEST(FetchWindow, PeerStreamMayFlyWiderThanOthers)
{
  FetchWindow::Limits l = small(8, 64);
  l.peerStream = 24;
  auto peer = [](const std::string& k) { return k.rfind("/peer/", 0) == 0; };
  struct Case {
    const char* what;
    size_t pathCap;
    size_t peerFlying, otherFlying;  // the caps
  };
  for (const Case& c : {Case{"no path cap", SIZE_MAX, 24, 8}, Case{"the path takes 20", 20, 24, 8}}) {
    SCOPED_TRACE(c.what);
    FetchWindow w(l);
    w.setPathCap(c.pathCap);
    w.announce("/peer/1", "/peer/1/", 0, 100);
    w.announce("/other", "/o/", 0, 100);
    // which stream goes first changes from one take to the next
    size_t peerTaken = 0, otherTaken = 0;
    for (int k = 0; k < 2; ++k)
      for (auto& f : w.take(peer))
        ++(f.stream == "/other" ? otherTaken : peerTaken);
    EXPECT_EQ(w.inFlight("/peer/1"), peerTaken);
    EXPECT_EQ(w.inFlight("/other"), otherTaken);
    EXPECT_LE(peerTaken, c.peerFlying);
    EXPECT_LE(otherTaken, c.otherFlying);
    EXPECT_EQ(peerTaken + otherTaken, std::min(c.pathCap, c.peerFlying + c.otherFlying));
    if (c.pathCap == SIZE_MAX) {
      EXPECT_EQ(peerTaken, 24u);
      EXPECT_EQ(otherTaken, 8u);
      EXPECT_EQ(w.lastCapHit(), 1);
    }
  }
  // held to the narrow cap (its path shows a queue), the peer's stream takes no more than it
  // until its fetches in flight are below it again
  FetchWindow w(l);
  w.announce("/peer/1", "/peer/1/", 0, 100);
  EXPECT_EQ(w.take(peer).size(), 24u);
  w.setPeerWide(false);
  for (uint32_t seq = 0; seq < 10; ++seq)
    w.done("/peer/1", seq);
  EXPECT_TRUE(w.take(peer).empty());
  for (uint32_t seq = 10; seq < 20; ++seq)
    w.done("/peer/1", seq);
  EXPECT_EQ(w.take(peer).size(), 4u);
  EXPECT_EQ(w.inFlight("/peer/1"), 8u);
  w.setPeerWide(true);
  EXPECT_EQ(w.take(peer).size(), 16u);
}

TEST(FetchWindow, DropForgetsQueueAndFlightAndLateDoneIsIgnored)
{
  FetchWindow w(small(4, 8));
  w.announce("/a", "/a/", 0, 10);
  w.announce("/b", "/b/", 0, 10);
  auto f = w.take();
  EXPECT_EQ(w.inFlight(), 8u);
  w.drop("/a");
  EXPECT_EQ(w.inFlight(), 4u);
  EXPECT_EQ(w.queued("/a"), 0u);
  w.done("/a", 0);
  EXPECT_EQ(w.inFlight(), 4u);
  f = w.take();
  EXPECT_EQ(f.size(), 0u);  // /b is at its own cap
  EXPECT_EQ(w.announce("/c", "/c/", 5, 5), FetchWindow::Added::Nothing);
}

} // namespace
