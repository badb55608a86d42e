// The writer answers its peer's fetches itself: the stream works on a forwarder that drops all
// unsolicited Data, a slow reader holds its writer within the send window, a reader that
// vanishes lets its writer's memory go, and peers that only put (or only fetch) still work.
#include "socket_helpers.hpp"

#include <atomic>

using namespace socktest;
using testseg::pattern;

namespace {

ForwarderProcess& dropAllForwarder()
{
  static ForwarderProcess fwd({"--cs-policy", "drop-all"});
  return fwd;
}

// Sockets and raw peers made after this use that forwarder.
void use(ForwarderProcess& fwd)
{
  sharedForwarder();  // started (and exported) once; the export below then wins
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  fwd.exportTransport();
}

struct Pair {
  std::unique_ptr<Ndn_socket> a, b;
};

Pair pairOn(const std::string& base)
{
  Pair p;
  p.a = listening(base + "/a");
  p.b = listening(base + "/b");
  p.a->set_daddr((base + "/b").c_str());
  p.b->set_daddr((base + "/a").c_str());
  return p;
}

// Reads exactly n bytes (or until the socket ends).
std::string readBytes(Ndn_socket& s, size_t n, size_t chunk = 1 << 16,
                      std::chrono::microseconds pausePerChunk = std::chrono::microseconds(0))
{
  std::string out;
  std::vector<char> buf(chunk);
  while (out.size() < n) {
    int r = s.read(buf.data(), int(std::min(chunk, n - out.size())));
    if (r <= 0)
      break;
    out.append(buf.data(), size_t(r));
    if (pausePerChunk.count() > 0)
      std::this_thread::sleep_for(pausePerChunk);
  }
  return out;
}

TEST(SendWindow, StreamCrossesADropAllForwarderBothWays)
{
  use(dropAllForwarder());
  Pair p = pairOn("/sw/dropall");
  const size_t sizes[] = {1, 8001, 7290880, 100000};
  std::string all;
  for (size_t n : sizes)
    all += pattern(n, uint32_t(n));
  // both ends write everything at once while the other reads: full duplex through the window
  auto writeAll = [&](Ndn_socket& s) {
    size_t off = 0;
    for (size_t n : sizes) {
      s.write(all.data() + off, int(n));
      off += n;
    }
  };
  std::thread wa([&] { writeAll(*p.a); });
  std::thread wb([&] { writeAll(*p.b); });
  auto fromA = std::async(std::launch::async, [&] { return readBytes(*p.b, all.size()); });
  auto fromB = std::async(std::launch::async, [&] { return readBytes(*p.a, all.size()); });
  bool doneA = fromA.wait_for(30s) == std::future_status::ready;
  bool doneB = fromB.wait_for(30s) == std::future_status::ready;
  if (!doneA || !doneB) {
    p.a->close();
    p.b->close();
  }
  wa.join();
  wb.join();
  EXPECT_TRUE(fromA.get() == all) << "a to b: " << dropAllForwarder().log();
  EXPECT_TRUE(fromB.get() == all) << "b to a";
}

TEST(SendWindow, SlowReaderHoldsItsWriterWithinTheBoundAndLosesNothing)
{
  use(dropAllForwarder());
  Pair p = pairOn("/sw/slow");
  const size_t window = 2u << 20;
  p.a->set_send_limits(window, 40000);
  // 12 MB in messages of 256 KB, read at about 1 MB/s: far more than the window and the ring
  const size_t message = 256 * 1024, total = 12u << 20;
  std::string all = pattern(total, 77);
  std::atomic<bool> done{false};
  std::atomic<size_t> peakHeld{0}, peakUnfetched{0};
  std::thread monitor([&] {
    while (!done) {
      size_t h = p.a->send_held_bytes(), u = p.a->send_unfetched_bytes();
      if (h > peakHeld)
        peakHeld = h;
      if (u > peakUnfetched)
        peakUnfetched = u;
      std::this_thread::sleep_for(5ms);
    }
  });
  std::thread writer([&] {
    for (size_t off = 0; off < total; off += message)
      p.a->write(all.data() + off, int(message));
  });
  auto got = std::async(std::launch::async, [&] { return readBytes(*p.b, total, 64 * 1024, 62500us); });
  bool finished = got.wait_for(50s) == std::future_status::ready;
  if (!finished) {
    p.a->close();
    p.b->close();
  }
  writer.join();
  done = true;
  monitor.join();
  EXPECT_TRUE(got.get() == all);
  EXPECT_LE(peakHeld.load(), window) << "the writer's segments outgrew its send window";
  // the window was what held the writer back (it was full at some point)
  EXPECT_GT(peakUnfetched.load(), window / 2);
  std::printf("slow reader: writer held at most %zu bytes (window %zu)\n", peakHeld.load(), window);
}

TEST(SendWindow, VanishedReaderLetsItsWritersMemoryGo)
{
  use(dropAllForwarder());
  Pair p = pairOn("/sw/vanish");
  const int keepMs = 1500;
  p.a->set_send_limits(16u << 20, keepMs);
  std::string first = pattern(50000, 1);
  p.a->write(first);
  EXPECT_TRUE(readBytes(*p.b, first.size()) == first);
  p.b.reset();  // the reader is gone
  std::string second = pattern(3000000, 2);
  p.a->write(second);
  EXPECT_GE(p.a->send_held_bytes(), second.size());
  EXPECT_FALSE(p.a->wait_fetched(500));
  // after `keep` without a fetch, and the next expiry round, nothing is held
  auto deadline = Clock::now() + std::chrono::milliseconds(keepMs) + 5s;
  while (p.a->send_held_bytes() > 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(p.a->send_held_bytes(), 0u);
  EXPECT_EQ(p.a->send_unfetched_bytes(), 0u);
}

TEST(SendWindow, CloseWaitsUntilTheReaderHasFetchedTheEnd)
{
  use(dropAllForwarder());
  Pair p = pairOn("/sw/linger");
  std::string head = pattern(1000, 3), tail = pattern(3000000, 4);
  p.a->write(head);
  ASSERT_TRUE(readBytes(*p.b, head.size()) == head);
  // the reader reads the tail only after the writer has closed: only the writer can answer
  auto got = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(300ms);
    return readBytes(*p.b, tail.size());
  });
  p.a->write(tail);
  p.a->close();
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(got.get() == tail);
}

