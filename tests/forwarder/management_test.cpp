// NFD-compatible management of the real forwarder: every command and dataset nfdc uses,
// checked against replies captured from NFD 24.07 (byte for byte where the capture fixes the
// bytes, field by field where FaceIds, ports, times and counters differ), NFD's status codes for
// malformed and refused commands, and no reply where NFD gives none.
#include "tests/common/forwarder_process.hpp"
#include "tests/forwarder/mgmt_client.hpp"
#include "tests/ndn-packet/vectors.hpp"

#include "ndn/mgmt/channel-status.hpp"
#include "ndn/mgmt/cs-info.hpp"
#include "ndn/mgmt/dataset-records.hpp"
#include "ndn/mgmt/face-query-filter.hpp"
#include "ndn/mgmt/face-status.hpp"
#include "ndn/mgmt/fib-entry.hpp"
#include "ndn/mgmt/forwarder-status.hpp"
#include "ndn/mgmt/rib-entry.hpp"
#include "ndn/mgmt/strategy-choice.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <set>
#include <thread>

using namespace fwdtest;
using ndn::Name;
using testvec::fromHex;
using testvec::toHex;
namespace nfd = ndn::nfd;

namespace {

const testvec::Vector& vec(const std::string& id)
{
  static const std::vector<testvec::Vector> all = testvec::loadVectors();
  for (const auto& v : all)
    if (v.id == id)
      return v;
  static testvec::Vector none;
  ADD_FAILURE() << "no vector " << id;
  return none;
}

ndn::Data vectorData(const std::string& id)
{
  ndn::Buffer w = fromHex(vec(id).word("hex"));
  ndn::Data d;
  EXPECT_TRUE(ndn::Data::decode(w.data(), w.size(), d)) << id;
  return d;
}

ndn::Interest vectorInterest(const std::string& id, const char* key = "hex")
{
  ndn::Buffer w = fromHex(vec(id).word(key));
  ndn::Interest i;
  EXPECT_TRUE(ndn::Interest::decode(w.data(), w.size(), i)) << id;
  return i;
}

// The types of a TLV value's elements, in order.
std::vector<uint32_t> elementTypes(const uint8_t* p, size_t n)
{
  std::vector<ndn::Block> el;
  EXPECT_TRUE(nfd::fields::splitElements(p, n, el));
  std::vector<uint32_t> t;
  for (auto& b : el)
    t.push_back(b.type());
  return t;
}
std::vector<uint32_t> elementTypes(const ndn::Block& b) { return elementTypes(b.value(), b.value_size()); }

// Bytes of the MetaInfo element of a Data.
std::string metaInfoHex(const ndn::Data& d)
{
  const ndn::Block& w = d.wireEncode();
  std::vector<ndn::Block> el;
  EXPECT_TRUE(nfd::fields::splitElements(w.value(), w.value_size(), el));
  for (auto& b : el)
    if (b.type() == ndn::tlv::MetaInfo)
      return toHex(b);
  return "";
}

std::string bodyHex(const Reply& r) { return r.response.body ? toHex(*r.response.body) : ""; }

uint16_t freeTcpPort()
{
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class ManagementTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { fwd_ = new ForwarderProcess(); }
  static void TearDownTestSuite()
  {
    delete fwd_;
    fwd_ = nullptr;
  }
  void SetUp() override
  {
    ASSERT_TRUE(fwd_->ok()) << fwd_->log();
    c = std::make_unique<RawClient>(fwd_->socketPath());
    ASSERT_TRUE(c->connected());
  }
  std::vector<nfd::FaceStatus> faces()
  {
    std::vector<nfd::FaceStatus> out;
    auto ds = fetchDataset(*c, Name("/localhost/nfd/faces/list"));
    EXPECT_TRUE(ds && nfd::decodeRecords(ds->payload, out));
    return out;
  }
  // The FaceId of a client's face, from a faces/update without fields, which NFD answers for the
  // face it came from. (faces/list would do too, but within a second it answers from its store.)
  static uint64_t faceIdOf(RawClient& client)
  {
    auto r = ask(client, commandTo("faces", "update", nfd::ControlParameters(), false));
    EXPECT_TRUE(r && r->response.statusCode == 200 && r->body.faceId);
    return r && r->body.faceId ? *r->body.faceId : 0;
  }

  static ForwarderProcess* fwd_;
  std::unique_ptr<RawClient> c;
};
ForwarderProcess* ManagementTest::fwd_ = nullptr;

} // namespace

