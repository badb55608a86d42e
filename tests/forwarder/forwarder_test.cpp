// The real ndn-forwarder driven by bare clients over its Unix socket.
#include "tests/forwarder/forwarder_fixture.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <thread>

using namespace fwdtest;
using ndn::Name;
using Kind = ndn::lp::NetPacket::Kind;
using ndn::lp::NackReason;

namespace {

// Waits for the next Interest, skipping nothing else silently: anything else fails the test.
std::optional<ndn::Interest> nextInterest(RawClient& c, std::chrono::milliseconds t = 2000ms)
{
  // An empty result means either that nothing came in time or that the packet was of another kind.
  // In the second case a failure is already recorded here, so the caller's own ASSERT only has to
  // stop the test.
  auto p = c.receive(t);
  if (!p)
    return std::nullopt;
  EXPECT_EQ(p->kind, Kind::Interest);
  // EXPECT_EQ only records the mismatch and goes on, and ASSERT can't be used in a function that
  // returns a value, so this check has to end the function before the interest field is read.
  if (p->kind != Kind::Interest)
    return std::nullopt;
  return p->interest;
}

// --- content store -------------------------------------------------------------------------

struct CsCase {
  // Becomes the last part of the gtest name, so it must be unique in the table and made of letters
  // and digits.
  const char* label;
  const char* put;                         // Data name
  // Empty sends the Data without a FreshnessPeriod, while 0 sends an explicit zero. The table has
  // a row for each, and both must fail MustBeFresh.
  std::optional<int> freshnessMs;
  const char* ask;                         // Interest name
  bool canBePrefix, mustBeFresh;
  // Decides both what counts as a pass and how long the test waits for an answer.
  bool hit;
};

// gtest builds a new fixture object for each row, so each row runs against its own forwarder with
// an empty store. Rows can therefore reuse names such as /w/1/seg.
class ContentStoreTable : public ForwarderTest, public ::testing::WithParamInterface<CsCase> {};

TEST_P(ContentStoreTable, UnsolicitedDataUnderAdmitLocal)
{
  const CsCase& tc = GetParam();
  auto writer = client();
  auto reader = client();
  std::optional<std::chrono::milliseconds> fp;
  if (tc.freshnessMs)
    fp = std::chrono::milliseconds(*tc.freshnessMs);
  // The payload repeats the put name, so the content check below can tell which packet was served.
  ndn::Data d = makeData(Name(tc.put), std::string("payload of ") + tc.put, fp);
  ASSERT_TRUE(writer->send(d));
  // the put has no reply; a registration round trip on the same face orders it before the fetch
  ASSERT_TRUE(writer->registerPrefix("/unrelated")) << fwd.log();
  ASSERT_TRUE(reader->send(makeInterest(Name(tc.ask), tc.canBePrefix, tc.mustBeFresh, 300ms)));
  // A miss is watched for 600ms, twice the Interest's 300ms lifetime. Silence passes as a miss
  // too; if something does arrive, it has to be a NoRoute Nack.
  auto p = reader->receive(tc.hit ? 2000ms : 600ms);
  if (tc.hit) {
    ASSERT_TRUE(p) << fwd.log();
    ASSERT_EQ(p->kind, Kind::Data);
    // Compared with the put name and not the asked one: in the canBePrefix row the Interest is for
    // /w/1, but the Data comes back as /w/1/seg.
    EXPECT_EQ(p->data.getName(), Name(tc.put));
    EXPECT_EQ(contentOf(p->data), std::string("payload of ") + tc.put);
  } else if (p) {
    // no route for the name: a miss is answered with NoRoute, never with the Data
    ASSERT_EQ(p->kind, Kind::Nack);
    EXPECT_EQ(p->nack.getReason(), NackReason::NO_ROUTE);
  }
}

// The lambda turns each label into the test's suffix, so a single row can be run by name, for
// example Cases/ContentStoreTable.UnsolicitedDataUnderAdmitLocal/canBePrefix.
INSTANTIATE_TEST_SUITE_P(
  Cases, ContentStoreTable,
  ::testing::Values(
    CsCase{"exact", "/w/1/seg", std::nullopt, "/w/1/seg", false, false, true},
    CsCase{"prefixWithoutCanBePrefix", "/w/1/seg", std::nullopt, "/w/1", false, false, false},
    CsCase{"canBePrefix", "/w/1/seg", std::nullopt, "/w/1", true, false, true},
    CsCase{"longerNameMisses", "/w/1", std::nullopt, "/w/1/seg", true, false, false},
    CsCase{"mustBeFreshNoFreshness", "/w/2", std::nullopt, "/w/2", false, true, false},
    CsCase{"mustBeFreshZeroFreshness", "/w/2", 0, "/w/2", false, true, false},
    CsCase{"mustBeFreshFresh", "/w/3", 10000, "/w/3", false, true, true},
    CsCase{"staleServedWithoutMustBeFresh", "/w/4", std::nullopt, "/w/4", false, false, true}),
  [](const auto& info) { return std::string(info.param.label); });

TEST_F(ForwarderTest, ImplicitDigestMatchesOnlyThatPacket)
{
  auto writer = client();
  auto reader = client();
  ndn::Data d = makeData("/w/digest", "one");
  ASSERT_TRUE(writer->send(d));
  ASSERT_TRUE(writer->registerPrefix("/unrelated"));
  // The full name is the Data name plus the SHA-256 digest of the whole packet as a last
  // component. It is not in the packet itself, so the store has to match it against a digest of
  // what it holds.
  ASSERT_TRUE(reader->send(makeInterest(d.getFullName())));
  auto p = reader->receive();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->kind, Kind::Data);
  EXPECT_EQ(contentOf(p->data), "one");

  // Same name and a digest component of the right type and length, but not the digest of the
  // stored packet. The store must miss, and with no route for /w the Interest ends in a Nack.
  Name wrong = d.getName();
  std::vector<uint8_t> zeros(32, 0);
  wrong.append(ndn::name::Component(ndn::tlv::ImplicitSha256DigestComponent, zeros));
  ASSERT_TRUE(reader->send(makeInterest(wrong)));
  p = reader->receive();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, Kind::Nack);
}

TEST_F(ForwarderTest, CanBePrefixAnswersWithTheFirstInCanonicalOrder)
{
  auto writer = client();
  auto reader = client();
  // put in reverse order; a longer component sorts after a shorter one
  for (const char* n : {"/o/bb", "/o/b/z", "/o/c", "/o/b"})
    ASSERT_TRUE(writer->send(makeData(n, n)));
  ASSERT_TRUE(writer->registerPrefix("/unrelated"));
  // The canonical order of the stored names is /o/b, /o/b/z, /o/c, /o/bb: a name comes before its
  // own extensions, and the one-byte c comes before the two-byte bb. Neither the first put (/o/bb)
  // nor the last in order may win.
  ASSERT_TRUE(reader->send(makeInterest("/o", true)));
  auto p = reader->receive();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->kind, Kind::Data);
  EXPECT_EQ(p->data.getName(), Name("/o/b"));
  // Both /o/b and /o/b/z match this prefix. The exact name sorts first, so it is the one expected.
  ASSERT_TRUE(reader->send(makeInterest("/o/b", true)));
  p = reader->receive();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->data.getName(), Name("/o/b"));
  // components are matched whole
  ASSERT_TRUE(reader->send(makeInterest("/o/bb", true)));
  p = reader->receive();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->data.getName(), Name("/o/bb"));
  ASSERT_TRUE(reader->send(makeInterest("/o/bx", true)));
  p = reader->receive();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, Kind::Nack);
}

