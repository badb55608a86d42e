// Face I/O threads that run the pipelines themselves (in the forwarding thread's place when it is
// free) against what that can get wrong: faces on different I/O threads asking for the same names
// at the same moment (one entry each, every consumer answered once, no entry left), and a face
// that goes away while other threads are forwarding to it (the daemon stays, the others are
// answered as without it), what a face sent just before it closed, and (one shard) a face's
// packets in their order while its reads go now inline, now to the forwarding thread. Each case runs on one shard and on four, with three I/O threads so
// that the faces spread over them.
#include "tests/common/forwarder_process.hpp"
#include "tests/forwarder/mgmt_client.hpp"
#include "tests/forwarder/raw_client.hpp"

#include "ndn/mgmt/forwarder-status.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>

using namespace fwdtest;
using ndn::Name;
using Kind = ndn::lp::NetPacket::Kind;

namespace {

struct Layout {
  const char* label;
  std::vector<std::string> args;
};

std::ostream& operator<<(std::ostream& os, const Layout& l) { return os << l.label; }

std::optional<ndn::nfd::ForwarderStatus> status(RawClient& c)
{
  std::this_thread::sleep_for(1100ms);  // a repeat within a second gets the same version
  auto ds = fetchDataset(c, Name("/localhost/nfd/status/general"));
  ndn::nfd::ForwarderStatus s;
  if (!ds || !ndn::nfd::ForwarderStatus::decode(ds->payload.data(), ds->payload.size(), s))
    return std::nullopt;
  return s;
}

// Asks until no entry is left (the last ones end on their own time) or it stops shrinking.
uint64_t pitLeft(RawClient& c)
{
  uint64_t left = ~0ull;
  for (int i = 0; i < 10 && left > 0; ++i) {
    auto s = status(c);
    if (!s)
      return ~0ull;
    left = s->nPitEntries;
  }
  return left;
}

class RunToCompletion : public ::testing::TestWithParam<Layout> {};

TEST_P(RunToCompletion, ConsumersOnEveryIoThreadAskForTheSameNamesAtOnce)
{
  ForwarderProcess fwd(GetParam().args);
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  RawClient producer(fwd.socketPath());
  ASSERT_TRUE(producer.registerPrefix("/rtc"));
  constexpr size_t CONSUMERS = 6;  // two per I/O thread
  constexpr size_t NAMES = 200;
  std::vector<std::unique_ptr<RawClient>> consumers;
  for (size_t i = 0; i < CONSUMERS; ++i) {
    consumers.push_back(std::make_unique<RawClient>(fwd.socketPath()));
    ASSERT_TRUE(consumers.back()->connected());
  }
  std::vector<Name> names;
  for (size_t i = 0; i < NAMES; ++i)
    names.push_back(Name("/rtc/n" + std::to_string(i)).append("a").append("b").append("c").append("d"));

  // The producer answers each Interest as it comes, while the consumers still send theirs: an
  // Interest may meet a pending entry, a stored Data, or neither.
  std::atomic<bool> stop{false};
  std::map<Name, size_t> asked;
  std::thread answering([&] {
    while (!stop) {
      auto p = producer.receive(200ms);
      if (!p || p->kind != Kind::Interest)
        continue;
      ++asked[p->interest.getName()];
      producer.send(makeData(p->interest.getName(), p->interest.getName().toUri()));
    }
  });
  std::atomic<size_t> start{0};
  std::vector<std::thread> senders;
  for (size_t c = 0; c < CONSUMERS; ++c)
    senders.emplace_back([&, c] {
      ++start;
      while (start < CONSUMERS) {
      }
      for (const Name& n : names)
        consumers[c]->send(makeInterest(n, false, false, 4000ms));
    });
  for (auto& t : senders)
    t.join();
  for (size_t c = 0; c < CONSUMERS; ++c) {
    std::set<Name> got;
    while (got.size() < NAMES) {
      auto p = consumers[c]->receive(5000ms);
      ASSERT_TRUE(p) << "consumer " << c << ": " << got.size() << " of " << NAMES << "\n" << fwd.log();
      ASSERT_EQ(p->kind, Kind::Data) << "consumer " << c;
      EXPECT_EQ(contentOf(p->data), p->data.getName().toUri());
      EXPECT_TRUE(got.insert(p->data.getName()).second) << "twice to consumer " << c << ": " << p->data.getName();
    }
  }
  stop = true;
  answering.join();
  // each name reached the producer (once, or again past the retransmission suppression), and
  // nothing it did not serve
  EXPECT_EQ(asked.size(), NAMES);
  for (auto& [n, times] : asked)
    EXPECT_LE(times, CONSUMERS) << n;
  EXPECT_EQ(pitLeft(*consumers[0]), 0u) << fwd.log();
  EXPECT_TRUE(fwd.running());
}

TEST_P(RunToCompletion, FaceGoesAwayWhileOtherThreadsForwardToIt)
{
  ForwarderProcess fwd(GetParam().args);
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  constexpr size_t CONSUMERS = 4;
  constexpr size_t ROUNDS = 8;
  std::vector<std::unique_ptr<RawClient>> consumers;
  for (size_t i = 0; i < CONSUMERS; ++i) {
    consumers.push_back(std::make_unique<RawClient>(fwd.socketPath()));
    ASSERT_TRUE(consumers.back()->connected());
  }
  // Each round a new producer takes the prefix, answers a little, and is gone (closed, with
  // Interests on their way to it and Data of it on their way out) while the consumers keep
  // asking from their own threads.
  for (size_t round = 0; round < ROUNDS; ++round) {
    auto producer = std::make_unique<RawClient>(fwd.socketPath());
    ASSERT_TRUE(producer->registerPrefix("/gone")) << "round " << round << "\n" << fwd.log();
    std::atomic<bool> sending{true};
    std::vector<std::thread> senders;
    for (size_t c = 0; c < CONSUMERS; ++c)
      senders.emplace_back([&, c] {
        for (int i = 0; sending && i < 5000; ++i)
          consumers[c]->send(makeInterest(Name("/gone/r" + std::to_string(round)).append("c" + std::to_string(c))
                                              .append(std::to_string(i)).append("x").append("y"),
                                          false, false, 300ms));
      });
    for (int answered = 0; answered < 50;) {
      auto p = producer->receive(3000ms);
      ASSERT_TRUE(p) << "round " << round << "\n" << fwd.log();
      if (p->kind != Kind::Interest)
        continue;
      producer->send(makeData(p->interest.getName(), "x"));
      ++answered;
    }
    producer.reset();
    sending = false;
    for (auto& t : senders)
      t.join();
  }
  // Whatever was on its way, every consumer now gets what one with no producer gets: the route
  // left with the face, so a new Interest is Nacked (after the Data and Nacks still queued).
  for (size_t c = 0; c < CONSUMERS; ++c) {
    ndn::Interest probe(Name("/gone/probe").append(std::to_string(c)), 1000ms);
    bool nacked = false;
    for (int attempt = 0; attempt < 20 && !nacked; ++attempt) {
      ASSERT_TRUE(consumers[c]->send(probe)) << fwd.log();
      for (;;) {
        auto p = consumers[c]->receive(2000ms);
        if (!p)
          break;
        if (p->kind == Kind::Nack && p->nack.getInterest().getName() == probe.getName()) {
          EXPECT_EQ(p->nack.getReason(), ndn::lp::NackReason::NO_ROUTE);
          nacked = true;
          break;
        }
      }
      probe.refreshNonce();
    }
    EXPECT_TRUE(nacked) << "consumer " << c << "\n" << fwd.log();
  }
  EXPECT_EQ(pitLeft(*consumers[0]), 0u) << fwd.log();
  EXPECT_TRUE(fwd.running());
}

// What a face sent just before it went away (a connection's last segments and its close
// announcement, sent as its process exits) is forwarded as a whole, whatever shard or thread
// handles each packet: Interests reach the producer, Data reaches the consumers.
TEST_P(RunToCompletion, LastPacketsOfAFaceThatClosesAreForwarded)
{
  ForwarderProcess fwd(GetParam().args);
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  constexpr size_t NAMES = 64;
  auto names = [](const std::string& tag) {
    std::vector<Name> v;
    for (size_t i = 0; i < NAMES; ++i)
      v.push_back(Name("/last/" + tag).append("c" + std::to_string(i)).append("s").append("t").append("u"));
    return v;
  };
  auto append = [](std::vector<uint8_t>& out, const ndn::Block& w) { out.insert(out.end(), w.wire(), w.wire() + w.size()); };
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RawClient producer(fwd.socketPath());
    ASSERT_TRUE(producer.registerPrefix("/last"));
    // a consumer writes its Interests in one go and is gone at once
    std::vector<Name> asked = names("i" + std::to_string(round));
    {
      RawClient consumer(fwd.socketPath());
      ASSERT_TRUE(consumer.connected());
      std::vector<uint8_t> all;
      for (const Name& n : asked) {
        ndn::Interest i = makeInterest(n, false, false, 4000ms);
        append(all, i.wireEncode());
      }
      ASSERT_TRUE(consumer.sendBytes(all));
    }
    std::set<Name> got;
    while (got.size() < NAMES) {
      auto p = producer.receive(5000ms);
      ASSERT_TRUE(p) << got.size() << " of " << NAMES << " Interests\n" << fwd.log();
      if (p->kind == Kind::Interest)
        got.insert(p->interest.getName());
    }
    EXPECT_EQ(got, std::set<Name>(asked.begin(), asked.end()));
    // a producer writes the Data of every pending Interest in one go and is gone at once
    RawClient consumer(fwd.socketPath());
    std::vector<Name> wanted = names("d" + std::to_string(round));
    for (const Name& n : wanted)
      ASSERT_TRUE(consumer.send(makeInterest(n, false, false, 4000ms)));
    for (size_t pending = 0; pending < NAMES;) {
      auto p = producer.receive(5000ms);
      ASSERT_TRUE(p) << pending << " of " << NAMES << " pending\n" << fwd.log();
      if (p->kind == Kind::Interest)
        ++pending;
    }
    std::vector<uint8_t> all;
    for (const Name& n : wanted)
      append(all, makeData(n, "last").wireEncode());
    ASSERT_TRUE(producer.sendBytes(all));
    producer.close();
    std::set<Name> data;
    while (data.size() < NAMES) {
      auto p = consumer.receive(5000ms);
      ASSERT_TRUE(p) << data.size() << " of " << NAMES << " Data\n" << fwd.log();
      ASSERT_EQ(p->kind, Kind::Data);
      EXPECT_TRUE(data.insert(p->data.getName()).second) << "twice: " << p->data.getName();
    }
  }
  EXPECT_TRUE(fwd.running());
}

