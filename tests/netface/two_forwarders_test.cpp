// Two real forwarders linked by network faces on loopback: round trips over TCP and UDP (v4 and
// v6), an 8 KB Data that crosses UDP in NDNLPv2 fragments, a forwarding loop that ends, a
// permanent TCP face that reconnects, and a UDP listener that shrugs off hostile datagrams.
#include "ndn/lp/reassembler.hpp"
#include "tests/common/forwarder_process.hpp"
#include "tests/common/udp_peer.hpp"
#include "tests/forwarder/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>

using namespace fwdtest;
using ndn::Name;
using Kind = ndn::lp::NetPacket::Kind;
using Clock = std::chrono::steady_clock;

namespace {

// A port that was free a moment ago (the forwarder binds it right after).
uint16_t freePort(int type, bool v6)
{
  // The probe uses the same socket type as the later listener, because TCP and UDP ports are
  // separate: a port free for one may be taken for the other.
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  // The storage is large enough for either address family, and zeroed, so the port is 0 and the
  // kernel picks one.
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(*a);
  }
  ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  ::close(fd);
  return ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// The last character of the scheme decides the family, so the scheme must not be empty. IPv6
// addresses need brackets, or the colon before the port could not be told from those in the
// address.
std::string uriOf(const std::string& scheme, uint16_t port)
{
  bool v6 = scheme.back() == '6';
  return scheme + "://" + (v6 ? "[::1]" : "127.0.0.1") + ":" + std::to_string(port);
}

// The period of 251 does not line up with powers of two or with the fragment size, so pieces that
// are swapped or shifted show up in a comparison. Byte 1452, for example, is 197 and not 0.
std::string patterned(size_t n)
{
  std::string s(n, '\0');
  for (size_t k = 0; k < n; ++k)
    s[k] = static_cast<char>(k % 251);
  return s;
}

// The generator is seeded once and then carries on, so each call draws the next number. A repeated
// Nonce for the same name would look like a loop to the forwarders.
uint32_t freshNonce()
{
  static std::mt19937 rng(std::random_device{}());
  return static_cast<uint32_t>(rng());
}

// Expresses the Interest (new Nonce each time) until Data comes back; the producer answers
// every Interest it sees with `answer`. Faces may still be connecting at first.
std::optional<ndn::Data> fetchThrough(RawClient& consumer, RawClient& producer, const Name& name,
                                      const ndn::Data& answer, std::chrono::seconds patience = std::chrono::seconds(10))
{
  // The deadline is checked between rounds, so a round that has begun is finished and the call can
  // take somewhat longer than patience.
  auto deadline = Clock::now() + patience;
  while (Clock::now() < deadline) {
    ndn::Interest i = makeInterest(name, false, false, 1000ms);
    i.setNonce(freshNonce());
    // A failed send means the consumer's own connection is of no use, so trying again would not
    // help.
    if (!consumer.send(i))
      return std::nullopt;
    // This wait also spaces out the rounds: while the link is down and Nacks come back at once,
    // the loop still pauses here for up to 300 ms.
    if (auto got = producer.receive(300ms)) {
      // Packets of another kind or name are skipped without an answer.
      if (got->kind == Kind::Interest && got->interest.getName() == name) {
        EXPECT_EQ(got->interest.getNonce(), i.getNonce()) << "the Nonce travels unchanged";
        producer.send(answer);
      }
    }
    // The consumer is read even if the producer saw nothing, because that is where a Nack for this
    // round turns up.
    auto end = Clock::now() + 1200ms;
    while (Clock::now() < end) {
      auto p = consumer.receive(200ms);
      if (p && p->kind == Kind::Data && p->data.getName() == name)
        return p->data;
      if (p && p->kind == Kind::Nack)
        break;  // no route yet: the face is still connecting
    }
  }
  return std::nullopt;
}

struct Pair {
  std::unique_ptr<ForwarderProcess> a, b;
};

} // namespace

// --- round trips --------------------------------------------------------------------------

class RoundTrip : public ::testing::TestWithParam<const char*> {};

TEST_P(RoundTrip, InterestAndDataCrossTheLink)
{
  // Family and transport are both read from the scheme's text: "udp6" ends in 6 and does not begin
  // with tcp, which gives an IPv6 datagram port.
  std::string scheme = GetParam();
  bool v6 = scheme.back() == '6';
  bool tcp = scheme.rfind("tcp", 0) == 0;
  uint16_t port = freePort(tcp ? SOCK_STREAM : SOCK_DGRAM, v6);
  ForwarderProcess a({"--listen", uriOf(scheme, port)});
  ASSERT_TRUE(a.ok()) << a.log();
  ForwarderProcess b({"--route", "/net=" + uriOf(scheme, port)});
  ASSERT_TRUE(b.ok()) << b.log();

  // The producer is attached to A and the consumer to B, so the Data can reach the consumer only
  // over the link between them.
  RawClient producer(a.socketPath()), consumer(b.socketPath());
  ASSERT_TRUE(producer.registerPrefix("/net"));
  ndn::Data answer = makeData("/net/hello", "across the link");
  auto got = fetchThrough(consumer, producer, "/net/hello", answer);
  ASSERT_TRUE(got) << "A:\n" << a.log() << "\nB:\n" << b.log();
  // Comparing the encoded bytes shows that neither forwarder altered the Data on the way.
  EXPECT_EQ(got->wireEncode().wireBuffer(), answer.wireEncode().wireBuffer());
  EXPECT_NE(a.log().find("listening on " + uriOf(scheme, port)), std::string::npos) << a.log();
}