// A reader that went without a word (its socket closed after the writer's announcement reached
// it, with nothing fetched): the writer's close asks whether it is still there instead of
// lingering for the segments' keep, and ends once the forwarder has no route to it.
TEST(SendWindow, CloseEndsOnceTheReaderHasGoneWithoutAWord)
{
  use(dropAllForwarder());
  auto a = listening("/sw/gone/a");
  auto b = listening("/sw/gone/b");
  a->set_daddr("/sw/gone/b");
  b->set_daddr("/sw/gone/other");  // b takes nothing from a: a's message stays unfetched
  const int keepMs = 120000;       // a close that waited for the keep would outlast the deadline
  a->set_send_limits(16u << 20, keepMs);
  std::string msg = pattern(20000, 6);
  a->write(msg);
  EXPECT_FALSE(a->wait_fetched(1500));  // the announcement reached b and ran out; nothing was fetched
  EXPECT_GT(a->send_unfetched_bytes(), 0u);
  b.reset();  // gone: its route goes with it, and nothing tells a
  auto t0 = Clock::now();
  auto closed = std::async(std::launch::async, [&] { return a->close(); });
  ASSERT_EQ(closed.wait_for(60s), std::future_status::ready) << "the close lingered for a reader that is gone";
  std::printf("close with a vanished reader took %.1f s\n",
              std::chrono::duration<double>(Clock::now() - t0).count());
}

