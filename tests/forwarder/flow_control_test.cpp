// Flow control is the applications' own: the forwarder never stops reading a face, so producers
// and consumers that keep far ahead of each other, or ask again and again, never stall.
#include "tests/common/forwarder_process.hpp"
#include "tests/forwarder/raw_client.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

using namespace fwdtest;
using ndn::Name;
using Kind = ndn::lp::NetPacket::Kind;

namespace {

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

// Busy threads on every core for as long as it lives: the case must hold on a loaded machine.
class CpuHog {
public:
  CpuHog()
  {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop_)
          x = x + 1;
      });
  }
  ~CpuHog()
  {
    stop_ = true;
    for (auto& t : threads_)
      t.join();
  }

private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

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
  // every Interest is a store hit; the counters are read once the forwarder has taken them all
  // (a slow build may still be reading the second round)
  for (int i = 0; i < 1000 && daemonCounter(fwd, "hits") < 2 * count; ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(daemonCounter(fwd, "hits"), 2 * count) << fwd.log();
  long long answered = daemonCounter(fwd, "answered-by-queued");
  std::vector<int> copies(count, 0);
  int total = 0;
  auto take = [&](std::chrono::milliseconds wait) {
    auto p = reader.receive(wait);
    if (p && p->kind == Kind::Data) {
      uint64_t seq = seqOf(p->data.getName());
      EXPECT_LT(seq, static_cast<uint64_t>(count));
      if (seq < static_cast<uint64_t>(count)) {
        EXPECT_EQ(contentOf(p->data), segmentContent(static_cast<int>(seq)));
        ++copies[seq];
      }
      ++total;
    }
    return bool(p);
  };
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (total < 2 * count - answered && std::chrono::steady_clock::now() < deadline)
    take(1000ms);
  while (take(500ms)) {
  }  // and nothing more comes
  for (int i = 0; i < count; ++i)
    EXPECT_GE(copies[i], 1) << "segment " << i;
  // the copies that had already left were sent again, the queued ones were not doubled
  EXPECT_GE(answered, count / 3) << fwd.log();
  EXPECT_EQ(total, 2 * count - answered);
  EXPECT_EQ(daemonCounter(fwd, "send-dropped"), 0);
}

// A producer that answers every Interest it gets, as NDN applications do, retransmissions
// included: the copies that arrive after the first one satisfied the fetch are late and
// unsolicited.
class AnsweringProducer {
public:
  AnsweringProducer(const std::string& socket, Name prefix) : conn_(socket), prefix_(std::move(prefix)) {}
  bool start()
  {
    if (!conn_.registerPrefix(prefix_))
      return false;
    thread_ = std::thread([this] {
      while (!stop_) {
        auto p = conn_.receive(100ms);
        if (p && p->kind == Kind::Interest) {
          int seq = static_cast<int>(seqOf(p->interest.getName()));
          conn_.send(makeData(p->interest.getName(), segmentContent(seq)));
          ++answered_;
        }
      }
    });
    return true;
  }
  ~AnsweringProducer()
  {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }
  long answered() const { return answered_; }

private:
  RawClient conn_;
  Name prefix_;
  std::atomic<bool> stop_{false};
  std::atomic<long> answered_{0};
  std::thread thread_;
};

// A windowed segment fetcher: 64 fetches out, each asked again with a fresh nonce when it times
// out, after 200 ms at first and twice as long at each retry of it (up to 2 s), as real fetchers
// back off.
int fetchWindowed(const std::string& socket, const Name& base, int count, std::chrono::seconds limit)
{
  struct Out {
    std::chrono::steady_clock::time_point due;
    std::chrono::milliseconds rto;
  };
  RawClient c(socket);
  std::map<int, Out> out;
  std::vector<bool> got(count, false);
  int next = 0, n = 0;
  auto ask = [&](int seq) {
    auto it = out.find(seq);
    auto rto = it == out.end() ? 200ms : std::min<std::chrono::milliseconds>(it->second.rto * 2, 2000ms);
    c.send(makeInterest(Name(base).appendNumber(ndn::tlv::SegmentNameComponent, seq), false, false, rto));
    out[seq] = Out{std::chrono::steady_clock::now() + rto, rto};
  };
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (n < count && std::chrono::steady_clock::now() < deadline) {
    while (next < count && out.size() < 64)
      ask(next++);
    auto p = c.receive(50ms);
    if (p && p->kind == Kind::Data) {
      uint64_t seq = seqOf(p->data.getName());
      if (seq < got.size() && !got[seq] && contentOf(p->data) == segmentContent(static_cast<int>(seq))) {
        got[seq] = true;
        out.erase(static_cast<int>(seq));
        ++n;
      }
    } else if (p && p->kind == Kind::Nack) {
      ask(static_cast<int>(seqOf(p->interest.getName())));
    }
    auto now = std::chrono::steady_clock::now();
    std::vector<int> due;
    for (auto& kv : out)
      if (now >= kv.second.due)
        due.push_back(kv.first);
    for (int seq : due)
      ask(seq);
  }
  return n;
}

class ManyConsumers : public ::testing::TestWithParam<int> {};

// Every consumer fetches the same segments from the one producer at once, and all finish: late
// copies are ordinary cached Data and hold nobody back.
TEST_P(ManyConsumers, OfOneAnsweringProducerAllFinish)
{
  ForwarderProcess fwd;
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  const Name base("/many/p/s");
  const int count = 2000;
  AnsweringProducer producer(fwd.socketPath(), "/many/p");
  ASSERT_TRUE(producer.start());
  std::vector<std::future<int>> consumers;
  for (int i = 0; i < GetParam(); ++i)
    consumers.push_back(std::async(std::launch::async, [&] { return fetchWindowed(fwd.socketPath(), base, count, 50s); }));
  for (int i = 0; i < GetParam(); ++i)
    EXPECT_EQ(consumers[i].get(), count) << "consumer " << i << "\n" << fwd.log();
  EXPECT_EQ(daemonCounter(fwd, "send-dropped"), 0);
  // the producer's face is still read at once
  RawClient probe(fwd.socketPath());
  ASSERT_TRUE(probe.send(makeInterest(Name(base).appendNumber(ndn::tlv::SegmentNameComponent, count + 1))));
  auto p = probe.receive(2s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, Kind::Data);
  std::printf("%d consumers: the producer answered %ld Interests for %d segments each\n", GetParam(),
              producer.answered(), count);
}

INSTANTIATE_TEST_SUITE_P(FlowControl, ManyConsumers, ::testing::Values(2, 4));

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

TEST(FlowControl, FetchesInReverseOrderFindEverySegment)
{
  ForwarderProcess fwd;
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
  // what a writer put before hanging up is read and kept, however soon it closes
  ForwarderProcess fwd;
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
    // The reader may finish first: its writer still owes the peer the last messages. Only a
    // reader that gave up lets the socket go under a writer that may be blocked.
    if (received_ < messages_ * segments_)
      conn_.shutdown();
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
  // both ends write far ahead of each other before fetching much, with every core busy
  ForwarderProcess fwd;
  CpuHog hog;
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
  // nothing waited for a retry schedule to run out
  EXPECT_LT(secs, 20.0);
  std::printf("full duplex: %d segments each way in %.2f s\n", messages * segments, secs);
}

} // namespace