TEST_F(ForwarderTest, FreshnessRunsOut)
{
  auto writer = client();
  auto reader = client();
  // The first MustBeFresh fetch has to be handled within these 200ms. The registration between the
  // two is a single local round trip, which leaves room for that.
  ASSERT_TRUE(writer->send(makeData("/w/short", "x", 200ms)));
  ASSERT_TRUE(writer->registerPrefix("/unrelated"));
  ASSERT_TRUE(reader->send(makeInterest("/w/short", false, true)));
  auto p = reader->receive();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, Kind::Data);
  // 300ms is longer than the 200ms freshness, so the entry is stale but still in the store, as the
  // last fetch of this test shows.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(reader->send(makeInterest("/w/short", false, true)));
  p = reader->receive();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, Kind::Nack) << "stale Data must not answer MustBeFresh";
  ASSERT_TRUE(reader->send(makeInterest("/w/short", false, false)));
  p = reader->receive();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, Kind::Data) << "stale Data still answers an Interest without MustBeFresh";
}

TEST(ContentStorePolicy, DropAllRefusesUnsolicitedData)
{
  // Built by hand and not through the fixture, because the fixture starts its forwarder without
  // arguments.
  ForwarderProcess fwd({"--cs-policy", "drop-all"});
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  RawClient writer(fwd.socketPath()), reader(fwd.socketPath());
  ASSERT_TRUE(writer.send(makeData("/w/x", "x")));
  // This does two jobs here: it orders the put before the fetch, and it gives /w a route, so that
  // a store miss shows up as an Interest at the writer.
  ASSERT_TRUE(writer.registerPrefix("/w"));
  // the Interest now reaches the writer instead of being answered from the store
  ASSERT_TRUE(reader.send(makeInterest("/w/x")));
  auto i = nextInterest(writer);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->getName(), Name("/w/x"));
  // Silence at the reader shows that the first Data was neither kept nor sent. The Interest must
  // still be pending after this wait, as the next Data has to satisfy it.
  EXPECT_FALSE(reader.receive(200ms));
  // Data that answers a pending Interest still goes through under drop-all
  ASSERT_TRUE(writer.send(makeData("/w/x", "x")));
  auto p = reader.receive();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, Kind::Data);
}

TEST(ContentStorePolicy, CapacityEvictsServedEntriesLeastRecentlyUsedFirst)
{
  ForwarderProcess fwd({"--cs-max-packets", "3"});
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  RawClient writer(fwd.socketPath()), reader(fwd.socketPath());
  // True only if the named Data comes back with its own content. /c is never registered, so a miss
  // returns quickly as a Nack. A hit also counts as a use of the entry, so the order of fetch
  // calls decides what is evicted next.
  auto fetch = [&](const char* n) {
    reader.send(makeInterest(n));
    auto p = reader.receive();
    return p && p->kind == Kind::Data && contentOf(p->data) == n;
  };
  // An ASSERT inside this lambda returns from the lambda only; the test goes on with the failure
  // recorded.
  auto put = [&](std::initializer_list<const char*> names) {
    for (const char* n : names)
      ASSERT_TRUE(writer.send(makeData(n, n)));
    ASSERT_TRUE(writer.registerPrefix("/sync"));  // orders the puts before the next fetch
  };
  put({"/c/a", "/c/b", "/c/c"});
  // The second fetch of /c/a moves it behind the others. From least to most recently used the
  // store now holds b, c, a, which is not the order of the puts, so eviction by age of insertion
  // would fail below.
  for (const char* n : {"/c/a", "/c/b", "/c/c", "/c/a"})
    EXPECT_TRUE(fetch(n)) << n;
  put({"/c/d"});  // the store is full: /c/b is the least recently used
  EXPECT_FALSE(fetch("/c/b"));
  for (const char* n : {"/c/a", "/c/c", "/c/d"})
    EXPECT_TRUE(fetch(n)) << n;

  // unsolicited Data is an entry like any other: four more puts keep the last three
  put({"/c/e", "/c/f", "/c/g", "/c/h"});
  // With room for three, the entries a, c and d from before and then e itself must be gone,
  // leaving f, g and h.
  EXPECT_FALSE(fetch("/c/e"));
  for (const char* n : {"/c/f", "/c/g", "/c/h"})
    EXPECT_TRUE(fetch(n)) << n << "\n" << fwd.log();
  // and the writer's face was never held back: it still answers at once
  EXPECT_TRUE(writer.registerPrefix("/sync2"));
}

// --- routing -------------------------------------------------------------------------------

TEST_F(ForwarderTest, NoRouteNackCarriesTheInterest)
{
  auto c = client();
  ndn::Interest i = makeInterest("/nobody/here", true, true);
  // A fixed nonce, and both flags set to true above, let the checks below show that the Nack
  // carries the Interest as it was sent and not one rebuilt from its name.
  i.setNonce(0x01020304);
  ASSERT_TRUE(c->send(i));
  auto p = c->receive();
  ASSERT_TRUE(p) << fwd.log();
  ASSERT_EQ(p->kind, Kind::Nack);
  EXPECT_EQ(p->nack.getReason(), NackReason::NO_ROUTE);
  EXPECT_EQ(p->interest.getName(), Name("/nobody/here"));
  EXPECT_EQ(p->interest.getNonce(), 0x01020304u);
  EXPECT_TRUE(p->interest.getCanBePrefix());
  EXPECT_TRUE(p->interest.getMustBeFresh());
}

TEST_F(ForwarderTest, InterestReachesRegisteredFaceAndDataComesBack)
{
  auto producer = client();
  auto consumer = client();
  ASSERT_TRUE(producer->registerPrefix("/p"));
  ndn::Interest i = makeInterest("/p/a/b");
  i.setNonce(42);
  ASSERT_TRUE(consumer->send(i));
  auto got = nextInterest(*producer);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->getName(), Name("/p/a/b"));
  // The forwarder must pass the nonce on unchanged, since loop detection further on depends on it.
  EXPECT_EQ(got->getNonce(), 42u);
  ASSERT_TRUE(producer->send(makeData("/p/a/b", "answer")));
  auto p = consumer->receive();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->kind, Kind::Data);
  EXPECT_EQ(contentOf(p->data), "answer");
  // the producer's own Interest under its prefix is not sent back to it
  ASSERT_TRUE(producer->send(makeInterest("/p/own")));
  // The only next hop for /p is the face this Interest came in on. With that one ruled out nothing
  // is left, so the answer is the same as for a name without any route.
  auto n = producer->receive();
  ASSERT_TRUE(n);
  ASSERT_EQ(n->kind, Kind::Nack);
  EXPECT_EQ(n->nack.getReason(), NackReason::NO_ROUTE);
}

