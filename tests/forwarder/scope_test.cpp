// Scope across hosts, through the real forwarder: its Unix faces are local, its UDP faces are
// not. The test's own UDP sockets play two remote hosts; routes toward them are given at start.
#include "tests/common/forwarder_process.hpp"
#include "tests/common/udp_peer.hpp"
#include "tests/forwarder/raw_client.hpp"

#include <gtest/gtest.h>

#include <memory>

using namespace fwdtest;
using ndn::Name;
using Kind = ndn::lp::NetPacket::Kind;

namespace {

uint16_t freeUdpPort()
{
  UdpPeer probe(0);
  return probe.port();
}

std::string udpUri(uint16_t port) { return "udp4://127.0.0.1:" + std::to_string(port); }

// What a remote peer got: the next datagram as a network packet.
std::optional<ndn::lp::NetPacket> receiveAt(UdpPeer& peer, std::chrono::milliseconds timeout)
{
  auto d = peer.receive(timeout);
  if (!d)
    return std::nullopt;
  ndn::Block b;
  ndn::lp::NetPacket pkt;
  if (!ndn::Block::fromBuffer(d->data(), d->size(), b) || !ndn::lp::decodeNetPacket(b, pkt, false))
    return ndn::lp::NetPacket();
  return pkt;
}

ndn::Interest withHopLimit(const Name& name, std::optional<uint8_t> hops)
{
  ndn::Interest i = makeInterest(name, false, false, 1000ms);
  i.setHopLimit(hops);
  return i;
}

// One forwarder with a UDP listener, two remote peers, a local producer and a local consumer.
// Routes: /up and /localhost/r to peer one, /localhop/y to peer two; the producer registers
// /app and /localhost/app.
class ScopeTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    uint16_t port = freeUdpPort();
    remote = std::make_unique<UdpPeer>(port);
    remote2 = std::make_unique<UdpPeer>(port);
    fwd = std::make_unique<ForwarderProcess>(std::vector<std::string>{
      "--listen", udpUri(port), "--route", "/up=" + udpUri(remote->port()), "--route",
      "/localhost/r=" + udpUri(remote->port()), "--route", "/localhop/y=" + udpUri(remote2->port())});
    ASSERT_TRUE(fwd->ok()) << fwd->log();
    producer = std::make_unique<RawClient>(fwd->socketPath());
    consumer = std::make_unique<RawClient>(fwd->socketPath());
    ASSERT_TRUE(producer->registerPrefix("/app")) << fwd->log();
    ASSERT_TRUE(producer->registerPrefix("/localhost/app")) << fwd->log();
    // the link works both ways before anything is refused on it
    remote->send(makeInterest("/app/hello").wireEncode().wireBuffer());
    auto seen = producer->receive();
    ASSERT_TRUE(seen) << fwd->log();
    ASSERT_EQ(seen->interest.getName(), Name("/app/hello"));
    ASSERT_TRUE(consumer->send(makeInterest("/up/hello")));
    auto out = receiveAt(*remote, 2000ms);
    ASSERT_TRUE(out) << fwd->log();
    ASSERT_EQ(out->interest.getName(), Name("/up/hello"));
  }

  std::unique_ptr<UdpPeer> remote, remote2;
  std::unique_ptr<ForwarderProcess> fwd;
  std::unique_ptr<RawClient> producer, consumer;
};

} // namespace

TEST_F(ScopeTest, LocalhostAndManagementFromAnotherHostAreDropped)
{
  remote->send(makeInterest("/localhost/app/x").wireEncode().wireBuffer());
  ndn::nfd::ControlParameters cp;
  cp.name = Name("/from/afar");
  ndn::KeyChain kc;
  ndn::Interest cmd;
  ASSERT_TRUE(ndn::nfd::makeCommandInterest("rib", "register", cp, kc, ndn::SigningInfo::sha256(), cmd));
  remote->send(cmd.wireEncode().wireBuffer());
  EXPECT_FALSE(producer->receive(500ms)) << "a /localhost Interest crossed from another host";
  EXPECT_FALSE(receiveAt(*remote, 300ms)) << "a management command from another host was answered";
  // the same command from a local application is taken
  EXPECT_TRUE(producer->registerPrefix("/from/here"));
}