// Every dataset of "nfdc status report", asked with NFD's captured request: the reply has the
// request name + version + segment 0, NFD's MetaInfo bytes (FreshnessPeriod 1000, FinalBlockId
// seg 0), DigestSha256, and a payload of the records NFD sends, in NFD's field order.
TEST_F(ManagementTest, DatasetsOfStatusReportAsNfdPublishesThem)
{
  struct Case {
    const char* id;
    std::function<void(const ndn::Buffer& ours, const ndn::Buffer& nfds)> check;
  };
  const Case cases[] = {
      {"cap-ds-status-general",
       [](const ndn::Buffer& ours, const ndn::Buffer& nfds) {
         nfd::ForwarderStatus s;
         ASSERT_TRUE(nfd::ForwarderStatus::decode(ours.data(), ours.size(), s));
         EXPECT_EQ(elementTypes(ours.data(), ours.size()), elementTypes(nfds.data(), nfds.size()));
         EXPECT_GE(s.currentTimestamp, s.startTimestamp);
         EXPECT_GE(s.nFibEntries, 1u);
         EXPECT_GE(s.nInInterests, 1u);   // this very request
       }},
      {"cap-ds-faces-list",
       [](const ndn::Buffer& ours, const ndn::Buffer& nfds) {
         std::vector<nfd::FaceStatus> mine, theirs;
         ASSERT_TRUE(nfd::decodeRecords(ours, mine));
         ASSERT_TRUE(nfd::decodeRecords(nfds, theirs));
         ASSERT_GE(mine.size(), 4u);
         // the content store and null faces carry only zero counters: same bytes as NFD's
         EXPECT_EQ(toHex(mine[1].wireEncode()), toHex(theirs[1].wireEncode()));
         EXPECT_EQ(toHex(mine[2].wireEncode()), toHex(theirs[2].wireEncode()));
         EXPECT_EQ(elementTypes(mine[0].wireEncode()), elementTypes(theirs[0].wireEncode()));
         EXPECT_EQ(mine[0].remoteUri, "internal://");
         EXPECT_EQ(mine[0].flags, theirs[0].flags);
         // a Unix face: the fields of NFD's Unix faces, "fd://N" and "unix://<socket path>"
         const nfd::FaceStatus& app = mine.back();
         EXPECT_EQ(elementTypes(app.wireEncode()), elementTypes(theirs[5].wireEncode()));
         EXPECT_EQ(app.remoteUri.rfind("fd://", 0), 0u);
         EXPECT_EQ(app.localUri.rfind("unix:///", 0), 0u);
         EXPECT_EQ(app.faceScope, theirs[5].faceScope);
         EXPECT_EQ(app.facePersistency, theirs[5].facePersistency);
         EXPECT_EQ(app.mtu, theirs[5].mtu);
         EXPECT_EQ(app.flags, theirs[5].flags);
         EXPECT_EQ(app.baseCongestionMarkingInterval, theirs[5].baseCongestionMarkingInterval);
         EXPECT_EQ(app.defaultCongestionThreshold, theirs[5].defaultCongestionThreshold);
         for (size_t i = 1; i < mine.size(); ++i)
           EXPECT_LT(mine[i - 1].faceId, mine[i].faceId) << "faces in FaceId order";
       }},
      {"cap-ds-faces-channels",
       [](const ndn::Buffer& ours, const ndn::Buffer&) {
         std::vector<nfd::ChannelStatus> ch;
         ASSERT_TRUE(nfd::decodeRecords(ours, ch));
         ASSERT_EQ(ch.size(), 1u);
         EXPECT_EQ(ch[0].localUri, "unix://" + fwd_->socketPath());
       }},
      {"cap-ds-fib-list",
       [](const ndn::Buffer& ours, const ndn::Buffer& nfds) {
         std::vector<nfd::FibEntry> mine, theirs;
         ASSERT_TRUE(nfd::decodeRecords(ours, mine));
         ASSERT_TRUE(nfd::decodeRecords(nfds, theirs));
         ndn::Buffer nfdMgmt, ourMgmt;
         for (auto& e : theirs)
           if (e.prefix == Name("/localhost/nfd"))
             e.encodeTo(nfdMgmt);
         for (auto& e : mine)
           if (e.prefix == Name("/localhost/nfd"))
             e.encodeTo(ourMgmt);
         EXPECT_EQ(toHex(ourMgmt), toHex(nfdMgmt)) << "the management entry /localhost/nfd -> face 1";
       }},
      {"cap-ds-rib-list",
       [](const ndn::Buffer& ours, const ndn::Buffer&) {
         std::vector<nfd::RibEntry> mine;
         EXPECT_TRUE(nfd::decodeRecords(ours, mine));
       }},
      {"cap-ds-cs-info",
       [](const ndn::Buffer& ours, const ndn::Buffer& nfds) {
         std::vector<nfd::CsInfo> mine, theirs;
         ASSERT_TRUE(nfd::decodeRecords(ours, mine));
         ASSERT_TRUE(nfd::decodeRecords(nfds, theirs));
         ASSERT_EQ(mine.size(), 1u);
         EXPECT_EQ(mine[0].capacity, theirs[0].capacity);
         EXPECT_EQ(mine[0].flags, theirs[0].flags);
         EXPECT_EQ(elementTypes(ours.data(), ours.size()), elementTypes(nfds.data(), nfds.size()));
       }},
      {"cap-ds-strategy-choice-list",
       [](const ndn::Buffer& ours, const ndn::Buffer& nfds) {
         // NFD's four default choices, record for record (the order is NFD's hash order)
         std::vector<nfd::StrategyChoice> mine, theirs;
         ASSERT_TRUE(nfd::decodeRecords(ours, mine));
         ASSERT_TRUE(nfd::decodeRecords(nfds, theirs));
         std::multiset<std::string> a, b;
         for (auto& s : mine) {
           ndn::Buffer x;
           s.encodeTo(x);
           a.insert(toHex(x));
         }
         for (auto& s : theirs) {
           ndn::Buffer x;
           s.encodeTo(x);
           b.insert(toHex(x));
         }
         EXPECT_EQ(a, b);
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.id);
    ndn::Interest request = vectorInterest(tc.id, "request-hex");
    ASSERT_TRUE(c->send(request));
    auto d = dataFor(*c, request);
    ASSERT_TRUE(d) << fwd_->log();
    ndn::Data nfds = vectorData(tc.id);
    const Name& n = d->getName();
    ASSERT_EQ(n.size(), request.getName().size() + 2);
    EXPECT_EQ(n.getPrefix(-2), request.getName());
    EXPECT_EQ(n.at(-2).type(), static_cast<uint32_t>(ndn::tlv::VersionNameComponent));
    EXPECT_EQ(n.at(-2).value_size(), nfds.getName().at(-2).value_size()) << "ms since the epoch, 8 bytes";
    EXPECT_EQ(toHex(n.at(-1).wireEncode()), "320100");
    EXPECT_EQ(metaInfoHex(*d), metaInfoHex(nfds));
    EXPECT_EQ(toHex(d->getSignatureInfo().wireEncode()), "16031b0100");
    EXPECT_TRUE(ndn::KeyChain::verifyDigestSha256(*d));
    const ndn::Block& mine = d->getContent();
    const ndn::Block& theirs = nfds.getContent();
    tc.check(ndn::Buffer(mine.value(), mine.value() + mine.value_size()),
             ndn::Buffer(theirs.value(), theirs.value() + theirs.value_size()));
  }
}

// Where NFD gives no reply at all: unknown module, verb or dataset; a dataset Interest without
// CanBePrefix; a version or segment that was never published; undecodable parameters.
TEST_F(ManagementTest, NoReplyWhereNfdGivesNone)
{
  nfd::ControlParameters p;
  p.name = Name("/x");
  const std::vector<std::pair<const char*, ndn::Interest>> cases = {
      {"unknown verb", commandTo("faces", "frobnicate", p)},
      {"unknown rib verb", commandTo("rib", "frobnicate", p)},
      {"unknown module", datasetInterest(Name("/localhost/nfd/nosuchmodule/list"))},
      {"unknown dataset", datasetInterest(Name("/localhost/nfd/faces/foo"))},
      {"no CanBePrefix", ndn::Interest(Name("/localhost/nfd/faces/list"), 1000ms)},
      {"unpublished segment",
       datasetInterest(Name("/localhost/nfd/faces/list").appendNumber(ndn::tlv::VersionNameComponent, 1)
                           .appendNumber(ndn::tlv::SegmentNameComponent, 3))},
      {"parameters not TLV", [] {
         Name n("/localhost/nfd/faces/create");
         n.append(ndn::name::Component(ndn::tlv::GenericNameComponent, {0xFF, 0x00}));
         return ndn::Interest(n, 1000ms);
       }()},
      {"bare command name", ndn::Interest(Name("/localhost/nfd/strategy-choice/set"), 1000ms)},
  };
  int k = 0;
  for (const auto& tc : cases) {
    ASSERT_TRUE(c->send(tc.second));
    EXPECT_TRUE(noReplyBeforeProbe(*c, "/probe/" + std::to_string(++k))) << tc.first << " got a reply";
  }
}

// faces/query with a filter that does not decode (or none): NFD's 400 "Malformed filter" Data,
// byte for byte.
TEST_F(ManagementTest, MalformedFaceQueryFilterByteForByte)
{
  ndn::Data nfds = vectorData("cap-faces-query-malformed-reply");
  ndn::Interest i = datasetInterest(nfds.getName());
  ASSERT_TRUE(c->send(i));
  auto d = dataFor(*c, i);
  ASSERT_TRUE(d);
  EXPECT_EQ(toHex(d->wireEncode()), vec("cap-faces-query-malformed-reply").word("hex"));
  ndn::Interest bare = datasetInterest(Name("/localhost/nfd/faces/query"));
  ASSERT_TRUE(c->send(bare));
  auto e = dataFor(*c, bare);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->getContentType(), 3u);
  EXPECT_EQ(toHex(e->getContent()), toHex(nfds.getContent()));
}