TEST_F(ForwarderTest, LongestPrefixAndInheritance)
{
  auto shortP = client();
  auto longP = client();
  auto consumer = client();
  // After the prefix come the cost and the flags. Flag bit 1 is CHILD_INHERIT and bit 2 is
  // CAPTURE, so 0 clears both.
  ASSERT_TRUE(shortP->registerPrefix("/a", std::nullopt, 0));  // no CHILD_INHERIT
  ASSERT_TRUE(longP->registerPrefix("/a/b"));
  // Pairs a name with the client that must see it. /a/b and /a are the registered prefixes
  // themselves: a prefix has to match its own name as well as longer ones.
  struct Case {
    const char* name;
    RawClient* expected;
  } cases[] = {{"/a/b/c", longP.get()}, {"/a/x", shortP.get()}, {"/a/b", longP.get()}, {"/a", shortP.get()}};
  for (auto& tc : cases) {
    ASSERT_TRUE(consumer->send(makeInterest(tc.name)));
    auto got = nextInterest(*tc.expected);
    ASSERT_TRUE(got) << tc.name;
    EXPECT_EQ(got->getName(), Name(tc.name));
  }
  // The loop has already taken the two Interests meant for this client, /a/x and /a. Anything
  // still queued would be a copy of one that belonged to the other client.
  EXPECT_FALSE(shortP->receive(100ms)) << "/a without CHILD_INHERIT must not see /a/b Interests";

  // lower cost wins when both reach a name; CHILD_INHERIT on /q gives /q/r both next hops
  auto cheap = client();
  auto dear = client();
  ASSERT_TRUE(dear->registerPrefix("/q/r", 10));
  ASSERT_TRUE(cheap->registerPrefix("/q", 1));
  ASSERT_TRUE(consumer->send(makeInterest("/q/r/s")));
  // The longest match is /q/r, whose own next hop costs 10. The hop inherited from /q costs 1, so
  // it is preferred although its prefix is shorter.
  auto got = nextInterest(*cheap);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->getName(), Name("/q/r/s"));
  // Only the best next hop is used; the Interest is not sent to both.
  EXPECT_FALSE(dear->receive(100ms));
}

TEST_F(ForwarderTest, CaptureBlocksInheritance)
{
  auto parent = client();
  auto child = client();
  auto consumer = client();
  // the parent is cheaper and inherits down, but CAPTURE on /k/l keeps it out of /k/l
  ASSERT_TRUE(parent->registerPrefix("/k", 0, 1));
  // Flags 2 set CAPTURE without CHILD_INHERIT. The cost of 10 against the parent's 0 makes sure
  // that only CAPTURE can bring the Interest here.
  ASSERT_TRUE(child->registerPrefix("/k/l", 10, 2));
  ASSERT_TRUE(consumer->send(makeInterest("/k/l/m")));
  auto got = nextInterest(*child);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->getName(), Name("/k/l/m"));
  EXPECT_FALSE(parent->receive(100ms));
  // without CAPTURE the cheaper inherited route wins
  ASSERT_TRUE(child->registerPrefix("/k/l", 10, 0));
  // The second registration from the same face replaced its flags 2 with 0. /k/l now has its own
  // hop at cost 10 and the inherited one at cost 0. The name is new because /k/l/m was never
  // answered and may still be pending.
  ASSERT_TRUE(consumer->send(makeInterest("/k/l/n")));
  got = nextInterest(*parent);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->getName(), Name("/k/l/n"));
}

TEST_F(ForwarderTest, RouteWithExpirationPeriodExpires)
{
  auto producer = client();
  auto consumer = client();
  ndn::nfd::ControlParameters p;
  p.name = Name("/short");
  p.expirationPeriod = 200;
  // Sent as a raw command because the test needs the expiration period in the request and the body
  // of the reply.
  auto r = producer->command("register", p);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->statusCode, 200u);
  ndn::nfd::ControlParameters body;
  ASSERT_TRUE(r->body && ndn::nfd::ControlParameters::decode(*r->body, body));
  // The reply has to state the period that the forwarder applied, not just report success.
  EXPECT_EQ(body.expirationPeriod, 200u);
  ASSERT_TRUE(consumer->send(makeInterest("/short/1")));
  EXPECT_TRUE(nextInterest(*producer));
  // 350ms is well past the 200ms period. The next Interest uses a new name, so it can't be joined
  // to the unanswered /short/1.
  std::this_thread::sleep_for(350ms);
  ASSERT_TRUE(consumer->send(makeInterest("/short/2")));
  auto n = consumer->receive();
  ASSERT_TRUE(n);
  ASSERT_EQ(n->kind, Kind::Nack);
  EXPECT_EQ(n->nack.getReason(), NackReason::NO_ROUTE);
}

TEST_F(ForwarderTest, RouteGoesWhenItsFaceCloses)
{
  auto consumer = client();
  {
    // The inner block ends the producer's life: leaving it destroys the client, which closes its
    // socket.
    auto producer = client();
    ASSERT_TRUE(producer->registerPrefix("/gone"));
    ASSERT_TRUE(consumer->send(makeInterest("/gone/1")));
    ASSERT_TRUE(nextInterest(*producer));
  }
  // the close is seen asynchronously: retry until the route has gone
  bool noRoute = false;
  // While the route still stands, an attempt gets no answer and waits the full 300ms. The Interest
  // lives only 100ms, so its entry has expired before the next attempt. Fifty attempts bound the
  // test at about 15 seconds.
  for (int attempt = 0; attempt < 50 && !noRoute; ++attempt) {
    ASSERT_TRUE(consumer->send(makeInterest("/gone/2", false, false, 100ms)));
    auto p = consumer->receive(300ms);
    noRoute = p && p->kind == Kind::Nack && p->nack.getReason() == NackReason::NO_ROUTE;
  }
  EXPECT_TRUE(noRoute) << fwd.log();
}

TEST_F(ForwarderTest, UnregisterRemovesTheRoute)
{
  auto producer = client();
  auto consumer = client();
  ASSERT_TRUE(producer->registerPrefix("/u"));
  ndn::nfd::ControlParameters p;
  p.name = Name("/u");
  // Unlike a closing face, this removal has to be complete when the reply arrives, so the Interest
  // below is sent once and without retries.
  auto r = producer->command("unregister", p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusCode, 200u);
  ASSERT_TRUE(consumer->send(makeInterest("/u/1")));
  auto n = consumer->receive();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->kind, Kind::Nack);
}

// --- management ----------------------------------------------------------------------------