TEST_F(ScopeTest, LocalhostNeverLeavesForAnotherHost)
{
  ASSERT_TRUE(consumer->send(makeInterest("/localhost/r/x")));
  // /localhost uses the multicast strategy (NFD's default choice), which drops an Interest whose
  // only next hop is not eligible without a Nack
  EXPECT_FALSE(receiveAt(*remote, 300ms)) << "/localhost left on a non-local face";
  EXPECT_FALSE(consumer->receive(100ms)) << "multicast answered an Interest with no eligible next hop";
}

TEST_F(ScopeTest, LocalhostDataFromAnotherHostIsDropped)
{
  ASSERT_TRUE(consumer->send(makeInterest("/localhost/app/d")));
  auto asked = producer->receive();
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->kind, Kind::Interest);
  remote->send(makeData("/localhost/app/d", "from afar").wireEncode().wireBuffer());
  EXPECT_FALSE(consumer->receive(400ms)) << "Data under /localhost was taken from another host";
  ASSERT_TRUE(producer->send(makeData("/localhost/app/d", "local")));
  auto p = consumer->receive();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->kind, Kind::Data);
  EXPECT_EQ(contentOf(p->data), "local");
}

TEST_F(ScopeTest, LocalhopGoesOneHopOnly)
{
  // from another host: its only next hop is another host, so it goes nowhere
  remote->send(makeInterest("/localhop/y/1").wireEncode().wireBuffer());
  auto back = receiveAt(*remote, 2000ms);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->kind, Kind::Nack);
  EXPECT_EQ(back->nack.getReason(), ndn::lp::NackReason::NO_ROUTE);
  EXPECT_FALSE(receiveAt(*remote2, 300ms));
  // from a local application it takes that one hop
  ASSERT_TRUE(consumer->send(makeInterest("/localhop/y/2")));
  auto out = receiveAt(*remote2, 2000ms);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->interest.getName(), Name("/localhop/y/2"));
}

TEST_F(ScopeTest, HopLimitIsDecrementedAndEnforced)
{
  struct Case {
    const char* what;
    bool fromRemote;
    std::optional<uint8_t> sent;
    bool arrives;
    std::optional<uint8_t> received;
  } cases[] = {
    {"none stays none", false, std::nullopt, true, std::nullopt},
    {"2 from here arrives as 1", false, 2, true, 1},
    {"1 from here is used up before another host", false, 1, false, std::nullopt},
    {"0 from here is dropped", false, 0, false, std::nullopt},
    {"1 from afar still reaches a local application", true, 1, true, 0},
    {"0 from afar is dropped", true, 0, false, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Name name(std::string(c.fromRemote ? "/app" : "/up") + "/hop" + std::to_string(n++));
    std::optional<ndn::Interest> got;
    if (c.fromRemote) {
      remote->send(withHopLimit(name, c.sent).wireEncode().wireBuffer());
      if (auto p = producer->receive(c.arrives ? 2000ms : 400ms))
        got = p->interest;
    } else {
      ASSERT_TRUE(consumer->send(withHopLimit(name, c.sent)));
      if (auto p = receiveAt(*remote, c.arrives ? 2000ms : 400ms))
        got = p->interest;
      // an Interest whose hops ran out is dropped without a Nack
      EXPECT_FALSE(consumer->receive(100ms));
    }
    ASSERT_EQ(got.has_value(), c.arrives);
    if (got) {
      EXPECT_EQ(got->getName(), name);
      EXPECT_EQ(got->getHopLimit(), c.received);
    }
  }
}
