// The real ndn-forwarder against legal but unusual input and a shortage of descriptors: huge
// time values, names written with long-form TLV lengths, and more connections than it may open.
#include "tests/forwarder/forwarder_fixture.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <sstream>
#include <thread>

using namespace fwdtest;
using ndn::Name;
using Kind = ndn::lp::NetPacket::Kind;

namespace {

void putLongForm(ndn::Buffer& out, uint64_t n)  // the 3-octet form even where 1 octet would do
{
  out.push_back(0xFD);
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
}

// The packet with its Name element rewritten: every TLV-LENGTH of the Name and of its components
// in the 3-octet form. Legal, but not the minimal encoding.
std::vector<uint8_t> withLongFormName(const ndn::Block& packet)
{
  packet.parse();
  ndn::Buffer value;
  for (const ndn::Block& e : packet.elements()) {
    if (e.type() != ndn::tlv::Name) {
      value.insert(value.end(), e.wire(), e.wire() + e.size());
      continue;
    }
    e.parse();
    ndn::Buffer name;
    for (const ndn::Block& c : e.elements()) {
      ndn::tlv::writeVarNumber(name, c.type());
      putLongForm(name, c.value_size());
      name.insert(name.end(), c.value(), c.value_end());
    }
    value.push_back(ndn::tlv::Name);
    putLongForm(value, name.size());
    value.insert(value.end(), name.begin(), name.end());
  }
  return ndn::Block(packet.type(), std::move(value)).wireBuffer();
}

using RobustnessTest = ForwarderTest;

size_t countLines(const std::string& text, const std::string& needle)
{
  std::istringstream in(text);
  size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos)
      ++n;
  return n;
}

} // namespace

// --- time values ---------------------------------------------------------------------------

TEST_F(RobustnessTest, HugeTimeValuesSaturate)
{
  const auto huge = std::chrono::milliseconds(int64_t(1) << 62);
  auto writer = client();
  auto reader = client();
  ASSERT_TRUE(writer->send(makeData("/t/forever", "x", huge)));
  ASSERT_TRUE(writer->registerPrefix("/unrelated")) << fwd.log();
  ASSERT_TRUE(reader->send(makeInterest("/t/forever", false, true, huge)));
  auto p = reader->receive();
  ASSERT_TRUE(p) << fwd.log();
  EXPECT_EQ(p->kind, Kind::Data) << "Data fresh for 2^62 ms answers MustBeFresh";

  // a route that lasts 2^64-1 ms, and an Interest that waits 2^62 ms on it
  ndn::nfd::ControlParameters cp;
  cp.name = Name("/t/route");
  cp.expirationPeriod = std::numeric_limits<uint64_t>::max();
  auto r = writer->command("register", cp);
  ASSERT_TRUE(r) << fwd.log();
  EXPECT_EQ(r->statusCode, 200u);
  ASSERT_TRUE(reader->send(makeInterest("/t/route/a", false, false, huge)));
  auto got = writer->receive();
  ASSERT_TRUE(got) << fwd.log();
  ASSERT_EQ(got->kind, Kind::Interest);
  EXPECT_EQ(got->interest.getName(), Name("/t/route/a"));
  ASSERT_TRUE(writer->send(makeData("/t/route/a", "y")));
  p = reader->receive();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, Kind::Data);
  EXPECT_TRUE(fwd.running());
}

// --- long-form names -----------------------------------------------------------------------

TEST_F(RobustnessTest, LongFormNamesMatchRoutesPendingInterestsAndTheStore)
{
  auto producer = client();
  auto consumer = client();
  ASSERT_TRUE(producer->registerPrefix("/lf"));

  // route and pending Interest: a long-form Interest reaches the producer, whose plain Data
  // comes back to the consumer
  ASSERT_TRUE(consumer->sendBytes(withLongFormName(makeInterest("/lf/abcde").wireEncode())));
  auto got = producer->receive();
  ASSERT_TRUE(got) << fwd.log();
  ASSERT_EQ(got->kind, Kind::Interest);
  EXPECT_EQ(got->interest.getName(), Name("/lf/abcde"));
  ASSERT_TRUE(producer->send(makeData("/lf/abcde", "plain")));
  auto p = consumer->receive();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->kind, Kind::Data);
  EXPECT_EQ(contentOf(p->data), "plain");

  // the other way round: a long-form Data answers a plain Interest
  ASSERT_TRUE(consumer->send(makeInterest("/lf/other")));
  got = producer->receive();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->kind, Kind::Interest);
  ASSERT_TRUE(producer->sendBytes(withLongFormName(makeData("/lf/other", "long").wireEncode())));
  p = consumer->receive();
  ASSERT_TRUE(p) << "long-form Data did not satisfy the pending Interest";
  ASSERT_EQ(p->kind, Kind::Data);
  EXPECT_EQ(contentOf(p->data), "long");

  // the store: a long-form Interest finds cached plain Data, exact and by prefix
  ASSERT_TRUE(producer->send(makeData("/cached/abcde", "stored")));
  ASSERT_TRUE(producer->registerPrefix("/unrelated"));
  ASSERT_TRUE(consumer->sendBytes(withLongFormName(makeInterest("/cached/abcde").wireEncode())));
  p = consumer->receive();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->kind, Kind::Data);
  EXPECT_EQ(contentOf(p->data), "stored");
  ASSERT_TRUE(consumer->sendBytes(withLongFormName(makeInterest("/cached", true).wireEncode())));
  p = consumer->receive();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->kind, Kind::Data);
  EXPECT_EQ(p->data.getName(), Name("/cached/abcde"));
}