// On one shard a face's packets leave in the order they came, also when some of its reads were
// handed to the forwarding thread (busy with other faces' reads) and the next ones found it free.
TEST(RunToCompletionOrder, OneFacesInterestsReachTheProducerInOrderUnderLoad)
{
  ForwarderProcess fwd({"--threads", "4", "--shards", "1"});
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  RawClient producer(fwd.socketPath()), noiseSink(fwd.socketPath());
  ASSERT_TRUE(producer.registerPrefix("/ordered"));
  ASSERT_TRUE(noiseSink.registerPrefix("/noise"));
  constexpr int SENT = 3000;
  constexpr size_t NOISY = 3;
  std::atomic<bool> stop{false};
  // other faces keep the forwarding thread busy meanwhile (their Interests go unanswered)
  std::vector<std::thread> noise;
  for (size_t n = 0; n < NOISY; ++n)
    noise.emplace_back([&, n] {
      RawClient c(fwd.socketPath());
      for (int i = 0; !stop; ++i)
        c.send(makeInterest(Name("/noise/" + std::to_string(n)).append(std::to_string(i)), false, false, 200ms));
    });
  std::thread draining([&] {
    while (!stop)
      noiseSink.receive(100ms);
  });
  RawClient consumer(fwd.socketPath());
  std::thread sending([&] {
    for (int i = 0; i < SENT; ++i) {
      consumer.send(makeInterest(Name("/ordered/" + std::to_string(i)), false, false, 4000ms));
      if (i % 50 == 0)
        std::this_thread::sleep_for(1ms);  // many reads of a few packets, not one big one
    }
  });
  int expected = 0;
  while (expected < SENT) {
    auto p = producer.receive(5000ms);
    ASSERT_TRUE(p) << expected << " of " << SENT << "\n" << fwd.log();
    if (p->kind != Kind::Interest)
      continue;
    ASSERT_EQ(p->interest.getName(), Name("/ordered/" + std::to_string(expected))) << fwd.log();
    ++expected;
  }
  stop = true;
  sending.join();
  for (auto& t : noise)
    t.join();
  draining.join();
  EXPECT_TRUE(fwd.running());
}

INSTANTIATE_TEST_SUITE_P(Layouts, RunToCompletion,
                         ::testing::Values(Layout{"one_shard", {"--threads", "4", "--shards", "1"}},
                                           Layout{"four_shards", {"--threads", "4", "--shards", "4"}}),
                         [](const ::testing::TestParamInfo<Layout>& i) { return std::string(i.param.label); });

} // namespace