// Commands whose captured Interest can be replayed as it is (the forwarder's modules take
// unsigned or old commands, as NFD's default configuration does): the reply is NFD's, byte for byte.
TEST_F(ManagementTest, StrategyAndDestroyRepliesByteForByte)
{
  for (const char* id : {"cap-cmd-strategy-set", "cap-cmd-strategy-set-unknown", "cap-cmd-faces-destroy"}) {
    ndn::Interest cmd = vectorInterest(id);
    ASSERT_TRUE(c->send(cmd));
    auto d = dataFor(*c, cmd);
    ASSERT_TRUE(d) << id;
    EXPECT_EQ(toHex(d->wireEncode()), vec(std::string(id) + "-response").word("hex")) << id;
  }
  nfd::ControlParameters p;
  p.name = Name("/p");
  auto r = ask(*c, commandTo("strategy-choice", "unset", p));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->response.statusCode, 200u);
}

// The strategy a prefix chooses decides: multicast reaches every producer, best-route one.
TEST_F(ManagementTest, MulticastStrategyReachesEveryNextHop)
{
  RawClient a(fwd_->socketPath()), b(fwd_->socketPath());
  ASSERT_TRUE(a.registerPrefix("/mc/test"));
  ASSERT_TRUE(b.registerPrefix("/mc/test"));
  auto countReached = [&](const char* name) {
    EXPECT_TRUE(c->send(makeInterest(name)));
    int n = 0;
    for (RawClient* prod : {&a, &b}) {
      auto p = prod->receive(300ms);
      if (p && p->kind == ndn::lp::NetPacket::Kind::Interest)
        ++n;
    }
    return n;
  };
  EXPECT_EQ(countReached("/mc/test/best-route"), 1);
  nfd::ControlParameters p;
  p.name = Name("/mc");
  p.strategy = Name("/localhost/nfd/strategy/multicast");
  auto r = ask(*c, commandTo("strategy-choice", "set", p, false));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->response.statusCode, 200u);
  EXPECT_EQ(r->body.strategy->toUri(), "/localhost/nfd/strategy/multicast/v=5");
  EXPECT_EQ(countReached("/mc/test/multicast"), 2);
  p.strategy.reset();
  r = ask(*c, commandTo("strategy-choice", "unset", p, false));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->response.statusCode, 200u);
  EXPECT_EQ(countReached("/mc/test/best-route-again"), 1);
}

