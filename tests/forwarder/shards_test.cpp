// A forwarder of several shards against what only sharding can get wrong: CanBePrefix Interests
// shorter than the shard key whose Data lives in another shard (pending and stored), one Data
// that satisfies entries of two shards, the same name from faces on different I/O threads,
// closing a face with entries in every shard, and datasets summed over the shards. Names are
// picked with the forwarder's own shard function so that each case crosses shards for sure.
#include "forwarder/fw/shard-key.hpp"
#include "tests/common/forwarder_process.hpp"
#include "tests/forwarder/mgmt_client.hpp"
#include "tests/forwarder/raw_client.hpp"

#include "ndn/mgmt/cs-info.hpp"
#include "ndn/mgmt/dataset-records.hpp"
#include "ndn/mgmt/forwarder-status.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

using namespace fwdtest;
using ndn::Name;
using Kind = ndn::lp::NetPacket::Kind;

namespace {

constexpr size_t SHARDS = 4;

std::vector<std::string> shardArgs()
{
  // two face I/O threads, so that faces opened one after the other are on different ones
  return {"--shards", std::to_string(SHARDS), "--threads", "3"};
}

size_t shardOf(const Name& name, bool canBePrefix = false)
{
  return fwd::shardOf(name, fwd::makeKey(name), canBePrefix, SHARDS).shard;
}

// A name under `prefix` with enough components to be placed by its own shard key, in a shard
// other than `avoid`.
Name nameInOtherShard(const Name& prefix, size_t avoid, const std::string& tag)
{
  for (int i = 0;; ++i) {
    Name n = prefix;
    n.append(tag + std::to_string(i));
    while (n.size() < fwd::SHARD_KEY_COMPONENTS)
      n.append("k");
    n.append("seg");
    if (shardOf(n) != avoid)
      return n;
  }
}

// Names under `prefix` that fall in every shard, `perShard` of each.
std::vector<Name> namesInEveryShard(const Name& prefix, size_t perShard)
{
  std::map<size_t, size_t> have;
  std::vector<Name> out;
  for (int i = 0; out.size() < SHARDS * perShard; ++i) {
    Name n = prefix;
    n.append("c" + std::to_string(i)).append("1").append("2").append("3").append("4").append("5");
    size_t s = shardOf(n);
    if (have[s] < perShard) {
      ++have[s];
      out.push_back(n);
    }
  }
  return out;
}

std::optional<ndn::nfd::ForwarderStatus> status(RawClient& c)
{
  // a repeated request within a second gets the same version: ask a second apart
  std::this_thread::sleep_for(1100ms);
  auto ds = fetchDataset(c, Name("/localhost/nfd/status/general"));
  if (!ds)
    return std::nullopt;
  ndn::nfd::ForwarderStatus s;
  if (!ndn::nfd::ForwarderStatus::decode(ds->payload.data(), ds->payload.size(), s))
    return std::nullopt;
  return s;
}

std::optional<ndn::nfd::CsInfo> csInfo(RawClient& c)
{
  std::this_thread::sleep_for(1100ms);
  auto ds = fetchDataset(c, Name("/localhost/nfd/cs/info"));
  std::vector<ndn::nfd::CsInfo> records;
  if (!ds || !ndn::nfd::decodeRecords(ds->payload, records) || records.size() != 1)
    return std::nullopt;
  return records[0];
}

// Receives packets until the first Interest; nullopt when none comes.
std::optional<ndn::Interest> nextInterest(RawClient& c, std::chrono::milliseconds t = 3000ms)
{
  auto p = c.receive(t);
  if (!p || p->kind != Kind::Interest)
    return std::nullopt;
  return p->interest;
}

} // namespace

TEST(Shards, ShortCanBePrefixInterestIsSatisfiedByDataOfAnotherShard)
{
  ForwarderProcess fwd(shardArgs());
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  RawClient producer(fwd.socketPath()), consumer(fwd.socketPath());
  ASSERT_TRUE(producer.registerPrefix("/p"));
  struct Case {
    const char* prefix;  // fewer components than the shard key
    bool mustBeFresh;
  };
  const Case cases[] = {{"/p/one", false}, {"/p/two", true}, {"/p/a/b/c", false}, {"/p/a/b/c/d", true}};
  for (const Case& c : cases) {
    Name prefix(c.prefix);
    ASSERT_LT(prefix.size(), fwd::SHARD_KEY_COMPONENTS);
    Name dataName = nameInOtherShard(prefix, shardOf(prefix, true), "d");
    ASSERT_TRUE(consumer.send(makeInterest(prefix, true, c.mustBeFresh, 4000ms)));
    auto asked = nextInterest(producer);
    ASSERT_TRUE(asked) << c.prefix << "\n" << fwd.log();
    EXPECT_EQ(asked->getName(), prefix);
    ASSERT_TRUE(producer.send(makeData(dataName, c.prefix, 10000ms)));
    auto got = consumer.receive();
    ASSERT_TRUE(got) << c.prefix << "\n" << fwd.log();
    ASSERT_EQ(got->kind, Kind::Data) << c.prefix;
    EXPECT_EQ(got->data.getName(), dataName);
    EXPECT_EQ(contentOf(got->data), c.prefix);
  }
  // every entry ended when its Data came, and each Data was stored once
  auto s = status(consumer);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->nPitEntries, 0u);
  EXPECT_EQ(s->nSatisfiedInterests, std::size(cases));
  EXPECT_EQ(s->nCsEntries, std::size(cases));
}

