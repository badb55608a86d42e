// Two or more sockets on the real forwarder.
#include "socket_helpers.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <set>

using namespace socktest;
using testseg::pattern;

namespace {
// Members are destroyed in reverse order, so when a Pair goes out of scope the writer goes first
// and the reader second.
struct Pair {
  std::unique_ptr<Ndn_socket> reader, writer;
};
// Both ends listen, the writer too: its segments are published under its own prefix, and the
// announcement tells the reader to fetch them there. Both registrations have been waited for
// before set_daddr, so a test may write as soon as it has the pair.
Pair pairOn(const std::string& base)
{
  Pair p;
  p.reader = listening(base + "/r");
  p.writer = listening(base + "/w");
  p.writer->set_daddr((base + "/r").c_str());
  return p;
}

// Gives the component that follows prefix, up to the next '/' or the end of s, and "" when s does
// not start with prefix. With prefix "/t/names/d1/", the name "/t/names/d1/170/1" yields "170".
// Nothing here checks that the result is numeric; the caller does that.
std::string digitsAfter(const std::string& s, const std::string& prefix)
{
  if (s.compare(0, prefix.size(), prefix) != 0)
    return "";
  size_t end = s.find('/', prefix.size());
  return s.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
}
} // namespace

// Writing and reading happen on the same thread, so each write has to accept its whole message
// before anyone asks for a byte of it.
TEST(Socket, MessagesArriveByteExactThenEndOfStream)
{
  Pair p = pairOn("/t/exact");
  // A segment carries at most 8000 payload bytes, so 8000 fills one exactly and 8001 needs a
  // second one for its last byte. 7290880 takes 912 segments: 911 full ones (7288000 bytes) and
  // one of 2880. The 3 bytes after it show that the stream goes on after the large message.
  const size_t sizes[] = {1, 8000, 8001, 7290880, 3};
  for (size_t n : sizes) {
    std::string msg = pattern(n, uint32_t(n));
    ASSERT_EQ(p.writer->write(msg.data(), int(n)), int(n));
    std::string got;
    ASSERT_EQ(readWithin(*p.reader, got), int(n));
    EXPECT_TRUE(got == msg) << n << " bytes differ";
  }
  // the empty message ends the stream: read returns 0 after the last byte, and keeps doing so
  std::string tail = pattern(20000, 9);
  p.writer->write(tail);
  p.writer->write("", 0);
  std::string got;
  char buf[4096];
  int n;
  // The loop stops on 0 and on -1 alike; the check after it makes sure that it was the end of the
  // stream and not a closed socket.
  while ((n = p.reader->read(buf, sizeof buf)) > 0)
    got.append(buf, size_t(n));
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(got == tail);
  EXPECT_EQ(p.reader->read(buf, sizeof buf), 0);
  EXPECT_EQ(p.reader->read(buf, 1), 0);
  // Starts non-empty so that the check below proves read_message clears its output at the end of
  // the stream.
  std::string m = "x";
  EXPECT_EQ(p.reader->read_message(m), 0);
  EXPECT_TRUE(m.empty());
  // Close outranks the end of the stream: reads that returned 0 until now return -1.
  p.reader->close();
  EXPECT_EQ(p.reader->read(buf, sizeof buf), -1);
  EXPECT_EQ(p.reader->read_message(m), -1);
}