TEST_F(ForwarderTest, RegisterAnswerCarriesTheDefaults)
{
  auto c = client();
  ndn::nfd::ControlParameters p;
  // Only the name and the flags are given. The face id, origin and cost in the reply must be
  // filled in by the forwarder.
  p.name = Name("/example");
  p.flags = 1;
  ndn::Interest i;
  ndn::KeyChain kc;
  // The command is built and sent step by step, not through the client's helper, so that the reply
  // can be checked as a Data packet: name, freshness and signature as well as the response inside.
  ASSERT_TRUE(ndn::nfd::makeCommandInterest("rib", "register", p, kc, ndn::SigningInfo::sha256(), i));
  ASSERT_TRUE(c->send(i));
  auto pkt = c->receive();
  ASSERT_TRUE(pkt);
  ASSERT_EQ(pkt->kind, Kind::Data);
  EXPECT_EQ(pkt->data.getName(), i.getName());
  EXPECT_EQ(pkt->data.getFreshnessPeriod(), 1000ms);
  EXPECT_EQ(pkt->data.getSignatureInfo().getSignatureType(), static_cast<uint32_t>(ndn::tlv::DigestSha256));
  EXPECT_TRUE(ndn::KeyChain::verifyDigestSha256(pkt->data));
  // The Content value is itself a complete ControlResponse TLV, so it has to be parsed as a block
  // of its own before it can be decoded.
  ndn::Block inner;
  const ndn::Block& content = pkt->data.getContent();
  ASSERT_TRUE(ndn::Block::fromBuffer(content.value(), content.value_size(), inner));
  ndn::nfd::ControlResponse r;
  ASSERT_TRUE(ndn::nfd::ControlResponse::decode(inner, r));
  EXPECT_EQ(r.statusCode, 200u);
  EXPECT_EQ(r.statusText, "Success");   // NFD's RIB says so
  ASSERT_TRUE(r.body);
  ndn::nfd::ControlParameters body;
  ASSERT_TRUE(ndn::nfd::ControlParameters::decode(*r.body, body));
  EXPECT_EQ(body.name, Name("/example"));
  // The request named no face, so the route belongs to the face that sent the command, and the
  // reply says which one. NFD keeps the ids below 256 for itself, hence the lower bound.
  ASSERT_TRUE(body.faceId);
  EXPECT_GE(*body.faceId, 256u);
  EXPECT_EQ(body.origin, 0u);
  EXPECT_EQ(body.cost, 0u);
  EXPECT_EQ(body.flags, 1u);
}

// Builds a command whose parameters component is given raw.
ndn::Interest commandWithRawParams(const std::vector<uint8_t>& paramsComponent, ndn::KeyChain& kc)
{
  // The bytes go in as the fifth name component exactly as given, and the Interest is signed
  // afterwards. The signature is therefore good, and only the parameters can be the cause of a
  // refusal.
  Name n("/localhost/nfd/rib/register");
  n.append(ndn::name::Component(ndn::tlv::GenericNameComponent, paramsComponent));
  ndn::Interest i(n, 10000ms);
  kc.sign(i, ndn::SigningInfo::sha256());
  return i;
}

TEST_F(ForwarderTest, MalformedAndUnauthorizedCommands)
{
  auto c = client();
  ndn::KeyChain kc;
  ndn::nfd::ControlParameters good;
  good.name = Name("/ok");

  // The lambdas hold kc and good by reference and run later, in the loop below. Building each
  // command only then also means that it is signed in table order.
  struct Case {
    const char* label;
    std::function<ndn::Interest()> make;
    uint32_t code;   // 0: dropped without a reply, as NFD drops parameters that do not decode
  };
  // The codes follow how far a command gets: no reply when the parameters can't be decoded, 400
  // when they decode but a required field is missing or one is not allowed, 403 when they are fine
  // but the command isn't signed.
  std::vector<Case> cases = {
    {"noParametersComponent",
     [&] {
       ndn::Interest i(Name("/localhost/nfd/rib/register"), 1000ms);
       return i;
     },
     0},
    {"parametersNotTlv", [&] { return commandWithRawParams({0xFF, 0x01}, kc); }, 0},
    {"parametersWrongType", [&] { return commandWithRawParams({0x07, 0x00}, kc); }, 0},
    {"parametersMissingName", [&] { return commandWithRawParams({0x68, 0x03, 0x6A, 0x01, 0x05}, kc); }, 400},
    {"forbiddenField",
     [&] {
       // A copy, so the extra field does not leak into the later rows that use good.
       ndn::nfd::ControlParameters p = good;
       p.uri = std::string("udp4://1.2.3.4");
       ndn::Interest i;
       ndn::nfd::makeCommandInterest("rib", "register", p, kc, ndn::SigningInfo::sha256(), i);
       return i;
     },
     400},
    {"unsigned",
     [&] {
       // The same parameters as in the good row but no signature, so the 403 can only be about
       // authorization.
       Name n("/localhost/nfd/rib/register");
       ndn::Block b = good.wireEncode();
       n.append(ndn::name::Component(ndn::tlv::GenericNameComponent, b.wireBuffer()));
       return ndn::Interest(n, 1000ms);
     },
     403},
    {"good",
     [&] {
       ndn::Interest i;
       ndn::nfd::makeCommandInterest("rib", "register", good, kc, ndn::SigningInfo::sha256(), i);
       return i;
     },
     200},
  };
  for (auto& tc : cases) {
    if (tc.code == 0) {
      // the forwarder answers in order: the probe's Nack comes first only if the command got nothing
      ASSERT_TRUE(c->send(tc.make()));
      ASSERT_TRUE(c->send(makeInterest(std::string("/probe/") + tc.label)));
      auto next = c->receive();
      ASSERT_TRUE(next) << tc.label;
      // A reply to the command would arrive as Data, so the packet kind is enough to tell it from
      // the probe's Nack.
      EXPECT_EQ(next->kind, Kind::Nack) << tc.label << ": the command got a reply";
      continue;
    }
    auto r = c->commandInterest(tc.make());
    ASSERT_TRUE(r) << tc.label << "\n" << fwd.log();
    EXPECT_EQ(r->statusCode, tc.code) << tc.label << ": " << r->statusText;
  }

  // Fixed signature fields do not move this process's signing clock, so later tests still sign
  // with the current time.
  uint64_t nonceSeq = 1;
  // Signs the good parameters with a chosen time and nonce. Without a nonce it takes the next
  // number from the sequence, starting at 2, which stays clear of the 99 used in the table.
  auto signedAt = [&](uint64_t ms, std::optional<uint64_t> nonce = std::nullopt) {
    Name n("/localhost/nfd/rib/register");
    ndn::Block b = good.wireEncode();
    n.append(ndn::name::Component(ndn::tlv::GenericNameComponent, b.wireBuffer()));
    ndn::Interest i(n, 1000ms);
    uint64_t v = nonce ? *nonce : ++nonceSeq;
    ndn::Buffer nb(8);
    // Low byte first: 99 becomes 0x63 followed by seven zero bytes. The order has no meaning to
    // the forwarder; the nonces only have to differ when their numbers do.
    for (int k = 0; k < 8; ++k)
      nb[k] = static_cast<uint8_t>(v >> (8 * k));
    // A separate KeyChain takes the fixed fields, so kc goes on signing with real values.
    ndn::KeyChain k2;
    k2.setFixedSignatureFieldsForTesting(nb, ms);
    k2.sign(i, ndn::SigningInfo::sha256());
    return i;
  };
  // Read once, so the distances between the rows are exact however long the commands take.
  uint64_t now = ndn::time::toUnixTimestampMs(ndn::time::system_clock::now());
  // The rows depend on their order. The last accepted time goes from +30s to +40s to +60s, and
  // each accepted command must be newer than that. Three minutes off is outside the allowed window
  // on either side. The +50s row is new enough and fails only because nonce 99 was used at +40s.
  struct TimeCase {
    const char* label;
    uint64_t ms;
    std::optional<uint64_t> nonce;
    uint32_t code;
  } timeCases[] = {
    {"threeMinutesAhead", now + 3 * 60 * 1000, std::nullopt, 403},
    {"threeMinutesBehind", now - 3 * 60 * 1000, std::nullopt, 403},
    {"withinGrace", now + 30 * 1000, std::nullopt, 200},
    {"olderThanLastAccepted", now + 20 * 1000, std::nullopt, 403},
    {"sameAsLastAccepted", now + 30 * 1000, std::nullopt, 403},
    {"newerWithFreshNonce", now + 40 * 1000, 99, 200},
    {"newerButNonceSeenBefore", now + 50 * 1000, 99, 403},
    {"newerAgain", now + 60 * 1000, std::nullopt, 200},
  };
  for (auto& tc : timeCases) {
    auto r = c->commandInterest(signedAt(tc.ms, tc.nonce));
    ASSERT_TRUE(r) << tc.label;
    EXPECT_EQ(r->statusCode, tc.code) << tc.label << ": " << r->statusText;
  }

  // after all that the face still works
  ASSERT_TRUE(c->send(makeInterest("/still/fine")));
  auto n = c->receive();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->kind, Kind::Nack);
}