// The scheme itself becomes the test's name, which works because it has letters and digits only.
INSTANTIATE_TEST_SUITE_P(Schemes, RoundTrip, ::testing::Values("tcp4", "udp4", "tcp6", "udp6"),
                         [](const auto& info) { return std::string(info.param); });

// --- fragmentation ------------------------------------------------------------------------

TEST(UdpFragments, EightKilobyteDataCrossesAnMtuOf1452)
{
  uint16_t port = freePort(SOCK_DGRAM, false);
  // Both ends get the same MTU. At this size the Data cannot cross in one datagram, so A has to
  // split it and B has to put it together.
  ForwarderProcess a({"--listen", uriOf("udp4", port), "--udp-mtu", "1452"});
  ASSERT_TRUE(a.ok()) << a.log();
  ForwarderProcess b({"--route", "/big=" + uriOf("udp4", port), "--udp-mtu", "1452"});
  ASSERT_TRUE(b.ok()) << b.log();
  RawClient producer(a.socketPath()), consumer(b.socketPath());
  ASSERT_TRUE(producer.registerPrefix("/big"));
  ndn::Data answer = makeData("/big/eight", patterned(8000));
  ASSERT_GT(answer.wireEncode().size(), 8000u);
  auto got = fetchThrough(consumer, producer, "/big/eight", answer);
  ASSERT_TRUE(got) << "A:\n" << a.log() << "\nB:\n" << b.log();
  EXPECT_EQ(got->wireEncode().wireBuffer(), answer.wireEncode().wireBuffer());
}


// A plain UDP socket takes the place of the second forwarder, so the test sees the datagrams
// themselves and not just the packet that comes out at the end.
TEST(UdpFragments, DatagramsOnTheWireStayWithinTheMtuAndReassemble)
{
  uint16_t port = freePort(SOCK_DGRAM, false);
  ForwarderProcess a({"--listen", uriOf("udp4", port), "--udp-mtu", "1452"});
  ASSERT_TRUE(a.ok()) << a.log();
  RawClient producer(a.socketPath());
  ASSERT_TRUE(producer.registerPrefix("/wire"));
  UdpPeer peer(port);

  // hostile datagrams first: none of them may harm the listener or the face it makes
  ndn::Buffer junk{0x05, 0x10, 0x07};  // truncated Interest
  peer.send(junk);
  peer.send(ndn::Buffer(3000, 0xFF));
  // Both names lie under /wire, which the producer has registered, so either Interest would reach
  // it if the datagram were accepted.
  ndn::Buffer twoInOne = makeInterest("/wire/a").wireEncode().wireBuffer();
  ndn::Buffer second = makeInterest("/wire/b").wireEncode().wireBuffer();
  twoInOne.insert(twoInOne.end(), second.begin(), second.end());
  peer.send(twoInOne);  // two packets in one datagram: dropped
  ndn::lp::Packet lone;
  lone.sequence = 77;
  lone.fragIndex = 1;
  lone.fragCount = 3;  // fragments that never complete
  lone.fragment = makeInterest("/wire/never").wireEncode();
  for (int k = 0; k < 200; ++k) {
    // The step of 3 equals the fragment count, so the sequence ranges do not overlap: the first
    // packet spans 76 to 78, the next 79 to 81. That makes 200 separate partial packets, each with
    // one piece.
    lone.sequence = 77 + 3 * k;
    peer.send(lone.wireEncode().wireBuffer());
  }
  EXPECT_FALSE(producer.receive(300ms)) << "nothing of that reaches the producer";

  // A proper Interest from the same socket must now get through, which shows that the listener
  // still works after the datagrams above.
  ndn::Interest i = makeInterest("/wire/data", false, false, 2000ms);
  peer.send(i.wireEncode().wireBuffer());
  auto seen = producer.receive(2000ms);
  ASSERT_TRUE(seen) << a.log();
  ASSERT_EQ(seen->kind, Kind::Interest);
  EXPECT_EQ(seen->interest.getName(), Name("/wire/data"));
  ndn::Data answer = makeData("/wire/data", patterned(8000));
  ASSERT_TRUE(producer.send(answer));

  ndn::lp::Reassembler reassembler(ndn::lp::Reassembler::Limits{});
  ndn::Buffer whole;
  size_t datagrams = 0;
  // whole stays empty until the reassembler completes the packet, which ends the loop. If a
  // datagram is lost, the receive times out and the assertion ends the test instead of waiting for
  // ever.
  while (whole.empty()) {
    auto d = peer.receive(2000ms);
    ASSERT_TRUE(d) << "after " << datagrams << " datagrams\n" << a.log();
    ++datagrams;
    EXPECT_LE(d->size(), 1452u);
    ndn::Block b;
    ASSERT_TRUE(ndn::Block::fromBuffer(d->data(), d->size(), b));
    // Each piece must carry a link header, since a bare Data of this size would not fit in the
    // MTU.
    ASSERT_EQ(b.type(), ndn::lp::tlv::LpPacket);
    std::string why;
    auto r = reassembler.receive(b, Clock::now(), whole, why);
    ASSERT_NE(r, ndn::lp::Reassembler::Result::Dropped) << why;
  }
  // The Data is a little over 8000 bytes: five datagrams hold at most 7260, six up to 8712.
  EXPECT_EQ(datagrams, 6u);
  EXPECT_EQ(whole, answer.wireEncode().wireBuffer());
}