// --- descriptor limit ----------------------------------------------------------------------

// Starts a forwarder whose descriptor limit is `limit` (the test process keeps its own).
std::unique_ptr<ForwarderProcess> forwarderWithFdLimit(rlim_t limit)
{
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = limit;
  ::setrlimit(RLIMIT_NOFILE, &low);
  auto fwd = std::make_unique<ForwarderProcess>();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  return fwd;
}

TEST(DescriptorLimit, ForwarderStaysQuietAndKeepsServing)
{
  auto fwd = forwarderWithFdLimit(40);
  ASSERT_TRUE(fwd->ok()) << fwd->log();
  RawClient producer(fwd->socketPath());
  ASSERT_TRUE(producer.registerPrefix("/lim")) << fwd->log();

  // more connections than the forwarder may open: the rest wait in the listen backlog
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 60; ++i) {
    flood.push_back(std::make_unique<RawClient>(fwd->socketPath()));
    ASSERT_TRUE(flood.back()->connected());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::string log = fwd->log();
  ASSERT_GE(countLines(log, "Too many open files"), 1u) << "the limit was not reached:\n" << log;
  // one line for the whole shortage, not one per wake-up
  EXPECT_LE(countLines(log, "accept"), 2u) << log;
  EXPECT_EQ(countLines(log, "suppressed"), 0u) << log;

  // the faces it has are served meanwhile
  ASSERT_TRUE(producer.registerPrefix("/lim2")) << fwd->log();

  // descriptors come free: the connections that waited are taken and served
  for (int i = 0; i < 40; ++i)
    flood[static_cast<size_t>(i)].reset();
  RawClient& late = *flood.back();
  ASSERT_TRUE(late.send(makeInterest("/lim/after", false, false, 4000ms)));
  auto got = producer.receive(8000ms);
  ASSERT_TRUE(got) << fwd->log();
  ASSERT_EQ(got->kind, Kind::Interest);
  EXPECT_EQ(got->interest.getName(), Name("/lim/after"));
  EXPECT_GE(countLines(fwd->log(), "accepting again"), 1u) << fwd->log();
  EXPECT_TRUE(fwd->running());
}

// A forwarder started while this thread may run on the first `n` of the CPUs it has (the child
// inherits the mask), as in a container or under taskset.
std::unique_ptr<ForwarderProcess> forwarderOnCpus(const cpu_set_t& allowed, int n)
{
  cpu_set_t saved, few;
  ::sched_getaffinity(0, sizeof saved, &saved);
  CPU_ZERO(&few);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &few);
      ++taken;
    }
  ::sched_setaffinity(0, sizeof few, &few);
  auto fwd = std::make_unique<ForwarderProcess>();
  ::sched_setaffinity(0, sizeof saved, &saved);
  return fwd;
}

TEST(DefaultThreads, FollowTheCoresTheProcessMayRunOn)
{
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const int have = CPU_COUNT(&allowed);
  // (CPUs it may use, threads it starts: half the cores, 2 to 4, one on a single core)
  const std::pair<int, int> cases[] = {{1, 1}, {2, 2}, {6, 3}, {8, 4}};
  for (const auto& c : cases) {
    if (c.first > have)
      continue;
    SCOPED_TRACE(std::to_string(c.first) + " CPUs");
    auto fwd = forwarderOnCpus(allowed, c.first);
    ASSERT_TRUE(fwd->ok()) << fwd->log();
    // the start-up line follows the socket's first accept by a moment
    std::string line;
    for (int i = 0; i < 100 && line.empty(); ++i) {
      std::istringstream in(fwd->log());
      for (std::string l; std::getline(in, l);)
        if (l.find("ndn-forwarder listening on") != std::string::npos)
          line = l;
      if (line.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(line.find("threads " + std::to_string(c.second) + ","), std::string::npos) << fwd->log();
  }
}