// Peers built to the letter of the stream protocol never answer an Interest: one that only puts
// its segments (the forwarder's store answers our fetches) and one that only fetches ours.
TEST(SendWindow, PeersThatOnlyPutOrOnlyFetchStillWork)
{
  use(sharedForwarder());  // admit-local: what the putting peer needs
  RawPeer peer;
  ASSERT_TRUE(peer.status.ok()) << peer.status.message();
  std::vector<ndn::Interest> announcements;
  std::mutex m;
  std::condition_variable announced;
  ASSERT_TRUE(peer.listen("/sw/letter/peer", [&](const ndn::Interest& i) {
    // announcements only (the socket may also probe whether its peer is still there)
    const ndn::Block& prm = i.getParameters();
    if (i.hasParameters() && prm.value_size() > 0 && prm.value()[0] == 129) {
      std::lock_guard<std::mutex> lk(m);
      announcements.push_back(i);
      announced.notify_all();
    }
  }));
  auto ours = listening("/sw/letter/ours");
  ours->set_daddr("/sw/letter/peer");

  // their segments, from the forwarder's store
  std::string theirs = pattern(20000, 5);
  peer.putMessage("/sw/letter/peer/1/", 0, theirs);
  peer.announce("/sw/letter/ours/1/3", "/sw/letter/peer/1/0-3");
  std::string got;
  ASSERT_EQ(readWithin(*ours, got), int(theirs.size()));
  EXPECT_TRUE(got == theirs);

  // ours, answered by our socket when the peer fetches them
  std::string mine = pattern(16001, 6);
  ours->write(mine);
  std::string range;
  {
    std::unique_lock<std::mutex> lk(m);
    ASSERT_TRUE(announced.wait_for(lk, 5s, [&] { return !announcements.empty(); }));
    ASSERT_EQ(announcements.size(), 1u);
    ndn::Block b;
    const ndn::Block& prm = announcements[0].getParameters();
    ASSERT_TRUE(ndn::Block::fromBuffer(prm.value(), prm.value_size(), b).ok());
    range = b.valueAsString();
  }
  std::string base = range.substr(0, range.rfind('/') + 1);
  EXPECT_EQ(range.substr(base.size()), "0-3");
  std::string joined;
  for (int i = 0; i < 3; ++i) {
    std::string c = peer.fetch(base + std::to_string(i));
    ASSERT_GE(c.size(), size_t(SEGMENT_HEADER)) << c;
    joined += c.substr(SEGMENT_HEADER);
  }
  EXPECT_TRUE(joined == mine);
  EXPECT_TRUE(ours->wait_fetched(1000));
}

} // namespace

// A reader whose answer was lost asks again only once its Interest's lifetime ran out (longer
// with each retry), and under load after a wait for room: a writer that closed after every
// segment was fetched once stays for that retry, seconds after its last answer, as long as the
// reader is there. A raw reader that fetches each segment, then one of them again 2.5 s later;
// the close ends once that quiet time has passed.
TEST(SendWindow, CloseStaysForTheRetryOfALostAnswer)
{
  // without a content store, which would answer the retry in the writer's stead
  static ForwarderProcess noStore({"--cs-max-packets", "0"});
  use(noStore);
  RawPeer reader;
  std::mutex m;
  std::vector<std::string> announced;  // range texts
  std::condition_variable cv;
  ASSERT_TRUE(reader.listen("/sw/late/r", [&](const ndn::Interest& i) {
    std::string text;
    if (stream_signal::parameterType(i) != stream_signal::ANNOUNCE_TYPE || !stream_signal::parameterText(i, text))
      return;  // probes go unanswered, as a plain reader leaves them
    {
      std::lock_guard<std::mutex> lk(m);
      announced.push_back(text);
    }
    cv.notify_all();
  }));
  auto w = listening("/sw/late/w");
  w->set_daddr("/sw/late/r");
  std::string msg = pattern(20000, 7);
  ASSERT_EQ(w->write(msg), int(msg.size()));
  std::string range;
  {
    std::unique_lock<std::mutex> lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return !announced.empty(); }));
    range = announced.front();
  }
  // "<base>first-last"
  size_t dash = range.rfind('-');
  size_t slash = range.rfind('/', dash);
  ASSERT_NE(dash, std::string::npos);
  std::string base = range.substr(0, slash + 1);
  uint32_t first = uint32_t(std::stoul(range.substr(slash + 1, dash - slash - 1)));
  uint32_t last = uint32_t(std::stoul(range.substr(dash + 1)));
  ASSERT_EQ(last - first, testseg::segmentCount(msg.size()));
  std::vector<std::string> contents;
  for (uint32_t s = first; s < last; ++s) {
    contents.push_back(reader.fetch(base + std::to_string(s)));
    ASSERT_GT(contents.back().size(), SEGMENT_HEADER) << "segment " << s << ": " << contents.back();
  }
  auto closed = std::async(std::launch::async, [&] { return w->close(); });
  std::this_thread::sleep_for(2500ms);  // the first answer was lost: the retry comes this late
  std::string again = reader.fetch(base + std::to_string(last - 1));
  EXPECT_TRUE(again == contents.back()) << "the writer left before its reader's retry came: "
                                        << (again.size() < 16 ? again : "other bytes");
  ASSERT_EQ(closed.wait_for(60s), std::future_status::ready);
}