// --- loops --------------------------------------------------------------------------------

TEST(ForwardingLoop, EndsWithADuplicateNack)
{
  // Both ports are chosen before either forwarder starts, because each one's route names the port
  // of the other. A starts while B is not there yet, so its face cannot connect at once.
  uint16_t pa = freePort(SOCK_STREAM, false), pb = freePort(SOCK_STREAM, false);
  ForwarderProcess a({"--listen", uriOf("tcp4", pa), "--route", "/loop=" + uriOf("tcp4", pb)});
  ASSERT_TRUE(a.ok()) << a.log();
  ForwarderProcess b({"--listen", uriOf("tcp4", pb), "--route", "/loop=" + uriOf("tcp4", pa)});
  ASSERT_TRUE(b.ok()) << b.log();
  RawClient consumer(a.socketPath());
  // the faces connect within a few attempts; then the Interest goes A -> B -> A and stops
  std::optional<ndn::lp::NetPacket> nack;
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    ndn::Interest i = makeInterest("/loop/x", false, false, 1000ms);
    // With the Nonce of an earlier attempt, A could report a duplicate without the Interest having
    // gone round the loop.
    i.setNonce(freshNonce());
    ASSERT_TRUE(consumer.send(i));
    auto p = consumer.receive(1500ms);
    // Timeouts and Nacks with other reasons are expected while the faces connect, so they lead to
    // another attempt and not to a failure.
    if (p && p->kind == Kind::Nack && p->nack.getReason() == ndn::lp::NackReason::DUPLICATE) {
      nack = p;
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(nack) << "A:\n" << a.log() << "\nB:\n" << b.log();
  EXPECT_EQ(nack->interest.getName(), Name("/loop/x"));
  // nothing keeps circulating: both forwarders are idle and alive afterwards
  std::this_thread::sleep_for(300ms);
  // A second answer here would mean that a copy of the Interest was still travelling.
  EXPECT_FALSE(consumer.receive(500ms));
  EXPECT_TRUE(a.running());
  EXPECT_TRUE(b.running());
}

// --- reconnection -------------------------------------------------------------------------

TEST(PermanentTcpFace, ReconnectsWhenTheRemoteComesBack)
{
  uint16_t port = freePort(SOCK_STREAM, false);
  // A is held by pointer so that it can be ended in the middle of the test. The vector type is
  // spelled out because make_unique cannot deduce it from a braced list.
  auto a = std::make_unique<ForwarderProcess>(std::vector<std::string>{"--listen", uriOf("tcp4", port)});
  ASSERT_TRUE(a->ok()) << a->log();
  ForwarderProcess b({"--route", "/r=" + uriOf("tcp4", port)});
  ASSERT_TRUE(b.ok()) << b.log();
  RawClient consumer(b.socketPath());
  {
    // The inner scope closes this producer before its forwarder goes away. The fetch proves that
    // the link worked before it is cut.
    RawClient producer(a->socketPath());
    ASSERT_TRUE(producer.registerPrefix("/r"));
    ASSERT_TRUE(fetchThrough(consumer, producer, "/r/one", makeData("/r/one", "1"))) << b.log();
  }
  // The old process must be gone before the new one starts, as both use the same port. Assigning
  // the new one directly would start it while the old one still held the port.
  a.reset();  // the remote forwarder goes away
  a = std::make_unique<ForwarderProcess>(std::vector<std::string>{"--listen", uriOf("tcp4", port)});
  ASSERT_TRUE(a->ok()) << a->log();
  // The new process knows nothing of the earlier registration, so the prefix is registered again.
  // B is left alone, and its route must still be in place.
  RawClient producer(a->socketPath());
  ASSERT_TRUE(producer.registerPrefix("/r"));
  // same face, same route: attempts at 0, 1 and 3 s find it back
  auto got = fetchThrough(consumer, producer, "/r/two", makeData("/r/two", "2"), std::chrono::seconds(15));
  ASSERT_TRUE(got) << b.log();
  // The log must show that B noticed the loss, otherwise the second fetch would prove nothing
  // about reconnecting.
  EXPECT_NE(b.log().find("connection lost"), std::string::npos) << b.log();
  EXPECT_EQ(b.log().find("route(s) removed"), std::string::npos) << "the route stayed:\n" << b.log();
}
