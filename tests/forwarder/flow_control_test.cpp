// Flow control: a writer that puts far more than its budget is slowed down, not cut short.
#include "tests/common/forwarder_process.hpp"
#include "tests/forwarder/raw_client.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

using namespace fwdtest;
using ndn::Name;
using Kind = ndn::lp::NetPacket::Kind;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

long vmRssKb(pid_t pid)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stol(line.substr(6));
  return -1;
}

std::string segmentContent(int seq)
{
  std::string s(8000, static_cast<char>('a' + seq % 26));
  std::string tag = std::to_string(seq);
  s.replace(0, tag.size(), tag);
  return s;
}

uint64_t seqOf(const Name& n)
{
  uint64_t seq = 0;
  for (uint8_t b : n.at(-1).value())
    seq = (seq << 8) | b;
  return seq;
}

// Freed memory must go back to the allocator at once, or the sanitizer's quarantine would
// look like a leak in the daemon's resident size.
void quietAllocatorForChildren()
{
  const char* old = std::getenv("ASAN_OPTIONS");
  std::string v = old ? std::string(old) + ":" : std::string();
  v += "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  ::setenv("ASAN_OPTIONS", v.c_str(), 1);
}

TEST(FlowControl, FastWriterSlowReaderEverySegmentArrivesMemoryBounded)
{
  quietAllocatorForChildren();
  const size_t budget = 1 << 20;  // backlog is half of it
  // served Data stays cached up to the store's capacity, so the store is kept small here
  ForwarderProcess fwd({"--face-budget", std::to_string(budget), "--cs-max-bytes", "4M"});
  ASSERT_TRUE(fwd.ok()) << fwd.log();

  RawClient writer(fwd.socketPath());
  RawClient reader(fwd.socketPath());
  ASSERT_TRUE(writer.registerPrefix("/fc/w"));
  const int total = 3000;  // about 24 MB: 24 times the budget

  std::this_thread::sleep_for(100ms);
  long baseline = vmRssKb(fwd.pid());
  ASSERT_GT(baseline, 0);
  std::atomic<long> peak{baseline};
  std::atomic<bool> done{false};
  std::thread monitor([&] {
    while (!done) {
      long v = vmRssKb(fwd.pid());
      if (v > peak)
        peak = v;
      std::this_thread::sleep_for(20ms);
    }
  });

  std::atomic<int> received{0};
  std::atomic<int> receivedWhenWriterDone{-1};
  std::thread writerThread([&] {
    for (int i = 0; i < total; ++i)
      if (!writer.send(makeData(Name("/fc/w/s").appendNumber(ndn::tlv::SegmentNameComponent, i), segmentContent(i))))
        return;
    receivedWhenWriterDone = received.load();
  });

  // the reader keeps 32 fetches outstanding and pauses now and then; lost fetches are retried
  std::map<int, bool> outstanding;  // seq -> in flight
  int next = 0;
  std::vector<bool> got(total, false);
  auto fetch = [&](int seq) {
    ndn::Interest i = makeInterest(Name("/fc/w/s").appendNumber(ndn::tlv::SegmentNameComponent, seq), false, false, 1000ms);
    ASSERT_TRUE(reader.send(i));
    outstanding[seq] = true;
  };
  auto deadline = std::chrono::steady_clock::now() + 60s;
  int bad = 0;
  while (received < total && std::chrono::steady_clock::now() < deadline) {
    while (next < total && outstanding.size() < 32)
      fetch(next++);
    auto p = reader.receive(1200ms);
    if (!p) {
      // every fetch in flight timed out; ask again
      auto again = outstanding;
      for (auto& kv : again)
        fetch(kv.first);
      continue;
    }
    if (p->kind == Kind::Nack) {
      fetch(static_cast<int>(seqOf(p->interest.getName())));
      continue;
    }
    if (p->kind != Kind::Data)
      continue;
    uint64_t seq = seqOf(p->data.getName());
    if (seq >= static_cast<uint64_t>(total) || got[seq])
      continue;
    if (contentOf(p->data) != segmentContent(static_cast<int>(seq)))
      ++bad;
    got[seq] = true;
    outstanding.erase(static_cast<int>(seq));
    if (++received % 32 == 0)
      std::this_thread::sleep_for(2ms);
  }
  writerThread.join();
  done = true;
  monitor.join();

  EXPECT_EQ(received.load(), total) << fwd.log();
  EXPECT_EQ(bad, 0);
  // the writer could not run ahead: when its last put went out, the reader was near the end
  // (the budget, the backlog and the socket buffers hold a few hundred segments at most)
  EXPECT_GE(receivedWhenWriterDone.load(), total - 450);
  long growthKb = peak - baseline;
  // store 4 MB + budget and backlog 1.5 MB + queues and allocator slack. The thread sanitizer's
  // shadow memory follows every heap byte ever touched, so its resident size says nothing here.
  if (!kThreadSanitizer) {
    EXPECT_LT(growthKb, 12 * 1024) << "daemon grew by " << growthKb << " KB for 24 MB written";
  }
  std::printf("flow control: rss baseline %ld KB, peak %ld KB; reader had %d of %d when the writer finished\n",
              baseline, peak.load(), receivedWhenWriterDone.load(), total);
}