// The command format of ndn-cxx up to 0.8.0: timestamp, random, SignatureInfo and SignatureValue
// as the last four name components.
ndn::Interest v02Command(const ndn::nfd::ControlParameters& p, uint64_t timestampMs, bool corruptSignature)
{
  // NDN's non-negative integer: big-endian, in the shortest of 1, 2, 4 or 8 bytes. 300 is above
  // 0xFF, so it takes two bytes, 0x01 0x2C. A present-day time in milliseconds doesn't fit in four
  // bytes and takes eight.
  auto nni = [](uint64_t v) {
    std::vector<uint8_t> b;
    int len = v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFFull ? 4 : 8;
    for (int i = len - 1; i >= 0; --i)
      b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
  };
  Name n("/localhost/nfd/rib/register");
  n.append(ndn::name::Component(ndn::tlv::GenericNameComponent, p.wireEncode().wireBuffer()));
  n.append(ndn::name::Component(ndn::tlv::GenericNameComponent, nni(timestampMs)));
  // Mixing in the timestamp gives each time its own random value and keeps the function
  // repeatable: the same arguments build the same command, byte for byte.
  n.append(ndn::name::Component(ndn::tlv::GenericNameComponent, nni(0x1234567890ABCDEFull ^ timestampMs)));
  n.append(ndn::name::Component(ndn::tlv::GenericNameComponent, {0x16, 0x03, 0x1B, 0x01, 0x00}));
  // Taken before the signature component is added. The digest covers the value of this block, that
  // is the components themselves without the Name's own type and length.
  ndn::Block signedPart = n.wireEncode();
  std::vector<uint8_t> sig{0x17, 0x20};
  // Two header bytes and 32 bytes for the SHA-256 digest, which is written just behind the header.
  sig.resize(2 + 32);
  SHA256(signedPart.value(), signedPart.value_size(), sig.data() + 2);
  // Flipping one bit keeps the component well formed, so the command must fail at the digest check
  // and not while parsing.
  if (corruptSignature)
    sig.back() ^= 1;
  n.append(ndn::name::Component(ndn::tlv::GenericNameComponent, sig));
  return ndn::Interest(n, 1000ms);
}

TEST_F(ForwarderTest, OldCommandFormatIsAccepted)
{
  auto producer = client();
  auto consumer = client();
  ndn::nfd::ControlParameters p;
  p.name = Name("/old");
  uint64_t now = ndn::time::toUnixTimestampMs(ndn::time::system_clock::now());
  // The rows run in order on one face. sameTimestampAgain repeats the first command exactly, so it
  // is a replay. newer passes because its time is above the last accepted one, and fourMinutesOld
  // is refused with a correct digest.
  struct Case {
    const char* label;
    uint64_t ms;
    bool corrupt;
    uint32_t code;
  } cases[] = {
    {"good", now, false, 200},
    {"wrongDigest", now + 10, true, 403},
    {"sameTimestampAgain", now, false, 403},
    {"newer", now + 20, false, 200},
    {"fourMinutesOld", now - 4 * 60 * 1000, false, 403},
  };
  for (auto& tc : cases) {
    auto r = producer->commandInterest(v02Command(p, tc.ms, tc.corrupt));
    ASSERT_TRUE(r) << tc.label;
    EXPECT_EQ(r->statusCode, tc.code) << tc.label << ": " << r->statusText;
  }
  // The refused commands must not have harmed the route that the accepted ones set up.
  ASSERT_TRUE(consumer->send(makeInterest("/old/x")));
  auto got = nextInterest(*producer);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->getName(), Name("/old/x"));
}

// --- PIT -----------------------------------------------------------------------------------

TEST_F(ForwarderTest, AggregationSendsOneInterestUpstream)
{
  auto producer = client();
  auto c1 = client();
  auto c2 = client();
  ASSERT_TRUE(producer->registerPrefix("/agg"));
  ASSERT_TRUE(c1->send(makeInterest("/agg/x")));
  ASSERT_TRUE(c2->send(makeInterest("/agg/x")));
  // The two Interests come over different sockets, so either may be first. The test only needs one
  // to be forwarded and the other to join its entry.
  auto got = nextInterest(*producer);
  ASSERT_TRUE(got);
  EXPECT_FALSE(producer->receive(150ms)) << "the second Interest must be aggregated";
  ASSERT_TRUE(producer->send(makeData("/agg/x", "both")));
  for (auto* c : {c1.get(), c2.get()}) {
    auto p = c->receive();
    ASSERT_TRUE(p);
    ASSERT_EQ(p->kind, Kind::Data);
    EXPECT_EQ(contentOf(p->data), "both");
    EXPECT_FALSE(c->receive(100ms)) << "each downstream gets the Data once";
  }
  // Interests that differ in CanBePrefix are separate entries
  ASSERT_TRUE(c1->send(makeInterest("/agg/y", false)));
  // A new name, because /agg/x could now be answered from the store without reaching the producer.
  ASSERT_TRUE(c2->send(makeInterest("/agg/y", true)));
  EXPECT_TRUE(nextInterest(*producer));
  EXPECT_TRUE(nextInterest(*producer));
}