// rib/register and rib/unregister as nfdc sends them (route add / route remove): NFD's
// "Success" replies whose bodies are NFD's with our FaceId; rib/list then carries the routes
// the way NFD's capture shows them.
TEST_F(ManagementTest, RibCommandsAndListAsNfdc)
{
  RawClient producer(fwd_->socketPath());
  ASSERT_TRUE(producer.registerPrefix("/ribtest/anchor"));
  uint64_t face = faceIdOf(producer);
  ASSERT_GE(face, 256u);
  struct Case {
    const char* request;
    const char* verb;
  };
  for (Case tc : {Case{"cap-cmd-rib-register-nfdc", "register"}, Case{"cap-cmd-rib-register-expires", "register"}}) {
    nfd::ControlParameters asked;
    ndn::Interest captured = vectorInterest(tc.request);
    ndn::Block pb;
    ASSERT_TRUE(ndn::Block::fromBuffer(captured.getName()[4].value_data(), captured.getName()[4].value_size(), pb));
    ASSERT_TRUE(nfd::ControlParameters::decode(pb, asked));
    asked.faceId = face;
    auto r = ask(*c, commandTo("rib", tc.verb, asked));   // signed now: the capture's time is stale
    ASSERT_TRUE(r) << tc.request;
    Reply nfds;
    ndn::Data nd = vectorData(std::string(tc.request) + "-response");
    ndn::Block inner;
    ASSERT_TRUE(ndn::Block::fromBuffer(nd.getContent().value(), nd.getContent().value_size(), inner));
    ASSERT_TRUE(nfd::ControlResponse::decode(inner, nfds.response));
    EXPECT_EQ(r->response.statusCode, nfds.response.statusCode);
    EXPECT_EQ(r->response.statusText, nfds.response.statusText);
    nfd::ControlParameters expected;
    ASSERT_TRUE(nfd::ControlParameters::decode(*nfds.response.body, expected));
    expected.faceId = face;
    EXPECT_EQ(bodyHex(*r), toHex(expected.wireEncode())) << tc.request;
    EXPECT_EQ(metaInfoHex(r->data), metaInfoHex(nd));
  }
  std::vector<nfd::RibEntry> rib;
  std::this_thread::sleep_for(1100ms);   // an earlier test's rib/list stays fresh in the store for 1 s
  auto ds = fetchDataset(*c, Name("/localhost/nfd/rib/list"));
  ASSERT_TRUE(ds && nfd::decodeRecords(ds->payload, rib));
  std::vector<nfd::RibEntry> nfdRib;
  ASSERT_TRUE(nfd::decodeRecords(fromHex(vec("cap-ds-rib-list").word("content-hex")), nfdRib));
  for (const char* prefix : {"/p", "/q"}) {
    auto mine = std::find_if(rib.begin(), rib.end(), [&](auto& e) { return e.prefix == Name(prefix); });
    auto theirs = std::find_if(nfdRib.begin(), nfdRib.end(), [&](auto& e) { return e.prefix == Name(prefix); });
    ASSERT_NE(mine, rib.end()) << prefix;
    ASSERT_EQ(mine->routes.size(), 1u);
    nfd::RouteRecord expected = theirs->routes[0];
    expected.faceId = face;
    if (expected.expirationPeriod) {
      ASSERT_TRUE(mine->routes[0].expirationPeriod) << prefix;
      EXPECT_LE(*mine->routes[0].expirationPeriod, 600000u);
      EXPECT_GT(*mine->routes[0].expirationPeriod, 590000u);
      expected.expirationPeriod = mine->routes[0].expirationPeriod;
    }
    nfd::RibEntry e{Name(prefix), {expected}};
    ndn::Buffer a, b;
    e.encodeTo(a);
    mine->encodeTo(b);
    EXPECT_EQ(toHex(b), toHex(a)) << prefix;
  }
  nfd::ControlParameters un;
  ndn::Interest capturedUn = vectorInterest("cap-cmd-rib-unregister");
  ndn::Block ub;
  ASSERT_TRUE(ndn::Block::fromBuffer(capturedUn.getName()[4].value_data(), capturedUn.getName()[4].value_size(), ub));
  ASSERT_TRUE(nfd::ControlParameters::decode(ub, un));
  un.faceId = face;
  auto r = ask(*c, commandTo("rib", "unregister", un));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->response.statusCode, 200u);
  EXPECT_EQ(r->response.statusText, "Success");
  EXPECT_EQ(bodyHex(*r), toHex(un.wireEncode()));
  // unsigned rib commands are refused, as NFD's RIB refuses them
  r = ask(*c, commandTo("rib", "unregister", un, false));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->response.statusCode, 403u);
}