// Asks the daemon for its counters (SIGUSR1) and returns the figure after `label` on the
// counters line, or -1 when no new line came.
long long daemonCounter(ForwarderProcess& fwd, const std::string& label)
{
  auto countLines = [](const std::string& log) {
    size_t n = 0;
    for (size_t p = log.find("counters: "); p != std::string::npos; p = log.find("counters: ", p + 1))
      ++n;
    return n;
  };
  size_t before = countLines(fwd.log());
  ::kill(fwd.pid(), SIGUSR1);
  for (int i = 0; i < 300; ++i) {
    std::string log = fwd.log();
    if (countLines(log) > before) {
      size_t line = log.rfind("counters: ");
      size_t end = log.find('\n', line);
      std::string counters = log.substr(line, end == std::string::npos ? std::string::npos : end - line);
      size_t at = counters.find(" " + label + " ");
      if (at == std::string::npos)
        return -1;
      return std::stoll(counters.substr(at + label.size() + 2));
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

struct SlowReaderCase {
  const char* name;
  std::chrono::milliseconds fetchAfter;  // the writer starts alone for this long
  // While its Data waits unfetched the writer may look stalled and get the stall breaker's
  // extra backlog; Data that only waits for a slow reader must not earn any.
  size_t stallSteps;
};

void PrintTo(const SlowReaderCase& c, std::ostream* os) { *os << c.name; }

class SlowReader : public ::testing::TestWithParam<SlowReaderCase> {};

// The reader keeps a fetch out for every segment (as a stream socket does for all that was
// announced to it) but stops reading its socket for seconds. Its send queue must not fill with
// what the writer keeps putting: the writer is held back instead, and nothing is dropped.
TEST_P(SlowReader, HoldsItsWriterBackAndLosesNothing)
{
  const size_t budget = 1 << 20, backlog = budget / 2, steps = GetParam().stallSteps;
  // the queue bound is far below what the writer puts, above what flow control lets through
  ForwarderProcess fwd({"--face-budget", std::to_string(budget), "--send-queue-max", "8M"});
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  RawClient writer(fwd.socketPath()), reader(fwd.socketPath());
  ASSERT_TRUE(writer.registerPrefix("/slow/w"));
  const int total = 3000;  // about 24 MB
  const Name base("/slow/w/s");
  std::vector<ndn::Block> segments;
  for (int i = 0; i < total; ++i)
    segments.push_back(makeData(Name(base).appendNumber(ndn::tlv::SegmentNameComponent, i), segmentContent(i)).wireEncode());
  const size_t segmentBytes = segments[0].size();

  std::atomic<int> put{0}, received{0};
  std::atomic<int> maxAhead{0};
  std::atomic<bool> done{false};
  std::thread writerThread([&] {
    for (auto& b : segments) {
      if (!writer.send(b))
        return;
      ++put;
    }
  });
  std::thread monitor([&] {
    while (!done) {
      int ahead = put - received;
      if (ahead > maxAhead)
        maxAhead = ahead;
      std::this_thread::sleep_for(2ms);
    }
  });

  std::this_thread::sleep_for(GetParam().fetchAfter);
  auto ask = [&](int seq) {
    reader.send(makeInterest(Name(base).appendNumber(ndn::tlv::SegmentNameComponent, seq), false, false, 20000ms));
  };
  for (int i = 0; i < total; ++i)
    ask(i);
  std::vector<bool> got(total, false);
  int bad = 0;
  bool paused = false;
  int putAfterPause = -1;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (received < total && std::chrono::steady_clock::now() < deadline) {
    if (!paused && received >= 400) {
      paused = true;
      std::this_thread::sleep_for(3s);  // the reader's socket fills up
      putAfterPause = put;
    }
    auto p = reader.receive(2000ms);
    if (!p) {
      for (int i = 0; i < total; ++i)
        if (!got[i])
          ask(i);
      continue;
    }
    if (p->kind != Kind::Data)
      continue;
    uint64_t seq = seqOf(p->data.getName());
    if (seq >= static_cast<uint64_t>(total) || got[seq])
      continue;
    if (contentOf(p->data) != segmentContent(static_cast<int>(seq)))
      ++bad;
    got[seq] = true;
    if (++received % 16 == 0)
      std::this_thread::sleep_for(1ms);
  }
  done = true;
  monitor.join();
  writer.shutdown();
  writerThread.join();

  EXPECT_EQ(received.load(), total) << fwd.log();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(daemonCounter(fwd, "send-dropped"), 0) << fwd.log();
  // budget, backlog and the stall breaker's steps, plus what the two sockets' buffers hold
  const int bound = static_cast<int>((budget + backlog + steps * backlog) / segmentBytes) + 200;
  EXPECT_LE(maxAhead.load(), bound) << "the writer ran ahead of what its reader received";
  EXPECT_LT(putAfterPause, total) << "the writer was not held back while its reader did not read";
  std::printf("slow reader (%s): writer at most %d segments ahead (bound %d), %d put after the pause\n",
              GetParam().name, maxAhead.load(), bound, putAfterPause);
}

INSTANTIATE_TEST_SUITE_P(FlowControl, SlowReader,
                         ::testing::Values(SlowReaderCase{"fetches before the puts", 0ms, 0},
                                           SlowReaderCase{"puts wait in the store first", 500ms, 8}),
                         [](const auto& info) { return info.index == 0 ? std::string("FetchFirst") : std::string("PutFirst"); });

TEST(FlowControl, RetriedFetchIsAnsweredByTheCopyStillQueued)
{
  ForwarderProcess fwd;
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  RawClient writer(fwd.socketPath()), reader(fwd.socketPath());
  ASSERT_TRUE(writer.registerPrefix("/dup/w"));
  // 3.2 MB: far more than the reader's socket buffer takes; only Data queued behind a long
  // queue (1 MB) is worth looking for
  const int count = 400;
  const Name base("/dup/w/s");
  for (int i = 0; i < count; ++i)
    ASSERT_TRUE(writer.send(makeData(Name(base).appendNumber(ndn::tlv::SegmentNameComponent, i), segmentContent(i))));
  std::this_thread::sleep_for(300ms);
  // fetch everything twice without reading: the second round finds most Data still queued
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < count; ++i)
      ASSERT_TRUE(reader.send(makeInterest(Name(base).appendNumber(ndn::tlv::SegmentNameComponent, i))));
    std::this_thread::sleep_for(300ms);
  }
  long long answered = daemonCounter(fwd, "answered-by-queued");
  std::vector<int> copies(count, 0);
  int total = 0;
  while (auto p = reader.receive(1000ms)) {
    if (p->kind != Kind::Data)
      continue;
    uint64_t seq = seqOf(p->data.getName());
    ASSERT_LT(seq, static_cast<uint64_t>(count));
    EXPECT_EQ(contentOf(p->data), segmentContent(static_cast<int>(seq)));
    ++copies[seq];
    ++total;
  }
  for (int i = 0; i < count; ++i)
    EXPECT_GE(copies[i], 1) << "segment " << i;
  // the copies that had already left were sent again, the queued ones were not doubled
  EXPECT_GE(answered, count / 3) << fwd.log();
  EXPECT_EQ(total, 2 * count - answered);
  EXPECT_EQ(daemonCounter(fwd, "send-dropped"), 0);
}

// Puts `count` segments from a thread (the forwarder may stop reading, so sends can block).
std::thread putSegments(RawClient& writer, const Name& base, int count, bool closeAfter)
{
  return std::thread([&writer, base, count, closeAfter] {
    for (int i = 0; i < count; ++i)
      if (!writer.send(makeData(Name(base).appendNumber(ndn::tlv::SegmentNameComponent, i), segmentContent(i))))
        return;
    if (closeAfter)
      writer.close();
  });
}

// Fetches all segments at once, in the given order, retrying what fails; returns how many arrived
// intact.
int fetchAll(RawClient& reader, const Name& base, const std::vector<int>& order, std::chrono::seconds limit)
{
  std::vector<bool> got(order.size(), false);
  int n = 0;
  auto ask = [&](int seq) {
    reader.send(makeInterest(Name(base).appendNumber(ndn::tlv::SegmentNameComponent, seq), false, false, 1000ms));
  };
  for (int seq : order)
    ask(seq);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (n < static_cast<int>(order.size()) && std::chrono::steady_clock::now() < deadline) {
    auto p = reader.receive(1200ms);
    if (!p) {
      for (int seq : order)
        if (!got[seq])
          ask(seq);
      continue;
    }
    if (p->kind == Kind::Nack) {
      std::this_thread::sleep_for(10ms);
      ask(static_cast<int>(seqOf(p->interest.getName())));
      continue;
    }
    if (p->kind != Kind::Data)
      continue;
    uint64_t seq = seqOf(p->data.getName());
    if (seq < got.size() && !got[seq] && contentOf(p->data) == segmentContent(static_cast<int>(seq))) {
      got[seq] = true;
      ++n;
    }
  }
  return n;
}

TEST(FlowControl, FetchesInReverseOrderReachDataStillHeldBack)
{
  // budget of 8 segments, backlog of 4: most of what the writer puts is still in its socket
  ForwarderProcess fwd({"--face-budget", "64K"});
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  RawClient writer(fwd.socketPath()), reader(fwd.socketPath());
  ASSERT_TRUE(writer.registerPrefix("/rev/w"));
  const int count = 40;
  std::thread t = putSegments(writer, "/rev/w/s", count, false);
  std::this_thread::sleep_for(200ms);
  std::vector<int> order;
  for (int i = count - 1; i >= 0; --i)
    order.push_back(i);
  EXPECT_EQ(fetchAll(reader, "/rev/w/s", order, 20s), count) << fwd.log();
  t.join();
}

TEST(FlowControl, WriterThatClosesRightAfterItsPutsLosesNothing)
{
  // 24 segments: 8 fit the budget, 4 the backlog, the rest stay in the socket buffer of a face
  // that is no longer read when its writer hangs up
  ForwarderProcess fwd({"--face-budget", "64K"});
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  RawClient reader(fwd.socketPath());
  const int count = 24;
  RawClient writer(fwd.socketPath());
  ASSERT_TRUE(writer.registerPrefix("/gone/w"));
  std::atomic<bool> closed{false};
  std::thread t([&] {
    putSegments(writer, "/gone/w/s", count, true).join();
    closed = true;
  });
  for (int i = 0; i < 500 && !closed; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(closed) << "the socket buffer should take what the forwarder does not read";
  std::this_thread::sleep_for(100ms);
  std::vector<int> order;
  for (int i = 0; i < count; ++i)
    order.push_back(i);
  EXPECT_EQ(fetchAll(reader, "/gone/w/s", order, 20s), count) << fwd.log();
  t.join();
}

// One application on one socket that writes messages to its peer and fetches the peer's messages,
// like one end of a relay: a writer thread and a fetching thread share the socket, so its fetch
// Interests queue behind its own Data.
class DuplexPeer {
public:
  DuplexPeer(const std::string& socket, Name own, Name peer, int messages, int segments)
    : conn_(socket), own_(std::move(own)), peer_(std::move(peer)), messages_(messages), segments_(segments)
  {
  }
  bool registerOwn() { return conn_.registerPrefix(own_); }
  void start()
  {
    writer_ = std::thread([this] { writeAll(); });
    reader_ = std::thread([this] { fetchAll(); });
  }
  void join()
  {
    reader_.join();
    conn_.shutdown();  // a writer still blocked after the reader gave up must not hang the test
    writer_.join();
  }
  int received() const { return received_; }

private:
  void send(const ndn::Block& b)
  {
    std::lock_guard<std::mutex> g(sendMutex_);
    conn_.send(b);
  }
  Name segName(const Name& base, int msg, int seg) const
  {
    return Name(base).append("d").appendNumber(ndn::tlv::VersionNameComponent, msg).appendNumber(ndn::tlv::SegmentNameComponent, seg);
  }
  void writeAll()
  {
    for (int m = 0; m < messages_; ++m) {
      for (int s = 0; s < segments_; ++s)
        send(makeData(segName(own_, m, s), segmentContent(m * segments_ + s)).wireEncode());
      send(makeInterest(Name(peer_).append("ann").appendNumber(ndn::tlv::VersionNameComponent, m)).wireEncode());
      // a relay writes what its TCP side gives it: there are gaps between messages, in which the
      // fetching thread gets the socket (the mutex is not fair)
      std::this_thread::sleep_for(1ms);
    }
  }
  void fetchAll()
  {
    std::map<Name, std::chrono::steady_clock::time_point> wanted;  // fetch name -> last sent
    auto ask = [&](const Name& n) {
      send(makeInterest(n, false, false, 1000ms).wireEncode());
      wanted[n] = std::chrono::steady_clock::now();
    };
    auto deadline = std::chrono::steady_clock::now() + 25s;
    int total = messages_ * segments_;
    while (received_ < total && std::chrono::steady_clock::now() < deadline) {
      auto p = conn_.receive(200ms);
      if (p && p->kind == Kind::Interest && Name(own_).append("ann").isPrefixOf(p->interest.getName())) {
        int m = static_cast<int>(seqOf(p->interest.getName()));
        for (int s = 0; s < segments_; ++s)
          ask(segName(peer_, m, s));
      } else if (p && p->kind == Kind::Data && wanted.erase(p->data.getName()) > 0) {
        ++received_;
      }
      auto now = std::chrono::steady_clock::now();
      for (auto& kv : wanted)
        if (now - kv.second > 1200ms)
          ask(kv.first);
    }
  }

  RawClient conn_;
  std::mutex sendMutex_;
  Name own_, peer_;
  int messages_, segments_;
  std::atomic<int> received_{0};
  std::thread writer_, reader_;
};

TEST(FlowControl, FullDuplexWritersFarAheadDoNotStallEachOther)
{
  // both ends write 20 times their budget and backlog to each other before fetching much
  ForwarderProcess fwd({"--face-budget", "64K"});
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  const int messages = 40, segments = 4;
  DuplexPeer a(fwd.socketPath(), "/duplex/a", "/duplex/b", messages, segments);
  DuplexPeer b(fwd.socketPath(), "/duplex/b", "/duplex/a", messages, segments);
  ASSERT_TRUE(a.registerOwn());
  ASSERT_TRUE(b.registerOwn());
  auto start = std::chrono::steady_clock::now();
  a.start();
  b.start();
  a.join();
  b.join();
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(a.received(), messages * segments) << fwd.log();
  EXPECT_EQ(b.received(), messages * segments);
  // well under the 30 s after which unfetched Data stops holding a writer back
  EXPECT_LT(secs, 20.0);
  std::printf("full duplex: %d segments each way in %.2f s\n", messages * segments, secs);
}

} // namespace