TEST_F(ForwarderTest, DuplicateNonceFromAnotherFaceIsNacked)
{
  auto producer = client();
  auto c1 = client();
  auto c2 = client();
  ASSERT_TRUE(producer->registerPrefix("/dup"));
  // The long lifetime keeps the first entry pending until the end of the test. Loop detection and
  // retransmission are both judged against it.
  ndn::Interest i = makeInterest("/dup/x", false, false, 2000ms);
  i.setNonce(0xABCD);
  ASSERT_TRUE(c1->send(i));
  // Seeing the Interest at the producer proves that the first copy was handled before the second
  // is sent. Without this wait the other client could become the first sender.
  ASSERT_TRUE(nextInterest(*producer));
  ASSERT_TRUE(c2->send(i));
  auto p = c2->receive();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->kind, Kind::Nack);
  EXPECT_EQ(p->nack.getReason(), NackReason::DUPLICATE);
  EXPECT_EQ(p->interest.getNonce(), 0xABCDu);
  // the same nonce again from the same face is a retransmission, not a loop
  ASSERT_TRUE(c1->send(i));
  // No Nack may come back: the face already has a record in the pending entry, so the repeated
  // nonce isn't taken for a loop.
  EXPECT_FALSE(c1->receive(100ms));
}

TEST_F(ForwarderTest, ExpiredEntryGoesSilentlyAndItsNonceStaysDead)
{
  auto producer = client();
  auto consumer = client();
  ASSERT_TRUE(producer->registerPrefix("/exp"));
  ndn::Interest i = makeInterest("/exp/x", false, false, 200ms);
  i.setNonce(777);
  ASSERT_TRUE(consumer->send(i));
  ASSERT_TRUE(nextInterest(*producer));
  // 500ms against a lifetime of 200ms, so the entry has expired by the time the late Data is sent.
  EXPECT_FALSE(consumer->receive(500ms)) << "nothing is sent downstream on expiry";
  // late Data is unsolicited now: it is not forwarded
  ASSERT_TRUE(producer->send(makeData("/exp/x", "late")));
  EXPECT_FALSE(consumer->receive(200ms));
  // the same nonce again is a loop (dead nonce list); a new nonce is forwarded again... or served
  ASSERT_TRUE(consumer->send(i));
  // The late Data may well be in the store, as unsolicited Data from a local client is admitted by
  // default. A Nack is still expected, so the nonce check must come before the store can answer.
  auto p = consumer->receive();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->kind, Kind::Nack);
  EXPECT_EQ(p->nack.getReason(), NackReason::DUPLICATE);
  // Uses /exp/y because an Interest for /exp/x could be answered from the store and never reach
  // the producer.
  ndn::Interest fresh = makeInterest("/exp/y", false, false, 200ms);
  ASSERT_TRUE(consumer->send(fresh));
  auto again = nextInterest(*producer);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->getName(), Name("/exp/y"));
}

TEST_F(ForwarderTest, UpstreamNackGoesDownstream)
{
  auto producer = client();
  auto consumer = client();
  ASSERT_TRUE(producer->registerPrefix("/n"));
  ASSERT_TRUE(consumer->send(makeInterest("/n/x")));
  auto got = nextInterest(*producer);
  ASSERT_TRUE(got);
  // The Nack encloses the Interest as the producer received it. Its nonce matches the one sent
  // upstream, so the Nack is accepted, and its reason has to reach the consumer unchanged.
  ASSERT_TRUE(producer->send(ndn::lp::encodeNack(ndn::lp::Nack(*got, NackReason::CONGESTION))));
  auto p = consumer->receive();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->kind, Kind::Nack);
  EXPECT_EQ(p->nack.getReason(), NackReason::CONGESTION);
  // a Nack whose nonce matches nothing we sent is ignored
  ASSERT_TRUE(consumer->send(makeInterest("/n/y")));
  got = nextInterest(*producer);
  ASSERT_TRUE(got);
  // Differs from the forwarded Interest in its nonce alone, so the nonce has to be what gets the
  // Nack ignored.
  ndn::Interest other = *got;
  other.setNonce(got->getNonce() + 1);
  ASSERT_TRUE(producer->send(ndn::lp::encodeNack(ndn::lp::Nack(other, NackReason::NO_ROUTE))));
  EXPECT_FALSE(consumer->receive(200ms));
}

// --- robustness ----------------------------------------------------------------------------

struct BadInput {
  const char* label;
  std::vector<uint8_t> bytes;
  // True where the stream can't be followed any further. False where the outer length is good, so
  // the forwarder can skip the packet and find the start of the next one.
  bool faceCloses;
};

class BadInputTable : public ForwarderTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputTable, OnlyTheSenderSuffers)
{
  const BadInput& tc = GetParam();
  auto producer = client();
  auto bystander = client();
  // Registered before the bad bytes are sent, so the checks afterwards don't depend on a new
  // registration.
  ASSERT_TRUE(producer->registerPrefix("/ok"));
  auto bad = client();
  ASSERT_TRUE(bad->sendBytes(tc.bytes));
  if (tc.faceCloses) {
    EXPECT_TRUE(bad->waitClosed()) << tc.label;
  } else {
    // the face survives: a good packet after the bad one is handled
    ASSERT_TRUE(bad->send(makeInterest("/ok/after")));
    auto got = nextInterest(*producer);
    ASSERT_TRUE(got) << tc.label << "\n" << fwd.log();
    EXPECT_EQ(got->getName(), Name("/ok/after"));
  }
  ASSERT_TRUE(bystander->send(makeInterest("/ok/bystander")));
  // Whatever became of the bad face, a client that did nothing wrong must still be served through
  // a route set up earlier.
  auto got = nextInterest(*producer);
  ASSERT_TRUE(got) << tc.label;
  EXPECT_EQ(got->getName(), Name("/ok/bystander"));
  EXPECT_TRUE(fwd.running());
}

std::vector<uint8_t> oversizeData()
{
  // a well-formed Data TLV of 9000 bytes
  std::vector<uint8_t> v{0x06, 0xFD, 0x23, 0x24};
  // 0x2324 is 8996, and with the four header bytes the packet is 9000 bytes long. Its length field
  // is true; it is refused because it exceeds NDN's limit of 8800 bytes.
  v.resize(4 + 0x2324, 0x00);
  return v;
}