// A dataset larger than one segment: 8000 content bytes in every segment but the last, which
// alone has FinalBlockId; later segments by exact name; a second request within a second gets
// the same version from the store.
TEST_F(ManagementTest, RibListAcrossSegments)
{
  RawClient producer(fwd_->socketPath());
  for (int i = 0; i < 200; ++i) {
    char name[80];
    std::snprintf(name, sizeof name, "/many/route-%03d/%s", i, std::string(40, 'x').c_str());
    ASSERT_TRUE(producer.registerPrefix(name)) << i;
  }
  std::this_thread::sleep_for(1100ms);   // an earlier rib/list stays fresh in the store for 1 s
  auto ds = fetchDataset(*c, Name("/localhost/nfd/rib/list"));
  ASSERT_TRUE(ds);
  ASSERT_GE(ds->segments.size(), 2u);
  for (size_t i = 0; i + 1 < ds->segments.size(); ++i) {
    EXPECT_EQ(ds->segments[i].getContent().value_size(), 8000u);
    EXPECT_FALSE(ds->segments[i].getFinalBlock().has_value());
  }
  EXPECT_EQ(metaInfoHex(ds->segments[0]), metaInfoHex(vectorData("cap-ds-rib-list-seg0")));
  std::vector<nfd::RibEntry> rib;
  ASSERT_TRUE(nfd::decodeRecords(ds->payload, rib));
  size_t many = std::count_if(rib.begin(), rib.end(), [](auto& e) { return Name("/many").isPrefixOf(e.prefix); });
  EXPECT_EQ(many, 200u);
  auto again = fetchDataset(*c, Name("/localhost/nfd/rib/list"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->segments[0].getName(), ds->segments[0].getName()) << "same version within a second";
  // a segment past the end is not answered
  ndn::Interest past(Name(ds->segments[0].getName().getPrefix(-1))
                         .appendNumber(ndn::tlv::SegmentNameComponent, ds->segments.size()),
                     1000ms);
  ASSERT_TRUE(c->send(past));
  EXPECT_TRUE(noReplyBeforeProbe(*c, "/probe/past-end"));
}

// fib/add-nexthop and fib/remove-nexthop: the next hop takes Interests and shows in fib/list;
// NFD's codes for an unknown face and an over-long prefix.
TEST_F(ManagementTest, FibCommands)
{
  RawClient producer(fwd_->socketPath());
  ASSERT_TRUE(producer.registerPrefix("/fibtest/anchor"));
  uint64_t face = faceIdOf(producer);
  nfd::ControlParameters p;
  p.name = Name("/fibtest/direct");
  p.faceId = face;
  p.cost = 7;
  auto r = ask(*c, commandTo("fib", "add-nexthop", p, false));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->response.statusCode, 200u);
  EXPECT_EQ(bodyHex(*r), toHex(p.wireEncode()));
  ASSERT_TRUE(c->send(makeInterest("/fibtest/direct/1")));
  auto got = producer.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->interest.getName(), Name("/fibtest/direct/1"));
  std::vector<nfd::FibEntry> fib;
  auto ds = fetchDataset(*c, Name("/localhost/nfd/fib/list"));
  ASSERT_TRUE(ds && nfd::decodeRecords(ds->payload, fib));
  auto e = std::find_if(fib.begin(), fib.end(), [](auto& x) { return x.prefix == Name("/fibtest/direct"); });
  ASSERT_NE(e, fib.end());
  ASSERT_EQ(e->nextHops.size(), 1u);
  EXPECT_EQ(e->nextHops[0].faceId, face);
  EXPECT_EQ(e->nextHops[0].cost, 7u);

  nfd::ControlParameters rm;
  rm.name = p.name;
  rm.faceId = face;
  r = ask(*c, commandTo("fib", "remove-nexthop", rm));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->response.statusCode, 200u);
  ASSERT_TRUE(c->send(makeInterest("/fibtest/direct/2")));
  auto nack = c->receive();
  ASSERT_TRUE(nack);
  EXPECT_EQ(nack->kind, ndn::lp::NetPacket::Kind::Nack) << "the next hop is gone";

  nfd::ControlParameters unknown = p;
  unknown.faceId = 999999;
  Name longName;
  for (int i = 0; i < 33; ++i)
    longName.append("c");
  nfd::ControlParameters tooLong = p;
  tooLong.name = longName;
  nfd::ControlParameters withUri = p;
  withUri.uri = std::string("tcp4://127.0.0.1:1");
  struct Case {
    const char* what;
    nfd::ControlParameters params;
    uint32_t code;
  };
  for (const Case& tc : {Case{"unknown face", unknown, 410}, Case{"33 components", tooLong, 414},
                         Case{"field it does not take", withUri, 400}}) {
    r = ask(*c, commandTo("fib", "add-nexthop", tc.params));
    ASSERT_TRUE(r) << tc.what;
    EXPECT_EQ(r->response.statusCode, tc.code) << tc.what << ": " << r->response.statusText;
    EXPECT_FALSE(r->response.body) << tc.what;
  }
}