TEST(Shards, ShortCanBePrefixInterestIsAnsweredFromTheStoreWhateverShardPutTheData)
{
  ForwarderProcess fwd(shardArgs());
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  RawClient writer(fwd.socketPath()), reader(fwd.socketPath());
  // /s/b.. and /s/a.. go to different shards; the canonical first under /s is /s/a..
  Name a = nameInOtherShard(Name("/s/a"), shardOf(Name("/s"), true), "x");
  Name b = nameInOtherShard(Name("/s/b"), shardOf(a), "x");
  ASSERT_NE(shardOf(a), shardOf(b));
  // /t/a.. without freshness, /t/b.. fresh for a while, in different shards
  Name stale = nameInOtherShard(Name("/t/a"), shardOf(Name("/t"), true), "y");
  Name fresh = nameInOtherShard(Name("/t/b"), shardOf(stale), "y");
  for (const Name& n : {b, a, fresh})
    ASSERT_TRUE(writer.send(makeData(n, n.toUri(), n == fresh ? std::optional<std::chrono::milliseconds>(60000ms)
                                                              : std::nullopt)));
  ASSERT_TRUE(writer.send(makeData(stale, stale.toUri())));
  ASSERT_TRUE(writer.registerPrefix("/sync"));  // the puts are handled before the fetches
  struct Case {
    const char* prefix;
    bool mustBeFresh;
    Name expected;
  };
  const Case cases[] = {{"/s", false, a}, {"/s/b", false, b}, {"/t", false, stale}, {"/t", true, fresh}};
  for (const Case& c : cases) {
    ASSERT_TRUE(reader.send(makeInterest(Name(c.prefix), true, c.mustBeFresh)));
    auto got = reader.receive();
    ASSERT_TRUE(got) << c.prefix << "\n" << fwd.log();
    ASSERT_EQ(got->kind, Kind::Data) << c.prefix << (got->kind == Kind::Nack ? " got a Nack" : "");
    EXPECT_EQ(got->data.getName(), c.expected) << c.prefix << (c.mustBeFresh ? " mbf" : "");
  }
  auto cs = csInfo(reader);
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->nEntries, 4u);
  EXPECT_EQ(cs->nHits, std::size(cases));
  EXPECT_EQ(cs->nMisses, 0u);
}

TEST(Shards, OneDataForEntriesOfTwoShardsGoesOnceToAFace)
{
  ForwarderProcess fwd(shardArgs());
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  RawClient producer(fwd.socketPath()), consumer(fwd.socketPath());
  ASSERT_TRUE(producer.registerPrefix("/q"));
  Name exact = nameInOtherShard(Name("/q"), shardOf(Name("/q"), true), "e");
  ASSERT_TRUE(consumer.send(makeInterest(exact, false, false, 4000ms)));
  ASSERT_TRUE(consumer.send(makeInterest(Name("/q"), true, false, 4000ms)));
  std::set<Name> asked;
  for (int i = 0; i < 2; ++i) {
    auto in = nextInterest(producer);
    ASSERT_TRUE(in) << fwd.log();
    asked.insert(in->getName());
  }
  EXPECT_EQ(asked, (std::set<Name>{exact, Name("/q")}));
  ASSERT_TRUE(producer.send(makeData(exact, "once")));
  auto got = consumer.receive();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->kind, Kind::Data);
  EXPECT_EQ(got->data.getName(), exact);
  // no second copy: the next packet is the Nack of a name nobody serves
  EXPECT_TRUE(noReplyBeforeProbe(consumer, "/nobody/serves/this"));
  auto s = status(consumer);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->nPitEntries, 0u);
  EXPECT_EQ(s->nSatisfiedInterests, 2u);
}