INSTANTIATE_TEST_SUITE_P(
  Cases, BadInputTable,
  ::testing::Values(
    BadInput{"hugeLength", {0x05, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, true},
    BadInput{"garbage", std::vector<uint8_t>(20000, 0xFF), true},
    BadInput{"oversizePacket", oversizeData(), true},
    BadInput{"interestWithoutName", {0x05, 0x06, 0x0A, 0x04, 0x01, 0x02, 0x03, 0x04}, false},
    BadInput{"truncatedInnerTlv", {0x05, 0x05, 0x07, 0x07, 0x08, 0x01, 0x61}, false},
    BadInput{"unknownOuterType", {0x80, 0x02, 0x01, 0x02}, false},
    BadInput{"badLpHeader", {0x64, 0x06, 0x51, 0x01, 0x00, 0x50, 0x01, 0x05}, false},
    BadInput{"emptyNameInterest", {0x05, 0x08, 0x07, 0x00, 0x0A, 0x04, 0x01, 0x02, 0x03, 0x04}, false},
    BadInput{"dataWithoutSignature", {0x06, 0x05, 0x07, 0x03, 0x08, 0x01, 0x61}, false}),
  [](const auto& info) { return std::string(info.param.label); });

TEST_F(ForwarderTest, MutatedPacketsInGoodFramingNeverHurtTheDaemon)
{
  // valid packets of every kind the daemon parses, with bytes inside them changed at random;
  // the outer TYPE and LENGTH stay, so the framing holds and every mutant reaches the decoders
  auto producer = client();
  ASSERT_TRUE(producer->registerPrefix("/m"));
  ndn::KeyChain kc;
  std::vector<ndn::Block> seeds;
  seeds.push_back(makeInterest("/m/a/b", true, true).wireEncode());
  seeds.push_back(makeData("/m/a/b", "content", 1000ms).wireEncode());
  ndn::Interest withParams = makeInterest("/m/p");
  uint8_t params[] = {0x81, 0x03, 'a', '-', 'b'};
  withParams.setParameters(params, sizeof(params));
  seeds.push_back(withParams.wireEncode());
  seeds.push_back(ndn::lp::encodeNack(ndn::lp::Nack(makeInterest("/m/n"), NackReason::NO_ROUTE)));
  ndn::nfd::ControlParameters cp;
  cp.name = Name("/m/reg");
  cp.cost = 3;
  ndn::Interest cmd;
  ASSERT_TRUE(ndn::nfd::makeCommandInterest("rib", "register", cp, kc, ndn::SigningInfo::sha256(), cmd));
  seeds.push_back(cmd.wireEncode());
  ndn::lp::Packet lp;
  lp.fragment = makeData("/m/lp", "x").wireEncode();
  lp.pitToken = std::vector<uint8_t>{9, 9};
  seeds.push_back(lp.wireEncode());

  // A fixed start value makes each run send the same mutants, so a failure can be repeated.
  uint32_t rng = 12345;
  auto next = [&] {
    // A linear congruential generator that relies on unsigned wraparound at 32 bits. The low bits
    // of such a generator repeat after a few steps, so the lowest byte is dropped.
    rng = rng * 1103515245u + 12345u;
    return rng >> 8;
  };
  auto fuzzer = client();
  for (int round = 0; round < 40; ++round) {
    for (int k = 0; k < 50; ++k) {
      const ndn::Block& seed = seeds[next() % seeds.size()];
      std::vector<uint8_t> w = seed.wireBuffer();
      // Whole packet minus its value: the length of the outer type and length fields, which must
      // stay as they are.
      size_t header = w.size() - seed.value_size();
      size_t flips = 1 + next() % 4;
      // One to four writes, each behind the header. The size test also keeps the modulo below from
      // dividing by zero if a packet has no value. A write may hit the same place twice or put
      // back the same byte.
      for (size_t f = 0; f < flips && w.size() > header; ++f)
        w[header + next() % (w.size() - header)] = static_cast<uint8_t>(next());
      ASSERT_TRUE(fuzzer->sendBytes(w)) << "the daemon closed a face whose framing was good";
    }
    // a bystander still gets through after each batch
    auto bystander = client();
    // The round number makes each probe's name new, so it can be neither joined to an earlier
    // pending probe nor answered from the store.
    ASSERT_TRUE(bystander->send(makeInterest(Name("/m/probe").appendNumber(ndn::tlv::SequenceNumNameComponent, round))));
    bool reached = false;
    // Mutants that still parse as Interests under /m reach the producer too and have to be read
    // past. A round sends only 50 of them, so 100 reads leave room.
    for (int tries = 0; tries < 100 && !reached; ++tries) {
      auto p = producer->receive(2000ms);
      ASSERT_TRUE(p) << "round " << round << "\n" << fwd.log();
      reached = p->kind == Kind::Interest && Name("/m/probe").isPrefixOf(p->interest.getName());
    }
    ASSERT_TRUE(reached) << "round " << round;
    ASSERT_TRUE(fwd.running());
  }
}

TEST_F(ForwarderTest, TruncatedPacketThenCloseLeavesOthersAlone)
{
  auto producer = client();
  ASSERT_TRUE(producer->registerPrefix("/ok"));
  {
    // The block limits this client's life, so its socket closes right after the partial packet is
    // written.
    auto cut = client();
    ndn::Block w = makeInterest("/ok/cut").wireEncode();
    // The length field promises three bytes more than are sent, so the forwarder is still waiting
    // for the rest when the face closes.
    ASSERT_TRUE(cut->sendBytes(w.wire(), w.size() - 3));  // peer goes away mid-packet
  }
  auto c = client();
  ASSERT_TRUE(c->send(makeInterest("/ok/next")));
  auto got = nextInterest(*producer);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->getName(), Name("/ok/next"));
}

TEST_F(ForwarderTest, LpWrappedPacketsAreAccepted)
{
  auto producer = client();
  auto consumer = client();
  ASSERT_TRUE(producer->registerPrefix("/lp"));
  ndn::lp::Packet lp;
  lp.fragment = makeInterest("/lp/x").wireEncode();
  lp.pitToken = std::vector<uint8_t>{1, 2, 3, 4};
  ASSERT_TRUE(consumer->send(lp.wireEncode()));
  ASSERT_TRUE(nextInterest(*producer));
  ndn::lp::Packet dl;
  dl.fragment = makeData("/lp/x", "wrapped").wireEncode();
  // An optional header field on the way back, to show that a wrapped Data with more than a
  // fragment is still delivered.
  dl.congestionMark = 1;
  ASSERT_TRUE(producer->send(dl.wireEncode()));
  auto p = consumer->receive();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->kind, Kind::Data);
  EXPECT_EQ(contentOf(p->data), "wrapped");
  // The producer's packet carried no token, so this one must come from what the forwarder kept
  // with the consumer's pending Interest.
  ASSERT_TRUE(p->lp.pitToken) << "the downstream's PIT token is echoed";
  EXPECT_EQ(*p->lp.pitToken, (std::vector<uint8_t>{1, 2, 3, 4}));
}

struct LpCase {
  const char* label;
  // Alters a link packet that would otherwise be forwarded, so the change it makes is the one
  // reason for the drop.
  std::function<void(ndn::lp::Packet&)> set;
};

class LpRefusalTable : public ForwarderTest, public ::testing::WithParamInterface<LpCase> {};