// A burst written without pause comes out in order, through reads of odd small sizes.
TEST(Socket, BurstInOrderThroughSmallReads)
{
  Pair p = pairOn("/t/burst");
  std::string all;
  for (int i = 0; i < 1500; ++i) {
    // The multiplier scatters the lengths over 1 to 12000: i = 0 gives 1 byte, i = 1 gives 1 +
    // 11761 = 11762. Messages of one segment and of two are therefore mixed in the burst.
    std::string msg = pattern(1 + (size_t(i) * 2654435761u) % 12000, uint32_t(i));
    all += msg;
    p.writer->write(msg);
  }
  std::string got;
  auto reader = std::async(std::launch::async, [&] {
    // None of these sizes follows the message borders, so a read may end inside a message and the
    // next one has to resume at the following byte.
    const int sizes[] = {1, 7, 777, 1, 8192, 3};
    char buf[8192];
    for (size_t k = 0; got.size() < all.size(); ++k) {
      int n = p.reader->read(buf, sizes[k % 6]);
      // Passes on the 0 or -1 that cut the stream short, so the check on reader.get() shows which
      // of them it was.
      if (n <= 0)
        return n;
      EXPECT_LE(n, sizes[k % 6]);
      got.append(buf, size_t(n));
    }
    return 1;
  });
  if (reader.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "burst not read: " << got.size() << " of " << all.size();
    // Frees a reader blocked in read(); without this the get() below would wait for ever.
    p.reader->close();
  }
  // get() returns after the lambda has finished, so nothing appends to got while it is compared
  // below.
  EXPECT_EQ(reader.get(), 1);
  EXPECT_EQ(got.size(), all.size());
  EXPECT_TRUE(got == all);
}

// Covers a close from another thread while a read is blocked, and what reads return once the
// socket is closed.
TEST(Socket, CloseWakesReaderAndReadsStayClosed)
{
  Pair p = pairOn("/t/close");
  p.writer->write("before close");
  std::string m;
  // Takes all 12 bytes out first, so that the next read finds nothing and really blocks.
  ASSERT_EQ(readWithin(*p.reader, m), 12);

  auto blocked = std::async(std::launch::async, [&] { char b[64]; return p.reader->read(b, 64); });
  // Still waiting after 200 ms means the reader is blocked inside read() when close is called,
  // which is the case under test.
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(p.reader->close(), 0);
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), -1);
  // bytes that still arrive are never handed out, and a second close does nothing
  p.writer->write("after close");
  // Leaves time for the late message to reach the closed socket before the reads below look for
  // it.
  std::this_thread::sleep_for(300ms);
  char b[64];
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(p.reader->read(b, 64), -1);
  EXPECT_EQ(p.reader->read_message(m), -1);
  EXPECT_EQ(p.reader->close(), 0);
}

// The ring full and the face thread waiting for room: close from the reader's own thread
// returns without a reader making room.
TEST(Socket, CloseReturnsWhileRingIsFull)
{
  Pair p = pairOn("/t/fullclose");
  std::string big = pattern(7290880, 1);
  p.writer->write(big.data(), int(big.size()));
  p.writer->write(big.data(), int(big.size()));  // cannot fit beside the first
  // Time for the first message to fill the ring and for the face thread to get stuck on the
  // second.
  std::this_thread::sleep_for(1500ms);
  auto t0 = Clock::now();
  EXPECT_EQ(p.reader->close(), 0);
  // The bound turns a close that waits for ring space into a failure, since no one here ever
  // reads.
  EXPECT_LT(Clock::now() - t0, 8s);
  char b[16];
  EXPECT_EQ(p.reader->read(b, 16), -1);
}