TEST(Shards, SameNamesFromFacesOnDifferentIoThreadsMeetInOneEntry)
{
  ForwarderProcess fwd(shardArgs());
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  RawClient producer(fwd.socketPath()), first(fwd.socketPath()), second(fwd.socketPath());
  ASSERT_TRUE(producer.registerPrefix("/m"));
  std::vector<Name> names = namesInEveryShard(Name("/m"), 4);
  std::vector<ndn::Interest> sent;
  for (const Name& n : names) {
    ndn::Interest i = makeInterest(n, false, false, 4000ms);
    ASSERT_TRUE(first.send(i));
    sent.push_back(i);
  }
  // the producer has every name pending before the second face asks
  std::set<Name> asked;
  while (asked.size() < names.size()) {
    auto in = nextInterest(producer);
    ASSERT_TRUE(in) << asked.size() << " of " << names.size() << "\n" << fwd.log();
    asked.insert(in->getName());
  }
  // the same Interest (name and nonce) from another face is a loop; a new nonce joins the entry
  for (const ndn::Interest& i : sent) {
    ASSERT_TRUE(second.send(i));
    auto p = second.receive();
    ASSERT_TRUE(p) << i.getName();
    ASSERT_EQ(p->kind, Kind::Nack) << i.getName();
    EXPECT_EQ(p->nack.getReason(), ndn::lp::NackReason::DUPLICATE);
    ASSERT_TRUE(second.send(makeInterest(i.getName(), false, false, 4000ms)));
  }
  // a joining Interest may be forwarded again (past the retransmission suppression), but only
  // under a name already pending
  for (;;) {
    auto in = nextInterest(producer, 300ms);
    if (!in)
      break;
    EXPECT_TRUE(asked.count(in->getName())) << in->getName();
  }
  for (const Name& n : names)
    ASSERT_TRUE(producer.send(makeData(n, n.toUri())));
  for (RawClient* c : {&first, &second}) {
    std::set<Name> got;
    for (size_t i = 0; i < names.size(); ++i) {
      auto p = c->receive();
      ASSERT_TRUE(p) << got.size() << " of " << names.size();
      ASSERT_EQ(p->kind, Kind::Data);
      EXPECT_TRUE(got.insert(p->data.getName()).second) << "twice: " << p->data.getName();
    }
    EXPECT_EQ(got, asked);
  }
  auto s = status(first);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->nPitEntries, 0u);
  EXPECT_EQ(s->nSatisfiedInterests, names.size());
}

TEST(Shards, ClosingAFaceEndsItsEntriesInEveryShard)
{
  ForwarderProcess fwd(shardArgs());
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  RawClient producer(fwd.socketPath()), watcher(fwd.socketPath());
  ASSERT_TRUE(producer.registerPrefix("/z"));
  auto consumer = std::make_unique<RawClient>(fwd.socketPath());
  std::vector<Name> names = namesInEveryShard(Name("/z"), 3);
  std::vector<ndn::Interest> pending;
  for (const Name& n : names)
    pending.push_back(makeInterest(n, false, false, 20000ms));
  // short CanBePrefix ones too, made by different shards
  for (const char* p : {"/z/s1", "/z/s2", "/z/s3", "/z/s4", "/z/s5", "/z/s6"})
    pending.push_back(makeInterest(Name(p), true, false, 20000ms));
  for (const auto& i : pending)
    ASSERT_TRUE(consumer->send(i));
  for (size_t i = 0; i < pending.size(); ++i)
    ASSERT_TRUE(nextInterest(producer)) << i << " of " << pending.size() << "\n" << fwd.log();
  auto before = status(watcher);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->nPitEntries, pending.size());

  consumer.reset();
  // the close reaches the forwarder on its own time: ask until it shows (or give up)
  uint64_t left = before->nPitEntries;
  for (int i = 0; i < 10 && left > 0; ++i) {
    auto s = status(watcher);
    ASSERT_TRUE(s);
    left = s->nPitEntries;
  }
  EXPECT_EQ(left, 0u) << fwd.log();
  // the entries ended without Data: Data now is unsolicited, and nothing goes to the producer
  ASSERT_TRUE(producer.send(makeData(names.front(), "late")));
  EXPECT_TRUE(noReplyBeforeProbe(producer, "/nobody/serves/this"));
  EXPECT_TRUE(fwd.running());
}

TEST(Shards, DatasetsSumEveryShard)
{
  ForwarderProcess fwd(shardArgs());
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  RawClient producer(fwd.socketPath()), consumer(fwd.socketPath());
  ASSERT_TRUE(producer.registerPrefix("/d"));
  std::vector<Name> names = namesInEveryShard(Name("/d"), 5);
  for (const Name& n : names) {
    ASSERT_TRUE(consumer.send(makeInterest(n, false, false, 4000ms)));
    auto in = nextInterest(producer);
    ASSERT_TRUE(in) << n;
    ASSERT_TRUE(producer.send(makeData(in->getName(), "x")));
    auto got = consumer.receive();
    ASSERT_TRUE(got && got->kind == Kind::Data) << n;
  }
  // the same names again: every one from the store
  for (const Name& n : names) {
    ASSERT_TRUE(consumer.send(makeInterest(n)));
    auto got = consumer.receive();
    ASSERT_TRUE(got && got->kind == Kind::Data) << n;
  }
  auto s = status(consumer);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->nSatisfiedInterests, names.size());
  EXPECT_EQ(s->nUnsatisfiedInterests, 0u);
  EXPECT_EQ(s->nPitEntries, 0u);
  EXPECT_EQ(s->nCsEntries, names.size());
  EXPECT_GE(s->nInInterests, 2 * names.size());
  EXPECT_EQ(s->nInData, names.size());
  // and the reply to the producer's registration; the dataset's own segment is sent after
  EXPECT_EQ(s->nOutData, 2 * names.size() + 1);
  auto cs = csInfo(consumer);
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->nEntries, names.size());
  EXPECT_EQ(cs->nHits, names.size());
  EXPECT_EQ(cs->nMisses, names.size());
}