TEST_P(LpRefusalTable, InterestIsDroppedFaceStays)
{
  auto producer = client();
  auto consumer = client();
  ASSERT_TRUE(producer->registerPrefix("/lpr"));
  ndn::lp::Packet lp;
  lp.fragment = makeInterest("/lpr/refused").wireEncode();
  GetParam().set(lp);
  ASSERT_TRUE(consumer->send(lp.wireEncode()));
  // Sent on the same face right after the altered packet. It shows that the face is still open,
  // and it gives the producer something to receive, so the drop is proved by order and not by
  // waiting.
  ASSERT_TRUE(consumer->send(makeInterest("/lpr/plain")));
  auto got = nextInterest(*producer);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->getName(), Name("/lpr/plain")) << GetParam().label << " was forwarded";
}

INSTANTIATE_TEST_SUITE_P(
  Cases, LpRefusalTable,
  ::testing::Values(LpCase{"nextHopFaceId", [](ndn::lp::Packet& p) { p.nextHopFaceId = 256; }},
                    LpCase{"cachePolicyOnInterest", [](ndn::lp::Packet& p) { p.cachePolicy = 1; }},
                    LpCase{"secondFragment",
                           [](ndn::lp::Packet& p) {
                             // The index counts from zero: this claims to be the second of two
                             // pieces, and the first is never sent.
                             p.fragIndex = 1;
                             p.fragCount = 2;
                           }}),
  [](const auto& info) { return std::string(info.param.label); });

TEST_F(ForwarderTest, NoCacheDataIsDeliveredButNotStored)
{
  auto producer = client();
  auto consumer = client();
  ASSERT_TRUE(producer->registerPrefix("/nc"));
  ASSERT_TRUE(consumer->send(makeInterest("/nc/x")));
  ASSERT_TRUE(nextInterest(*producer));
  ndn::lp::Packet lp;
  lp.fragment = makeData("/nc/x", "once").wireEncode();
  // Value 1 is the NoCache policy. It stays set on lp and also applies to the second fragment sent
  // below.
  lp.cachePolicy = 1;
  ASSERT_TRUE(producer->send(lp.wireEncode()));
  auto p = consumer->receive();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->kind, Kind::Data);
  // not cached: the next Interest goes to the producer again
  ASSERT_TRUE(consumer->send(makeInterest("/nc/x")));
  auto again = nextInterest(*producer);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->getName(), Name("/nc/x"));
  // unsolicited NoCache Data is not admitted either
  lp.fragment = makeData("/nc/y", "unsolicited").wireEncode();
  ASSERT_TRUE(producer->send(lp.wireEncode()));
  // As the put gets no reply, this round trip makes sure that the Data has been handled before the
  // consumer asks for it.
  ASSERT_TRUE(producer->registerPrefix("/sync"));
  ASSERT_TRUE(consumer->send(makeInterest("/nc/y")));
  // /nc still has its route, so a store miss shows up as an Interest here, whereas a stored copy
  // would have gone straight to the consumer.
  auto y = nextInterest(*producer);
  ASSERT_TRUE(y);
  EXPECT_EQ(y->getName(), Name("/nc/y"));
}

// --- process -------------------------------------------------------------------------------

TEST(ForwarderProcessTest, RefusesSecondInstanceAndCleansUp)
{
  ForwarderProcess first;
  ASSERT_TRUE(first.ok()) << first.log();
  // the fixture's second daemon gets its own path; start one by hand on the first one's path
  pid_t pid = ::fork();
  // The child becomes the second daemon. If exec fails it leaves through _exit, which skips the
  // destructors and exit handlers copied from the test process.
  if (pid == 0) {
    // Keeps the expected refusal message out of the test's output.
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDERR_FILENO);
    ::execl(NDN_FORWARDER_PATH, NDN_FORWARDER_PATH, "--socket", first.socketPath().c_str(), nullptr);
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // The second instance must give up by itself with an error status; death by a signal doesn't
  // count as a refusal.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_NE(WEXITSTATUS(st), 0);
  EXPECT_TRUE(first.running());
  // Copied now because the path is needed again after the daemon has been stopped.
  std::string path = first.socketPath();
  struct stat sb{};
  EXPECT_EQ(::stat(path.c_str(), &sb), 0);
  // Read and write for everyone: connecting to a Unix socket needs write permission, so clients of
  // other users can use the forwarder.
  EXPECT_EQ(sb.st_mode & 0777, 0666u);
  // stop gives a raw wait status, which is why it goes through WIFEXITED before the exit code is
  // read.
  int status = first.stop();
  ASSERT_TRUE(WIFEXITED(status)) << first.log();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(::stat(path.c_str(), &sb), 0) << "socket file removed on SIGTERM";
  EXPECT_NE(first.log().find("counters:"), std::string::npos) << "counters printed at exit";
}

TEST(ForwarderProcessTest, CountersOnSigusr1)
{
  ForwarderProcess fwd;
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  RawClient c(fwd.socketPath());
  ASSERT_TRUE(c.send(makeInterest("/counted")));
  // Waiting for the reply makes sure that the Interest has been handled and counted before the
  // signal asks for the numbers.
  ASSERT_TRUE(c.receive());  // the NoRoute Nack
  ::kill(fwd.pid(), SIGUSR1);
  bool printed = false;
  // The signal is handled at some later moment, so the log is polled, 200 times 10ms or about two
  // seconds at most.
  for (int i = 0; i < 200 && !printed; ++i) {
    printed = fwd.log().find("counters:") != std::string::npos;
    if (!printed)
      std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(printed) << fwd.log();
  std::string log = fwd.log();
  // One Interest for an unrouted name has to show as one no-route event and, on the client's face,
  // as no Interests, no Data and one Nack sent.
  EXPECT_NE(log.find("no-route 1"), std::string::npos) << log;
  EXPECT_NE(log.find("out 0i 0d 1n"), std::string::npos) << "per-face counters\n" << log;
  EXPECT_TRUE(fwd.running());
}

TEST(ForwarderProcessTest, StaleSocketFileIsReplaced)
{
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
  // characters.
  char dir[] = "/tmp/ndnfwd-stale-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/sub/nfd.sock";
  // a socket file nobody listens on, as a crashed daemon leaves it
  ASSERT_EQ(::mkdir((std::string(dir) + "/sub").c_str(), 0755), 0);
  // bind creates the file, and closing the descriptor doesn't remove it. Since listen is never
  // called, a connection to the path is refused from then on.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and one byte is left out of the copy, so the path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  // Started by hand because the daemon has to use the path prepared above.
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDERR_FILENO);
    ::execl(NDN_FORWARDER_PATH, NDN_FORWARDER_PATH, "--socket", path.c_str(), nullptr);
    ::_exit(127);
  }
  bool up = false;
  // Each try makes a new client, since a refused one is of no more use. A connection proves that
  // the dead file was replaced by a listening socket. The limit is about ten seconds of sleeping.
  for (int i = 0; i < 1000 && !up; ++i) {
    RawClient c(path);
    up = c.connected();
    if (!up)
      std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(up);
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A clean exit also has to remove the socket file, because rmdir below works only on empty
  // directories.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  ::rmdir((std::string(dir) + "/sub").c_str());
  ::rmdir(dir);
}

} // namespace