// faces/update on a Unix face: the command's own face by default; NFD's 409 with the offending
// fields, 404 for an unknown face; faces/query finds faces by each filter field.
TEST_F(ManagementTest, FaceUpdateAndQuery)
{
  uint64_t me = faceIdOf(*c);
  nfd::ControlParameters self;
  self.flags = 1;
  self.mask = 1;
  auto r = ask(*c, commandTo("faces", "update", self));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->response.statusCode, 200u) << r->response.statusText;
  EXPECT_EQ(r->response.statusText, "OK");
  EXPECT_EQ(r->body.faceId, me);
  // local fields are not implemented: the bit stays off, congestion marking stays on
  EXPECT_EQ(r->body.flags, 4u);
  // NFD's update reply: FaceId, Flags, FacePersistency, congestion fields, Mtu; no URIs
  ndn::Data nd = vectorData("cap-cmd-faces-update-persistency-response");
  ndn::Block inner;
  ASSERT_TRUE(ndn::Block::fromBuffer(nd.getContent().value(), nd.getContent().value_size(), inner));
  nfd::ControlResponse nfds;
  ASSERT_TRUE(nfd::ControlResponse::decode(inner, nfds));
  EXPECT_EQ(elementTypes(*r->response.body), elementTypes(*nfds.body));

  struct Case {
    const char* what;
    nfd::ControlParameters params;
    uint32_t code;
    std::string body;   // hex of the reply body, "" for none
  };
  nfd::ControlParameters permanent;
  permanent.faceId = me;
  permanent.facePersistency = 2;
  nfd::ControlParameters mtu;
  mtu.mtu = 1000;
  nfd::ControlParameters unknown;
  unknown.faceId = 999999;
  nfd::ControlParameters flagsOnly;
  flagsOnly.flags = 1;
  nfd::ControlParameters named;
  named.name = Name("/x");
  auto hex = [](nfd::ControlParameters p) { return toHex(p.wireEncode()); };
  nfd::ControlParameters permBody;
  permBody.facePersistency = 2;
  nfd::ControlParameters mtuBody;
  mtuBody.mtu = 1000;
  for (const Case& tc : {Case{"persistency of a Unix face", permanent, 409, hex(permBody)},
                         Case{"Mtu of a stream face", mtu, 409, hex(mtuBody)},
                         Case{"unknown face", unknown, 404, ""}, Case{"Flags without Mask", flagsOnly, 400, ""},
                         Case{"Name", named, 400, ""}}) {
    r = ask(*c, commandTo("faces", "update", tc.params, false));
    ASSERT_TRUE(r) << tc.what;
    EXPECT_EQ(r->response.statusCode, tc.code) << tc.what << ": " << r->response.statusText;
    EXPECT_EQ(bodyHex(*r), tc.body) << tc.what;
  }

  auto query = [&](nfd::FaceQueryFilter f) {
    Name n("/localhost/nfd/faces/query");
    n.append(ndn::name::Component(ndn::tlv::GenericNameComponent, f.wireEncode().wireBuffer()));
    std::vector<nfd::FaceStatus> out;
    auto ds = fetchDataset(*c, n);
    EXPECT_TRUE(ds && nfd::decodeRecords(ds->payload, out));
    return out;
  };
  nfd::FaceQueryFilter byId;
  byId.faceId = me;
  auto found = query(byId);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].flags, 4u);
  nfd::FaceQueryFilter byUri;
  byUri.remoteUri = found[0].remoteUri;
  EXPECT_EQ(query(byUri).size(), 1u);
  nfd::FaceQueryFilter byScheme;
  byScheme.uriScheme = "unix";
  EXPECT_GE(query(byScheme).size(), 1u);
  nfd::FaceQueryFilter none;
  none.uriScheme = "tcp6";
  auto empty = query(none);
  EXPECT_TRUE(empty.empty());
  nfd::FaceQueryFilter scope;   // NFD's hand-built filter: non-local persistent point-to-point
  ndn::Interest scoped = vectorInterest("faces-query-scope-filter");
  ASSERT_TRUE(c->send(scoped));
  auto sd = dataFor(*c, scoped);
  ASSERT_TRUE(sd);
  std::vector<nfd::FaceStatus> nonLocal;
  ASSERT_TRUE(nfd::decodeRecords(ndn::Buffer(sd->getContent().value(), sd->getContent().value_end()), nonLocal));
  for (auto& x : nonLocal)
    ADD_FAILURE() << "non-local face " << x.faceId << " " << x.remoteUri;
  EXPECT_EQ(sd->getContent().value_size(), 0u) << "no non-local face here: an empty dataset, one segment";
  EXPECT_EQ(toHex(sd->getFinalBlock()->wireEncode()), "320100");
}