// Twenty sockets write to one listening socket at the same moment: every message exactly once,
// whole, and each writer's in its order.
TEST(Socket, TwentyWritersOneListener)
{
  const int kWriters = 20, kMessages = 6;
  auto r = listening("/t/many/r");
  // Sized up front so that each thread below fills its own element; no element moves and no lock
  // is needed.
  std::vector<std::unique_ptr<Ndn_socket>> writers(kWriters);
  {
    std::vector<std::thread> make;
    for (int w = 0; w < kWriters; ++w)
      make.emplace_back([&, w] {
        writers[size_t(w)] = listening("/t/many/w" + std::to_string(w));
        writers[size_t(w)]->set_daddr("/t/many/r");
      });
    for (auto& t : make)
      t.join();
  }
  // Builds message k of writer w, the same on every call, so the receiving side can rebuild what
  // it expects. Byte 0 names the writer ('A' to 'T') and byte 1 the message, except for k = 4,
  // whose single byte has room for the writer only.
  auto body = [](int w, int k) {
    const size_t sizes[] = {10, 9000, 100, 20000, 1, 16000};
    std::string m = pattern(sizes[k], uint32_t(w * 100 + k));
    m[0] = char('A' + w);
    if (m.size() > 1)
      m[1] = char('0' + k);
    return m;
  };
  std::atomic<int> ready{0};
  std::vector<std::thread> ws;
  for (int w = 0; w < kWriters; ++w)
    ws.emplace_back([&, w] {
      ++ready;
      // A spin barrier: no writer sends until all twenty threads are running, so their first
      // messages compete.
      while (ready.load() < kWriters)
        std::this_thread::yield();
      for (int k = 0; k < kMessages; ++k)
        writers[size_t(w)]->write(body(w, k));
    });
  for (auto& t : ws)
    t.join();
  // next[w] is the index of the message due from writer w. Comparing each arrival with body(w,
  // next[w]) checks content and order together.
  std::vector<int> next(kWriters, 0);
  for (int i = 0; i < kWriters * kMessages; ++i) {
    std::string m;
    ASSERT_GT(readWithin(*r, m), 0) << "after " << i << " messages";
    int w = m[0] - 'A';
    // Guards the indexing below: a damaged first byte would otherwise select a writer that does
    // not exist.
    ASSERT_TRUE(w >= 0 && w < kWriters);
    // Must come before body(), whose size table has just kMessages entries. It also completes the
    // count: 120 arrivals with at most 6 per writer means exactly 6 from each.
    ASSERT_LT(next[size_t(w)], kMessages) << "writer " << w << " delivered too often";
    EXPECT_TRUE(m == body(w, next[size_t(w)])) << "writer " << w << " message " << next[size_t(w)];
    ++next[size_t(w)];
  }
  // nothing more arrives
  auto extra = std::async(std::launch::async, [&] { std::string m; return r->read_message(m); });
  EXPECT_EQ(extra.wait_for(1500ms), std::future_status::timeout);
  r->close();
  EXPECT_EQ(extra.get(), -1);
  // Destroys the sockets in parallel, so that the time each one takes overlaps with the others.
  std::vector<std::thread> closers;
  for (auto& w : writers)
    closers.emplace_back([&w] { w.reset(); });
  for (auto& t : closers)
    t.join();
}

// The same announcement twice: the message arrives once (the repeat fetches only what
// reassembly lacks), and the stream goes on.
TEST(Socket, DuplicatedAnnouncementDeliversOnce)
{
  auto r = listening("/t/dup/r");
  RawPeer peer;
  ASSERT_TRUE(peer.status.ok());
  std::string m1 = pattern(8001, 1), m2 = pattern(5, 2);
  peer.putMessage("/t/dup/p/1/", 0, m1);
  // The end of a range is exclusive: 0-2 means segments 0 and 1, which hold the 8001 bytes. The
  // announcement's own name ends in the same end number, here 2.
  peer.announce("/t/dup/r/1/2", "/t/dup/p/1/0-2");
  peer.announce("/t/dup/r/1/2", "/t/dup/p/1/0-2");
  std::string got;
  ASSERT_EQ(readWithin(*r, got), 8001);
  EXPECT_TRUE(got == m1);
  std::this_thread::sleep_for(300ms);
  // m2 continues the numbering of the same stream at segment 2, so its range is 2-3.
  peer.putMessage("/t/dup/p/1/", 2, m2);
  peer.announce("/t/dup/r/1/3", "/t/dup/p/1/2-3");
  // A stale repeat, sent after a newer announcement. The next read must still give the 5 bytes of
  // m2 and not m1 again.
  peer.announce("/t/dup/r/1/2", "/t/dup/p/1/0-2");
  ASSERT_EQ(readWithin(*r, got), 5);
  EXPECT_EQ(got, m2);
  auto extra = std::async(std::launch::async, [&] { std::string m; return r->read_message(m); });
  EXPECT_EQ(extra.wait_for(1500ms), std::future_status::timeout);
  r->close();
  EXPECT_EQ(extra.get(), -1);
}

// Malformed announcements fetch nothing; malformed segments are dropped; the stream goes on.
TEST(Socket, MalformedAnnouncementsAndSegmentsAreDropped)
{
  auto r = listening("/t/bad/r");
  RawPeer peer;
  // The peer has to own this prefix: the last check of the test searches its recorded Interests
  // for fetches that a bad announcement caused.
  ASSERT_TRUE(peer.listen("/t/bad/p"));
  StdoutCapture capture;
  // traced says whether the listener is expected to print an "announcement ignored" line for this
  // case; the count at the end relies on it.
  struct Bad { const char* what; std::string params; bool traced; };
  // The parameters value must be one block of type 129 (0x81) around a range. "length past the
  // end" claims 16 bytes but only 14 follow, and 0-1001 asks for 1001 segments, one too many. The
  // block of type 128 is ignored without a trace line, which leaves nine traced cases out of ten.
  const Bad bad[] = {
    {"type 128 first", std::string("\x80\x03", 2) + "0-1", false},
    {"length past the end", std::string("\x81\x10", 2) + "/t/bad/p/x/0-1", true},
    {"two blocks", RawPeer::rangeBlock("/t/bad/p/x/0-1") + RawPeer::rangeBlock("/t/bad/p/x/0-1"), true},
    {"no numbers", RawPeer::rangeBlock("/t/bad/p/x/abc"), true},
    {"no second number", RawPeer::rangeBlock("/t/bad/p/x/3-"), true},
    {"reversed", RawPeer::rangeBlock("/t/bad/p/x/5-3"), true},
    {"negative", RawPeer::rangeBlock("/t/bad/p/x/-1-3"), true},
    {"beyond 1000 segments", RawPeer::rangeBlock("/t/bad/p/x/0-1001"), true},
    {"beyond int", RawPeer::rangeBlock("/t/bad/p/x/99999999999-99999999999"), true},
    {"base does not parse", RawPeer::rangeBlock("/t/bad/p/x/../0-1"), true},
  };
  {
    // Has no entry in bad, so a trace line printed for it would make the count below fail.
    ndn::Interest plain{ndn::Name("/t/bad/r/1/1"), 1000ms};
    peer.express(plain);  // no parameters at all
  }
  for (const auto& b : bad)
    peer.announceRaw("/t/bad/r/1/1", b.params);

  // segments whose contents break the limits, under the stream that then carries good data
  const std::string p8000(8000, 'p');
  // Each string breaks a different rule. The first has 5 bytes, fewer than the 12-byte header; the
  // second carries 8001 payload bytes, one more than a segment holds; the fifth has 10 payload
  // bytes although a 16000-byte message fills its first segment with 8000.
  const std::string badSegs[] = {
    std::string(5, 'x'),
    testseg::content(0, 0, 8001, std::string(8001, 'y')),
    testseg::content(0, 0, 0, "z"),
    testseg::content(3, 0, 16000, p8000),
    testseg::content(0, 0, 16000, std::string(10, 'w')),
    testseg::content(0, 0, 8000000, p8000),
  };
  for (size_t i = 0; i < std::size(badSegs); ++i)
    peer.putSegment("/t/bad/p/g/" + std::to_string(100 + i), badSegs[i]);
  // Six segments, numbered 100 to 105, so the exclusive end is 106.
  peer.announce("/t/bad/r/g/106", "/t/bad/p/g/100-106");
  std::this_thread::sleep_for(500ms);
  std::string good = pattern(9000, 3), good2 = pattern(2, 4);
  peer.putMessage("/t/bad/p/g/", 0, good);
  peer.announce("/t/bad/r/g/2", "/t/bad/p/g/0-2");
  std::string got;
  int n1 = readWithin(*r, got);
  // Compared at once because the second read reuses got. The assertions themselves wait until the
  // capture is taken, as their failure text goes to standard output and would be swallowed.
  bool firstOk = got == good;
  peer.putMessage("/t/bad/p/g/", 2, good2);
  peer.announce("/t/bad/r/g/3", "/t/bad/p/g/2-3");
  int n2 = readWithin(*r, got);
  // Taken only after both good messages were read, so the trace lines of the earlier bad input
  // should be in it.
  std::string out = capture.take();
  EXPECT_EQ(n1, 9000);
  EXPECT_TRUE(firstOk);
  EXPECT_EQ(n2, 2);
  EXPECT_EQ(got, good2);

  size_t traced = 0;
  for (size_t pos = 0; (pos = out.find("announcement ignored", pos)) != std::string::npos; ++pos)
    ++traced;
  size_t expectTraced = size_t(std::count_if(std::begin(bad), std::end(bad), [](const Bad& b) { return b.traced; }));
  EXPECT_EQ(traced, expectTraced) << out;
  size_t drops = 0;
  for (size_t pos = 0; (pos = out.find("drop segment", pos)) != std::string::npos; ++pos)
    ++drops;
  EXPECT_EQ(drops, std::size(badSegs)) << out;
  // The malformed announcements that carry a name use /t/bad/p/x, while the good stream uses
  // /t/bad/p/g, so a single Interest under x means that one of them was acted on.
  for (const auto& s : peer.interests())
    EXPECT_FALSE(ndn::Name("/t/bad/p/x").isPrefixOf(s.interest.getName())) << s.interest.getName();
}