// faces/create, faces/update and faces/destroy for TCP faces toward a second forwarder, as
// "nfdc face create", "... permanent" and "nfdc face destroy" send them; NFD's codes for
// requests it refuses.
TEST_F(ManagementTest, FacesCreateUpdateDestroy)
{
  uint16_t port = freeTcpPort();
  std::string uri = "tcp4://127.0.0.1:" + std::to_string(port);
  ForwarderProcess peer({"--listen", uri});
  ASSERT_TRUE(peer.ok()) << peer.log();

  nfd::ControlParameters create;
  create.uri = uri;
  create.facePersistency = 0;
  auto r = ask(*c, commandTo("faces", "create", create), 10000ms);
  ASSERT_TRUE(r) << fwd_->log();
  ASSERT_EQ(r->response.statusCode, 200u) << r->response.statusText;
  EXPECT_EQ(r->response.statusText, "OK");
  ndn::Data nd = vectorData("cap-cmd-faces-create-tcp-response");
  ndn::Block inner;
  ASSERT_TRUE(ndn::Block::fromBuffer(nd.getContent().value(), nd.getContent().value_size(), inner));
  nfd::ControlResponse nfds;
  ASSERT_TRUE(nfd::ControlResponse::decode(inner, nfds));
  nfd::ControlParameters nfdBody;
  ASSERT_TRUE(nfd::ControlParameters::decode(*nfds.body, nfdBody));
  EXPECT_EQ(elementTypes(*r->response.body), elementTypes(*nfds.body));
  const nfd::ControlParameters& b = r->body;
  uint64_t faceId = *b.faceId;
  EXPECT_GE(faceId, 256u);
  EXPECT_EQ(b.uri, uri);
  EXPECT_EQ(b.localUri->rfind("tcp4://127.0.0.1:", 0), 0u);
  for (auto field : {&nfd::ControlParameters::flags, &nfd::ControlParameters::facePersistency,
                     &nfd::ControlParameters::baseCongestionMarkingInterval,
                     &nfd::ControlParameters::defaultCongestionThreshold, &nfd::ControlParameters::mtu})
    EXPECT_EQ(b.*field, nfdBody.*field);
  EXPECT_EQ(metaInfoHex(r->data), metaInfoHex(nd));

  // the same again: 409 with the existing face, as NFD's capture
  auto again = ask(*c, commandTo("faces", "create", create), 10000ms);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->response.statusCode, 409u);
  EXPECT_EQ(again->response.statusText, "Face with remote URI already exists");
  EXPECT_EQ(again->data.getContentType(), 0u);
  EXPECT_EQ(bodyHex(*again), bodyHex(*r));

  // nfdc's upgrade after the 409: faces/update {FaceId, FacePersistency 2}
  nfd::ControlParameters upgrade;
  upgrade.faceId = faceId;
  upgrade.facePersistency = 2;
  auto up = ask(*c, commandTo("faces", "update", upgrade));
  ASSERT_TRUE(up);
  ASSERT_EQ(up->response.statusCode, 200u) << up->response.statusText;
  nfd::ControlParameters expectedUp;
  ndn::Data ud = vectorData("cap-cmd-faces-update-persistency-response");
  ASSERT_TRUE(ndn::Block::fromBuffer(ud.getContent().value(), ud.getContent().value_size(), inner));
  ASSERT_TRUE(nfd::ControlResponse::decode(inner, nfds));
  ASSERT_TRUE(nfd::ControlParameters::decode(*nfds.body, expectedUp));
  expectedUp.faceId = faceId;
  EXPECT_EQ(bodyHex(*up), toHex(expectedUp.wireEncode()));

  // the face is in faces/list with what faces/create said, and takes a route
  nfd::FaceQueryFilter f;
  f.remoteUri = uri;
  Name q("/localhost/nfd/faces/query");
  q.append(ndn::name::Component(ndn::tlv::GenericNameComponent, f.wireEncode().wireBuffer()));
  std::vector<nfd::FaceStatus> st;
  auto ds = fetchDataset(*c, q);
  ASSERT_TRUE(ds && nfd::decodeRecords(ds->payload, st));
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].faceId, faceId);
  EXPECT_EQ(st[0].facePersistency, 2u);
  EXPECT_EQ(st[0].faceScope, 1u) << "loopback TCP is local";
  nfd::ControlParameters route;
  route.name = Name("/over/tcp");
  route.faceId = faceId;
  route.origin = 255;
  auto rr = ask(*c, commandTo("rib", "register", route));
  ASSERT_TRUE(rr);
  EXPECT_EQ(rr->response.statusCode, 200u);

  // faces/destroy: 200 with the request echoed; face and route are gone
  nfd::ControlParameters destroy;
  destroy.faceId = faceId;
  auto dr = ask(*c, commandTo("faces", "destroy", destroy));
  ASSERT_TRUE(dr);
  EXPECT_EQ(dr->response.statusCode, 200u);
  EXPECT_EQ(bodyHex(*dr), toHex(destroy.wireEncode()));
  nfd::FaceQueryFilter byId;   // another name: the query by URI would come from the store
  byId.faceId = faceId;
  Name q2("/localhost/nfd/faces/query");
  q2.append(ndn::name::Component(ndn::tlv::GenericNameComponent, byId.wireEncode().wireBuffer()));
  ds = fetchDataset(*c, q2);
  ASSERT_TRUE(ds && nfd::decodeRecords(ds->payload, st));
  EXPECT_TRUE(st.empty());
  ASSERT_TRUE(c->send(makeInterest("/over/tcp/x")));
  auto nack = c->receive();
  ASSERT_TRUE(nack);
  EXPECT_EQ(nack->kind, ndn::lp::NetPacket::Kind::Nack) << "the route went with its face";

  // what NFD refuses, and how
  struct Case {
    const char* what;
    std::function<void(nfd::ControlParameters&)> edit;
    uint32_t code;
    const char* text;
  };
  uint16_t closed = freeTcpPort();
  const Case cases[] = {
      {"not a FaceUri", [](auto& p) { p.uri = std::string("foo"); }, 400, "Malformed command"},
      {"scheme without family", [&](auto& p) { p.uri = "tcp://127.0.0.1:" + std::to_string(port); }, 400,
       "Non-canonical remote URI"},
      {"host name", [](auto& p) { p.uri = std::string("tcp4://localhost:6363"); }, 400, "Non-canonical remote URI"},
      {"unix", [](auto& p) { p.uri = std::string("unix:///run/nfd.sock"); }, 400, "Non-canonical remote URI"},
      {"ether", [](auto& p) { p.uri = std::string("ether://[01:02:03:04:05:06]"); }, 406, "Unsupported protocol"},
      {"on-demand", [](auto& p) { p.facePersistency = 1; }, 406,
       "Outgoing TCP faces do not support on-demand persistency"},
      {"LocalUri", [](auto& p) { p.localUri = std::string("tcp4://127.0.0.1:1"); }, 406,
       "Unicast TCP faces cannot be created with a LocalUri"},
      {"Mtu on TCP", [](auto& p) { p.mtu = 1400; }, 406, "TCP faces do not support MTU overrides"},
      {"small UDP Mtu", [](auto& p) { p.uri = std::string("udp4://127.0.0.1:9"); p.mtu = 10; }, 406,
       "Override MTU cannot be less than 64"},
      {"no Uri", [](auto& p) { p.uri.reset(); }, 400, "failed in validating parameters"},
      {"Flags without Mask", [](auto& p) { p.flags = 4; }, 400, "failed in validating parameters"},
      {"Name", [](auto& p) { p.name = Name("/x"); }, 400, "failed in validating parameters"},
      {"nothing listening", [&](auto& p) { p.uri = "tcp4://127.0.0.1:" + std::to_string(closed); }, 504, nullptr},
  };
  for (const Case& tc : cases) {
    nfd::ControlParameters p = create;
    tc.edit(p);
    auto x = ask(*c, commandTo("faces", "create", p, false), 10000ms);
    ASSERT_TRUE(x) << tc.what;
    EXPECT_EQ(x->response.statusCode, tc.code) << tc.what << ": " << x->response.statusText;
    if (tc.text != nullptr) {
      EXPECT_EQ(x->response.statusText, tc.text) << tc.what;
    }
  }
}