// Names on the wire: stamp and numbering per destination, segment contents, a base ending in "/".
TEST(Socket, NamesStampsAndSegmentContents)
{
  RawPeer peer;
  ASSERT_TRUE(peer.listen("/t/names/d1"));
  ASSERT_TRUE(peer.listen("/t/names/d2"));
  auto w = listening("/t/names/w");
  // this peer fetches only some segments, and only once: the rest need not be kept for long
  w->set_send_limits(16u << 20, 2000);
  // Created here but used only at the end, so that the two sockets compared there are made close
  // together in time.
  auto w2 = std::make_unique<Ndn_socket>();
  w->set_daddr("/t/names/d1");
  w->write("x");
  std::string m8001 = pattern(8001, 5);
  // Two segments, 1 and 2, so the announcement ends in 3 and the next write starts at segment 3.
  w->write(m8001.data(), int(m8001.size()));
  w->set_daddr("/t/names/d1");  // same destination: same stream
  w->write("y");
  w->set_daddr("/t/names/d2");
  w->write("z");
  // Gives a base name for this one message. The numbering still belongs to the stream to d2, so
  // its segment is number 1, and the trailing '/' must not be doubled in the range.
  w->write("q", 1, std::string("/t/names/w/custom/"));
  EXPECT_EQ(w->get_daddr(), "/t/names/d2");
  // One announcement per write, whatever the number of segments: five writes, five Interests.
  ASSERT_TRUE(peer.waitFor(5, 5s));
  auto seen = peer.interests();
  std::vector<std::string> names, ranges;
  for (auto& s : seen) {
    names.push_back(s.interest.getName().getPrefix(-1).toUri());  // without the digest
    EXPECT_TRUE(s.interest.getMustBeFresh());
    EXPECT_EQ(s.interest.getInterestLifetime(), 1000ms);
    ndn::Block b;
    const ndn::Block& p = s.interest.getParameters();
    // The parameters value is itself an encoded block, so it is parsed once more to reach the type
    // and the range text.
    ASSERT_TRUE(ndn::Block::fromBuffer(p.value(), p.value_size(), b).ok());
    EXPECT_EQ(b.type(), 129u);
    ranges.push_back(b.valueAsString());
  }
  ASSERT_EQ(names.size(), 5u);
  std::string ts = digitsAfter(names[0], "/t/names/d1/");
  ASSERT_FALSE(ts.empty());
  EXPECT_EQ(ts.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(ts.back(), '0');  // one 0 for the first destination
  const std::string wb = "/t/names/w/" + ts;
  // The second destination has the stamp with one more 0 and counts from segment 0 again, which
  // keeps the segment names of the two streams apart.
  const std::vector<std::string> expectNames = {
    "/t/names/d1/" + ts + "/1", "/t/names/d1/" + ts + "/3", "/t/names/d1/" + ts + "/4",
    "/t/names/d2/" + ts + "0/1", "/t/names/d2/" + ts + "0/2"};
  const std::vector<std::string> expectRanges = {
    wb + "/0-1", wb + "/1-3", wb + "/3-4", wb + "0/0-1", "/t/names/w/custom/1-2"};
  EXPECT_EQ(names, expectNames);
  EXPECT_EQ(ranges, expectRanges);

  // the segments as published
  struct Seg { std::string name; uint32_t seq, first, len; std::string payload; };
  // len is the length of the whole message and first its first segment number, both repeated in
  // each segment: the one-byte tail in segment 2 still says first 1 and len 8001.
  const Seg segs[] = {
    {wb + "/0", 0, 0, 1, "x"},
    {wb + "/1", 1, 1, 8001, m8001.substr(0, 8000)},
    {wb + "/2", 2, 1, 8001, m8001.substr(8000)},
    {"/t/names/w/custom/1", 1, 1, 1, "q"},
  };
  for (const auto& s : segs) {
    SCOPED_TRACE(s.name);
    std::string c = peer.fetch(s.name);
    // Also catches a failed fetch: the longest marker, "<timeout>", has 9 characters, while the
    // smallest valid segment has 13. The header is read only once its 12 bytes are known to be
    // there.
    ASSERT_EQ(c.size(), 12 + s.payload.size());
    SegmentHeader h = SegmentHeader::read(c.data());
    EXPECT_EQ(h.seq, s.seq);
    EXPECT_EQ(h.seq_first, s.first);
    EXPECT_EQ(h.len, s.len);
    EXPECT_TRUE(c.substr(12) == s.payload);
  }

  // another socket made right after has another stamp
  w2->listen("/t/names/w");
  w2->set_daddr("/t/names/d1");
  w2->write("o");
  ASSERT_TRUE(peer.waitFor(6, 5s));
  // Index 5 is the sixth Interest, the one from w2. The digest at the end of the URI does no harm,
  // as digitsAfter stops at the next '/'.
  std::string ts2 = digitsAfter(peer.interests()[5].interest.getName().toUri(), "/t/names/d1/");
  EXPECT_FALSE(ts2.empty());
  EXPECT_NE(ts2, ts);
}

// A socket that could not connect must fail every call promptly instead of blocking, and must
// still close normally.
TEST(Socket, NoForwarderMeansClosedSocket)
{
  // Starts the shared forwarder before the variable is changed; a first start later on would
  // export its own transport over the false one.
  forwarder();
  const char* old = std::getenv("NDN_CLIENT_TRANSPORT");
  // Copied because the pointer from getenv may no longer be valid after setenv.
  std::string saved = old ? old : "";
  ::setenv("NDN_CLIENT_TRANSPORT", "unix:///tmp/no-such-forwarder-here.sock", 1);
  // The transport is looked up during construction, so the variable can be put back on the next
  // line, before anything is checked.
  auto s = std::make_unique<Ndn_socket>();
  ::setenv("NDN_CLIENT_TRANSPORT", saved.c_str(), 1);
  EXPECT_FALSE(s->face_status().ok());
  EXPECT_NE(s->face_status().message().find("no-such-forwarder-here"), std::string::npos) << s->face_status().message();
  s->listen("/t/none");
  EXPECT_FALSE(s->wait_registered(100).ok());
  char b[4];
  EXPECT_EQ(s->read(b, 4), -1);
  std::string m;
  EXPECT_EQ(s->read_message(m), -1);
  auto t0 = Clock::now();
  EXPECT_EQ(s->close(), 0);
  EXPECT_LT(Clock::now() - t0, 1s);
}

// A forwarder that goes away ends the socket: a blocked reader returns -1 instead of waiting for
// ever, and close still returns.
TEST(Socket, LostForwarderClosesSocket)
{
  // Comes first for the sake of order: the shared forwarder exports its transport when it starts,
  // and that must not replace the private one exported below.
  forwarder();
  auto own = std::make_unique<ForwarderProcess>();
  ASSERT_TRUE(own->ok());
  own->exportTransport();
  auto s = std::make_unique<Ndn_socket>();
  // Points the environment back at the shared forwarder right after the socket has connected, so
  // that later tests do not pick up the one about to be stopped.
  forwarder().exportTransport();
  ASSERT_TRUE(s->face_status().ok()) << s->face_status().message();
  s->listen("/t/lost");
  ASSERT_TRUE(s->wait_registered(10000).ok());
  auto reader = std::async(std::launch::async, [&] {
    char b[16];
    return s->read(b, sizeof b);
  });
  EXPECT_EQ(reader.wait_for(300ms), std::future_status::timeout);
  own.reset();  // stops that forwarder
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "reader still blocked";
  EXPECT_EQ(reader.get(), -1);
  std::string m;
  EXPECT_EQ(s->read_message(m), -1);
  auto t0 = Clock::now();
  EXPECT_EQ(s->close(), 0);
  EXPECT_LT(Clock::now() - t0, 2s);
}

// A forked child drops its copy of the link; the parent's socket goes on working.
TEST(Socket, ForgetAfterForkLeavesParentWorking)
{
  Pair p = pairOn("/t/fork");
  p.writer->write("one");
  std::string m;
  // Empties the stream before the fork, so the next message read must be the one written after it.
  ASSERT_EQ(readWithin(*p.reader, m), 3);
  pid_t child = ::fork();
  if (child == 0) {
    // The child holds copies of both sockets but not the threads that serve them. It lets go of
    // them and leaves through _exit, which runs neither destructors nor the test framework's exit
    // code.
    p.reader->forget_after_fork();
    p.writer->forget_after_fork();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  p.writer->write("two");
  ASSERT_EQ(readWithin(*p.reader, m), 3);
  EXPECT_EQ(m, "two");
}

// Children forked while a face thread is busy reassembling (allocating, taking locks) each
// build a socket of their own and reach the parent.
TEST(Socket, ChildrenForkedWhileFaceThreadIsBusyWork)
{
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "TSan does not let a child of a threaded process start threads";
#endif
  Pair p = pairOn("/t/forkbusy");
  auto home = listening("/t/forkbusy/home");
  const int kChildren = 8;
  // 6000000 bytes in 900 segments, written without reading, to keep the reader's face thread at
  // work during the forks below.
  for (int i = 0; i < 300; ++i)
    p.writer->write(pattern(20000, uint32_t(i)));
  std::vector<pid_t> kids;
  for (int k = 0; k < kChildren; ++k) {
    pid_t c = ::fork();
    if (c == 0) {
      p.reader->forget_after_fork();
      p.writer->forget_after_fork();
      home->forget_after_fork();
      // Never deleted, since the child leaves through _exit.
      auto* s = new Ndn_socket();
      std::string me = "/t/forkbusy/c" + std::to_string(k);
      s->listen(me.c_str());
      if (!s->wait_registered(10000).ok())
        ::_exit(2);
      s->set_daddr("/t/forkbusy/home");
      s->write("child " + std::to_string(k));
      // The parent fetches the text from this process after hearing the announcement, so the child
      // closes the socket before exiting instead of leaving straight after the write.
      s->close();
      ::_exit(0);
    }
    ASSERT_GT(c, 0);
    kids.push_back(c);
    // Spreads the forks so that they catch the face thread at different points of its work.
    std::this_thread::sleep_for(5ms);
  }
  // A set, so a message delivered twice counts once and the size reaches 8 only if every child got
  // through.
  std::set<std::string> got;
  for (int k = 0; k < kChildren; ++k) {
    std::string m;
    if (readWithin(*home, m, 20s) <= 0)
      break;
    got.insert(m);
  }
  // One deadline for all the children together, polled with WNOHANG, so a child that hangs is
  // killed and reported instead of blocking the test.
  auto deadline = Clock::now() + 20s;
  for (pid_t c : kids) {
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(c, &st, WNOHANG)) == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    if (r == 0) {
      ADD_FAILURE() << "child " << c << " hangs";
      ::kill(c, SIGKILL);
      ::waitpid(c, &st, 0);
    } else {
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child " << c;
    }
  }
  EXPECT_EQ(got.size(), size_t(kChildren));
  // and the parent's stream went on whole
  std::string all;
  for (int i = 0; i < 300; ++i)
    all += pattern(20000, uint32_t(i));
  std::string read;
  auto reader = std::async(std::launch::async, [&] {
    // Larger than one 20000-byte message, so a single read may span several.
    char buf[65536];
    while (read.size() < all.size()) {
      int n = p.reader->read(buf, sizeof buf);
      if (n <= 0)
        return;
      read.append(buf, size_t(n));
    }
  });
  if (reader.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "parent stream stalled at " << read.size() << " bytes";
    p.reader->close();
  }
  reader.get();
  EXPECT_TRUE(read == all);
}

// A prefix the forwarder refuses (more than 32 components): the exact error line, and the
// blocked reader gets -1.
TEST(Socket, RefusedRegistration)
{
  forwarder();
  std::string prefix;
  for (int i = 0; i < 33; ++i)
    prefix += "/c" + std::to_string(i);
  auto s = std::make_unique<Ndn_socket>();
  // Starts before listen, so the reader is already waiting when the refusal arrives and has to be
  // woken by it.
  auto blocked = std::async(std::launch::async, [&] { char b[4]; return s->read(b, 4); });
  testing::internal::CaptureStderr();
  s->listen(prefix.c_str());
  ndn::Status st = s->wait_registered(10000);
  bool woke = blocked.wait_for(10s) == std::future_status::ready;
  std::string err = testing::internal::GetCapturedStderr();
  // Without this a reader that was not woken would keep blocked.get() waiting for ever.
  if (!woke)
    s->close();
  EXPECT_TRUE(woke);
  EXPECT_EQ(st.code(), ndn::Status::Code::Refused) << st.message();
  EXPECT_EQ(blocked.get(), -1);
  EXPECT_EQ(err, "ERROR: Failed to register prefix \"" + ndn::Name(prefix).toUri() + "\" in local hub's daemon (" +
                   st.message() + ")\n");
  EXPECT_FALSE(st.message().empty());
  char b[4];
  EXPECT_EQ(s->read(b, 4), -1);
  EXPECT_EQ(s->close(), 0);
}

// A listener answers each announcement it acts on with an empty Data of its name, so a writer
// knows it was heard; a writer that ignores the answer is served as before (its segments are
// fetched). A malformed announcement is acted on by nobody and gets no answer.
TEST(Socket, AnnouncementsActedOnAreAnsweredEmpty)
{
  auto r = listening("/t/ans/r");
  RawPeer peer;
  ASSERT_TRUE(peer.status.ok());
  // Sends an announcement and reports what came back as text, so that an empty answer ("data:")
  // can be told from a nack, a timeout or Data of another name. The Interest lives 1000 ms, so its
  // timeout is reported well before the 5 s limit.
  auto announceAndWait = [&](const std::string& name, const std::string& params) {
    ndn::Interest i{ndn::Name(name), 1000ms};
    i.setMustBeFresh(true);
    i.setParameters(reinterpret_cast<const uint8_t*>(params.data()), params.size());
    // Shared with the callbacks, because one of them may still run after this function has given
    // up and returned.
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    // Taken after setParameters, which adds the digest to the name; the answer has to carry that
    // full name.
    ndn::Name sent = i.getName();
    peer.face.expressInterest(
      i,
      [p, sent](const ndn::Interest&, const ndn::Data& d) {
        p->set_value(d.getName() == sent ? "data:" + d.getContent().valueAsString() : "data of another name");
      },
      [p](const ndn::Interest&, const ndn::lp::Nack&) { p->set_value("nack"); },
      [p](const ndn::Interest&) { p->set_value("timeout"); });
    return f.wait_for(5s) == std::future_status::ready ? f.get() : "none";
  };
  std::string m = pattern(8001, 3);
  peer.putMessage("/t/ans/p/1/", 0, m);
  EXPECT_EQ(announceAndWait("/t/ans/r/1/2", RawPeer::rangeBlock("/t/ans/p/1/0-2")), "data:");
  std::string got;
  ASSERT_EQ(readWithin(*r, got), 8001);
  EXPECT_TRUE(got == m);
  // the end of the stream is acted on too
  EXPECT_EQ(announceAndWait("/t/ans/r/1/2e", RawPeer::rangeBlock("/t/ans/p/1/2-2")), "data:");
  // The empty range 2-2 holds no segment and marks the end of the stream, hence 0. Its
  // announcement is named 2e to differ from the earlier one ending in 2.
  EXPECT_EQ(readWithin(*r, got), 0);
  // The range is reversed, so the listener stays silent and the Interest runs out.
  EXPECT_EQ(announceAndWait("/t/ans/r/1/9", RawPeer::rangeBlock("/t/ans/p/1/5-3")), "timeout");
  r->close();
}