// A UDP face as "nfdc face create udp4://... mtu 1452" makes it: NFD's reply fields.
TEST_F(ManagementTest, UdpFaceWithMtu)
{
  ndn::Interest captured = vectorInterest("cap-cmd-faces-create-udp-mtu");
  nfd::ControlParameters p;
  ndn::Block pb;
  ASSERT_TRUE(ndn::Block::fromBuffer(captured.getName()[4].value_data(), captured.getName()[4].value_size(), pb));
  ASSERT_TRUE(nfd::ControlParameters::decode(pb, p));
  auto r = ask(*c, commandTo("faces", "create", p));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->response.statusCode, 200u) << r->response.statusText;
  EXPECT_EQ(r->body.uri, p.uri);
  EXPECT_EQ(r->body.mtu, 1452u);
  EXPECT_EQ(r->body.facePersistency, 0u);
  EXPECT_EQ(r->body.flags, 4u);
  EXPECT_EQ(r->body.localUri->rfind("udp4://", 0), 0u);
  // asked with reliability on: LpReliability is not implemented here, so the face says it is off
  nfd::ControlParameters rel;
  rel.uri = std::string("udp4://127.0.0.1:19");
  rel.flags = 2;
  rel.mask = 2;
  auto rr = ask(*c, commandTo("faces", "create", rel));
  ASSERT_TRUE(rr);
  ASSERT_EQ(rr->response.statusCode, 200u) << rr->response.statusText;
  EXPECT_EQ(rr->body.flags, 4u);
  nfd::ControlParameters d;
  d.faceId = r->body.faceId;
  auto dr = ask(*c, commandTo("faces", "destroy", d));
  ASSERT_TRUE(dr);
  EXPECT_EQ(dr->response.statusCode, 200u);
}

// faces/update's congestion settings take effect: the face reports them (NFD's capture: 50 ms,
// 32768 B), and with marking turned off a reader that falls far behind gets no marked Data.
TEST_F(ManagementTest, CongestionSettingsOfFacesUpdateTakeEffect)
{
  RawClient producer(fwd_->socketPath()), consumer(fwd_->socketPath());
  ASSERT_TRUE(producer.registerPrefix("/cmoff"));
  nfd::ControlParameters settings;
  settings.baseCongestionMarkingInterval = 50000000;
  settings.defaultCongestionThreshold = 32768;
  auto r = ask(consumer, commandTo("faces", "update", settings, false));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->response.statusCode, 200u);
  EXPECT_EQ(r->body.baseCongestionMarkingInterval, 50000000u);
  EXPECT_EQ(r->body.defaultCongestionThreshold, 32768u);
  EXPECT_EQ(r->body.flags, 4u);
  nfd::ControlParameters off;
  off.flags = 0;
  off.mask = 4;
  r = ask(consumer, commandTo("faces", "update", off, false));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->response.statusCode, 200u);
  EXPECT_EQ(r->body.flags, 0u);

  // ~1.2 MB toward a reader that reads nothing for half a second: marked with marking on
  // (forwarder_congestion_test), not one mark with it off
  const std::string payload(7000, 'c');
  int seq = 0;
  for (int b = 0; b < 3; ++b) {
    for (int k = 0; k < 60; ++k)
      consumer.send(makeInterest(Name("/cmoff").appendNumber(ndn::tlv::SequenceNumNameComponent, seq + k), false,
                                 false, 10s));
    for (int k = 0; k < 60; ++k) {
      auto i = producer.receive(5000ms);
      ASSERT_TRUE(i && i->kind == ndn::lp::NetPacket::Kind::Interest);
      producer.send(makeData(i->interest.getName(), payload));
    }
    seq += 60;
    std::this_thread::sleep_for(250ms);
  }
  int got = 0, marks = 0;
  while (got < 180) {
    auto p = consumer.receive(5000ms);
    ASSERT_TRUE(p) << "only " << got << " Data came back";
    if (p->kind != ndn::lp::NetPacket::Kind::Data)
      continue;
    ++got;
    marks += p->lp.congestionMark.value_or(0) > 0 ? 1 : 0;
  }
  EXPECT_EQ(marks, 0);
}
