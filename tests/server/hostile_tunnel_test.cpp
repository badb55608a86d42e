// Third parties on the same forwarder, made of raw packets, against a live tunnel connection
// (real server, real TCP target, a client on Ndn_socket): each attempt is refused and the
// victim's bytes come back byte-exact.
#include "server_harness.hpp"
#include "tests/common/forwarder_process.hpp"

#include "ndn/face.hpp"
#include "varnel/PriorQueuePool/PriorQueue.h"
#include "ndn/security/key-chain.hpp"
#include "ndn/security/crypto.hpp"
#include "varnel/secure/channel.hpp"
#include "varnel/secure/handshake.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>

using namespace h5;

namespace {

// A program that only shares the forwarder: it serves Data and sends announcements and resets.
class Intruder {
public:
  // The outcome of connect() is stored before the thread starts, so a test can read ok without
  // locking. From then on the face's callbacks run on the loop thread, not on the test's.
  Intruder() {
    ok = face.connect().ok();
    loop = std::thread([this] { face.processEvents(ndn::time::milliseconds::zero(), true); });
  }
  // The shutdown has to come first: the loop was asked to keep running, so a join without it would
  // wait on a thread that has no reason to end. The face is still alive during the join because
  // members are destroyed after this body.
  ~Intruder() {
    face.shutdown();
    loop.join();
  }
  // Builds header plus payload as the content of one Data. The header numbers are fixed at 0, so
  // the name passed in has to end in segment 0, as the one from inject does.
  void put(const std::string& name, const std::string& payload) {
    // The one segment of a message, as a writer makes it.
    std::string c(SEGMENT_HEADER, '\0');
    SegmentHeader::write(&c[0], 0, 0, static_cast<uint32_t>(payload.size()));
    c += payload;
    ndn::Data d{ndn::Name(name)};
    d.setContent(reinterpret_cast<const uint8_t*>(c.data()), c.size());
    // Signing comes after the content is set because the signature covers the name and the
    // content.
    keyChain.sign(d);
    face.put(d);
  }
  // The text travels in the Interest's parameters under the given block type, and the name only
  // says whom it addresses. The three callbacks are empty because no case depends on an answer;
  // the effect is judged from the victim's stream and the server's trace.
  void send(const std::string& name, uint32_t type, const std::string& text) {
    ndn::Interest i{ndn::Name(name), std::chrono::milliseconds(1000)};
    i.setMustBeFresh(true);
    i.setParameters(ndn::encoding::makeBinaryBlock(type, text.data(), text.size()));
    face.expressInterest(i, [](const ndn::Interest&, const ndn::Data&) {},
                         [](const ndn::Interest&, const ndn::lp::Nack&) {}, [](const ndn::Interest&) {});
  }
  // One message {base}0 announced to the prefix `to`.
  void inject(const std::string& to, const std::string& base, const std::string& payload) {
    // The Data goes out before the announcement, so that a receiver that acted on the announcement
    // could find the segment. With base /h16evil/app/1/ and to /h16client/0, the Data is
    // /h16evil/app/1/0 and the Interest /h16client/0/1/1 carries the range /h16evil/app/1/0-1,
    // whose end is exclusive.
    put(base + "0", payload);
    send(to + "/1/1", 129, base + "0-1");
  }
  // The range 0-0 is empty, which marks the end of a stream, so no Data has to be put for it.
  void endStream(const std::string& to, const std::string& base) { send(to + "/1/0", 129, base + "0-0"); }

  // What the forwarder's store answers for name (CanBePrefix: the first Data under it).
  bool fetch(const std::string& name, bool canBePrefix, ndn::Data& out) {
    // Blocks the calling thread until the loop thread delivers Data, a Nack or a timeout, so it
    // must not be called from a face callback. The result is false, with out untouched, when no
    // Data came.
    ndn::Interest i{ndn::Name(name), std::chrono::milliseconds(1000)};
    i.setCanBePrefix(canBePrefix);
    // The promise is shared because the callbacks are kept by the face and run on another thread.
    // Each of the three outcomes sets it, so the wait below ends at the latest when the Interest's
    // lifetime of 1000 ms has passed.
    auto got = std::make_shared<std::promise<std::optional<ndn::Data>>>();
    face.expressInterest(i, [got](const ndn::Interest&, const ndn::Data& d) { got->set_value(d); },
                         [got](const ndn::Interest&, const ndn::lp::Nack&) { got->set_value(std::nullopt); },
                         [got](const ndn::Interest&) { got->set_value(std::nullopt); });
    std::optional<ndn::Data> d = got->get_future().get();
    if (d) out = *d;
    return d.has_value();
  }
  // One message {base}900000 announced to `to`, both packets made by `sign` (a key of the
  // intruder's own, or a signature taken from another connection's packet).
  void injectSigned(const std::string& to, const std::string& base, const std::string& payload,
                    const std::function<void(ndn::Data&)>& signData, const std::function<void(ndn::Interest&)>& signInterest) {
    // The number 900000 lies far beyond what a victim that sends 80000 bytes reaches, so the name
    // does not clash with a genuine segment even when base is the one the victim's peer really
    // uses.
    std::string c(SEGMENT_HEADER, '\0');
    SegmentHeader::write(&c[0], 900000, 900000, static_cast<uint32_t>(payload.size()));
    c += payload;
    ndn::Data d{ndn::Name(base + "900000")};
    d.setContent(reinterpret_cast<const uint8_t*>(c.data()), c.size());
    // The callback gets the finished name and content. A real signer therefore covers this
    // payload, while a callback that pastes in a borrowed signature leaves one made for other
    // bytes.
    signData(d);
    face.put(d);
    std::string range = base + "900000-900001";
    ndn::Interest i{ndn::Name(to + "/1/900001"), std::chrono::milliseconds(1000)};
    i.setMustBeFresh(true);
    i.setParameters(ndn::encoding::makeBinaryBlock(129, range.data(), range.size()));
    // The parameters must be in place before this call, since an Interest signature covers them.
    signInterest(i);
    face.expressInterest(i, [](const ndn::Interest&, const ndn::Data&) {},
                         [](const ndn::Interest&, const ndn::lp::Nack&) {}, [](const ndn::Interest&) {});
  }

  bool ok = false;
  ndn::Face face;
  ndn::KeyChain keyChain;

private:
  std::thread loop;
};

struct Victim {
  std::string client;  // its client prefix
  std::string conn;    // the server's connection prefix
};

struct Case {
  const char* what;
  bool atRendezvous;   // acts before the victim has its connection prefix
  bool towardServer;   // the server's connection process is to trace the refusal
  // Runs on the test's thread and gets both prefixes, so one case can address either end of the
  // connection.
  std::function<void(Intruder&, const Victim&)> act;
};

// One forwarder and one server serve all cases of a test, so connection numbers and the server's
// trace carry on from case to case. server_ is declared after fwd_ and thus would also be
// destroyed before it.
class HostileTunnel : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(fwd_.ok()) << fwd_.log();
    // This has to precede the server's start, because ServerProcess copies the environment in its
    // constructor.
    fwd_.exportTransport();
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"-s", prefix_});
    // An announcement sent before this line appears could reach a base prefix that is not being
    // served yet.
    ASSERT_TRUE(server_->wait_for("Waitting connection [socks5-server] ...\n")) << server_->out() << server_->err();
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and then there may be no server. The error
    // output has to be read before the reset below, because the destructor deletes the file.
    if (server_) {
      EXPECT_EQ(server_->unexpected_err(), "");
    }
    server_.reset();
  }

  ForwarderProcess fwd_;
  std::string prefix_ = "/h16/srv";
  std::unique_ptr<ServerProcess> server_;
};

// Each case gets a new intruder and a new victim. The intruder acts either while the victim waits
// for its connection prefix or between two bursts of echoed data, and afterwards the whole stream
// must still match and end normally.
TEST_F(HostileTunnel, EveryThirdPartyIsRefusedAndTheVictimFinishesByteExact) {
  const std::string evil = "/h16evil/";
  const Case cases[] = {
    {"injection toward the application", false, false,
     [&](Intruder& x, const Victim& v) {
       x.inject(v.client, evil + "app/1/", "INJECTED");
       x.inject(v.client, v.conn + "/77/", "INJECTED");  // under the peer's prefix, other stamp
     }},
    {"injection toward the target", false, true,
     [&](Intruder& x, const Victim& v) {
       x.inject(v.conn, evil + "tgt/1/", "INJECTED");
       // The name lies under the real client's prefix but with stamp 77, so a check of the prefix
       // alone would let it through.
       x.inject(v.conn, v.client + "/77/", "INJECTED");
     }},
    {"a forced end of stream and reset from a third party", false, true,
     [&](Intruder& x, const Victim& v) {
       x.endStream(v.client, evil + "eos/1/");
       x.endStream(v.client, v.conn + "/77/");
       x.endStream(v.conn, evil + "eos/2/");
       x.endStream(v.conn, v.client + "/77/");
       // The reset names the opposite end as its sender, again with a stamp that end does not use.
       x.send(v.client + "/77/reset", 130, v.conn + "/77/");
       x.send(v.conn + "/77/reset", 130, v.client + "/77/");
     }},
    {"a fake connection prefix at the rendezvous", true, false,
     [&](Intruder& x, const Victim& v) {
       // The client takes the first message it accepts as its connection prefix. If one of these
       // five got through, conn_prefix() would be /h16evil/conn and the comparison with v.conn
       // would fail.
       for (int i = 0; i < 5; ++i) x.inject(v.client, evil + "conn/" + std::to_string(i) + "/", "/h16evil/conn");
     }},
    {"1100 foreign senders to a live connection", false, true,
     [&](Intruder& x, const Victim& v) {
       // Every i gives a new sender base, so each end sees 1100 different senders, 2200
       // announcements in total.
       for (int i = 0; i < 1100; ++i) {
         x.endStream(v.client, evil + "many/" + std::to_string(i) + "/");
         x.endStream(v.conn, evil + "many/" + std::to_string(i) + "/");
       }
     }},
  };
  TcpTarget echo(TcpTarget::Mode::Echo);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Intruder x;
    ASSERT_TRUE(x.ok);
    // The connection prefix is predicted from the server's numbering: the first case expects
    // /h16/srv0, the next /h16/srv1. This holds only while each case opens exactly one connection,
    // and the check on conn_prefix() below enforces it.
    Victim v{"/h16client/" + std::to_string(n), prefix_ + std::to_string(n)};
    ++n;
    TestClient client(v.client);
    ASSERT_TRUE(client.announce(prefix_, v.client));
    // The announcement is out but the answer has not been read, so foreign messages compete with
    // the server's for the place of the first message.
    if (c.atRendezvous) c.act(x, v);
    ASSERT_TRUE(client.take_connection()) << server_->out();
    ASSERT_EQ(client.conn_prefix(), v.conn);
    std::string reply;
    ASSERT_TRUE(client.socks_connect(echo.port(), reply));
    // SOCKS version 5 and reply code 0, success. The initializer list keeps the zero byte, which a
    // plain string literal would lose.
    ASSERT_EQ(reply.substr(0, 2), std::string({5, 0}));
    std::string first = pattern(30000, 1), second = pattern(50000, 2);
    ASSERT_EQ(client.write(first), 30000);
    std::string got;
    // Reading the first burst back proves that the relay works in both directions before the
    // intruder acts.
    ASSERT_EQ(client.read_exact(got, first.size()), 30000);
    if (!c.atRendezvous) c.act(x, v);
    // Gives the foreign packets time to arrive before the second burst, so that they meet a
    // connection still in use.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(client.write(second), 50000);
    std::string rest;
    client.write_end();
    EXPECT_TRUE(client.read_to_end(rest));
    // Compared inside EXPECT_TRUE so that a failure prints a byte count instead of 80000 raw
    // bytes.
    EXPECT_TRUE(got + rest == first + second) << got.size() + rest.size() << " bytes back";
    EXPECT_EQ(client.sock().ending(), StreamEnd::EndOfStream);
    if (c.towardServer) {
      EXPECT_NE(server_->out().find("announcement refused: " + evil), std::string::npos) << server_->out();
    }
  }
}

// A client on Ndn_socket that does the keyed rendezvous as the client program does.
struct KeyedClient {
  explicit KeyedClient(const std::string& own) : own(own), client(own) {}
  // Sends the own prefix with the handshake hello, then derives the keys from the server's answer.
  // It returns false at the first step that fails, and conn is set only once the keys are agreed.
  bool rendezvous(const std::string& server) {
    if (!secure::ClientHandshake::start(false, nullptr, hs).ok()) return false;
    // The prefix and the binary hello are joined by a single zero byte. It is built by count
    // because an empty-looking literal would append nothing.
    std::string msg = own + std::string(1, '\0') + std::string(hs.helloWire().begin(), hs.helloWire().end());
    if (!client.announce(server, msg)) return false;
    std::string answer;
    if (client.sock().read_message(answer) <= 0) return false;
    secure::RendezvousParts parts = secure::splitRendezvous(answer);
    secure::ServerAccept accept;
    std::string why;
    secure::Agreement agreed;
    // The order matters: finish may only see an accept that parse has filled. It also receives
    // both prefixes, the client's own and the one from the answer.
    if (!secure::parse(reinterpret_cast<const uint8_t*>(parts.extension.data()), parts.extension.size(), accept, why) ||
        !hs.finish(accept, own, parts.prefix, agreed).ok())
      return false;
    // The client receives with the down keys and sends with the up keys. Both channels are
    // installed before the destination changes, so nothing goes to the connection prefix without
    // them.
    client.sock().set_receive_channel(std::make_shared<secure::Channel>(agreed.keys.down, agreed.encrypt));
    client.sock().set_send_channel(std::make_shared<secure::Channel>(agreed.keys.up, agreed.encrypt));
    conn = parts.prefix;
    client.sock().set_daddr(conn.c_str());
    return true;
  }
  std::string own, conn;
  TestClient client;
  secure::ClientHandshake hs;
};

// The segment base of the first Data the store holds under prefix, and that Data.
std::string firstBase(Intruder& x, const std::string& prefix, ndn::Data* first = nullptr) {
  // Asks for any Data under prefix and drops the last name component, the segment number:
  // /h16/srv0/12/0 gives /h16/srv0/12/. An empty string means that nothing was found.
  ndn::Data d;
  if (!x.fetch(prefix, true, d)) return "";
  if (first) *first = d;
  return d.getName().getPrefix(-1).toUri() + "/";
}

// Makes a key pair of parts that do not belong together: a random MAC key under the key id seen in
// sample. A receiver thus recognises the id and only the HMAC itself can give the packet away.
secure::DirectionKeys keysWithId(const ndn::Data& sample) {
  secure::DirectionKeys k;
  EXPECT_TRUE(ndn::security::crypto::randomBytes(k.mac.data(), k.mac.size()).ok());
  const auto& info = sample.getSignatureInfo();
  // The size check keeps the copy within k.id.
  if (info.hasKeyDigest() && info.getKeyDigest().size() == k.id.size())
    std::copy(info.getKeyDigest().begin(), info.getKeyDigest().end(), k.id.begin());
  return k;
}

TEST_F(HostileTunnel, KeyedConnectionRefusesForgedReplayedAndWronglyKeyedPackets) {
  struct Party {
    std::string to;    // whose prefix is addressed
    std::string base;  // the sender base its socket has pinned
  };
  // Both directions: toward the application (the server's base, learnt from the store) and
  // toward the target (the client's base after its rendezvous stamp).
  auto targets = [](Intruder& x, const KeyedClient& v, std::vector<Party>& out) {
    std::string serverBase = firstBase(x, v.conn);
    // The client has used two stamps, and this one gives the other: /h16keyed/0/12/ becomes
    // /h16keyed/0/120/.
    std::string rendezvousBase = firstBase(x, v.own);
    ASSERT_FALSE(serverBase.empty());
    ASSERT_FALSE(rendezvousBase.empty());
    // A connection socket's stamp gains a "0" when it gets its destination.
    std::string clientBase = rendezvousBase.substr(0, rendezvousBase.size() - 1) + "0/";
    ndn::Data greeting;
    // The client's base was derived, not observed, so its segment 0 must exist under exactly that
    // name before the cases rely on it.
    ASSERT_TRUE(x.fetch(clientBase + "0", false, greeting)) << clientBase;
    out = {{v.own, serverBase}, {v.conn, clientBase}};
  };
  struct KeyedCase {
    const char* what;
    const char* why;  // the refusal the server traces
    std::function<void(Intruder&, const Party&, const KeyedClient& witness)> act;
  };
  const KeyedCase cases[] = {
    {"a forged segment", "signature type 0, not HMAC-SHA256",
     [](Intruder& x, const Party& p, const KeyedClient&) {
       x.injectSigned(p.to, p.base, "FORGED", [&x](ndn::Data& d) { x.keyChain.sign(d); },
                      [&x](ndn::Interest& i) { x.keyChain.sign(i); });
     }},
    {"a segment signed for another connection", "not this connection's key",
     [](Intruder& x, const Party& p, const KeyedClient& w) {
       // The witness connection's method reply, signed with its own key.
       ndn::Data donor;
       // The type check makes sure the borrowed signature is a keyed one; otherwise the packet
       // would be refused for its type and not for its key.
       ASSERT_TRUE(x.fetch(firstBase(x, w.conn) + "1", false, donor));
       ASSERT_EQ(donor.getSignatureInfo().getSignatureType(), secure::SIGNATURE_HMAC_SHA256);
       ndn::Buffer sig(donor.getSignatureValue().value(), donor.getSignatureValue().value_end());
       ndn::SignatureInfo info = donor.getSignatureInfo();
       x.injectSigned(
         p.to, p.base, "REPLAYED",
         [&](ndn::Data& d) { d.setSignatureInfo(info); d.setSignatureValue(sig); },
         [&](ndn::Interest& i) {
           // Data and Interests carry the signature info under different TLV types, so it is
           // encoded again here.
           i.setSignature(info.wireEncode(ndn::tlv::InterestSignatureInfo), ndn::Block(ndn::tlv::InterestSignatureValue, sig));
         });
     }},
    {"a reset under the peer's own base, unsigned", "not a signed Interest",
     [](Intruder& x, const Party& p, const KeyedClient&) { x.send(p.to + "/77/reset", 130, p.base); }},
    {"a wrong key under the connection's key id", "bad HMAC",
     [](Intruder& x, const Party& p, const KeyedClient&) {
       ndn::Data sample;
       // Segment 1 exists in both directions by now: the server's method reply and the client's
       // CONNECT request.
       ASSERT_TRUE(x.fetch(p.base + "1", false, sample));
       secure::SegmentAuth wrong(keysWithId(sample));
       x.injectSigned(p.to, p.base, "WRONGKEY", [&](ndn::Data& d) { ASSERT_TRUE(wrong.sign(d).ok()); },
                      [&](ndn::Interest& i) { ASSERT_TRUE(wrong.sign(i).ok()); });
     }},
  };
  TcpTarget echo(TcpTarget::Mode::Echo);
  // The witness stays open through all cases, because its stored method reply supplies the
  // borrowed signature.
  KeyedClient witness("/h16keyed/witness");
  ASSERT_TRUE(witness.rendezvous(prefix_)) << server_->out();
  std::string reply;
  ASSERT_TRUE(witness.client.socks_connect(echo.port(), reply));
  int n = 0;
  for (const KeyedCase& c : cases) {
    SCOPED_TRACE(c.what);
    Intruder x;
    ASSERT_TRUE(x.ok);
    KeyedClient v("/h16keyed/" + std::to_string(n++));
    ASSERT_TRUE(v.rendezvous(prefix_)) << server_->out();
    ASSERT_TRUE(v.client.socks_connect(echo.port(), reply));
    ASSERT_EQ(reply.substr(0, 2), std::string({5, 0}));
    std::string first = pattern(30000, 3), second = pattern(50000, 4);
    ASSERT_EQ(v.client.write(first), 30000);
    std::string got;
    ASSERT_EQ(v.client.read_exact(got, first.size()), 30000);
    std::vector<Party> parties;
    // Runs after the first round trip, when packets of both ends have passed through the store.
    targets(x, v, parties);
    // An ASSERT that fails in the lambda leaves only the lambda, with parties still empty, so this
    // check is what stops the test.
    ASSERT_EQ(parties.size(), 2u);
    // The closing bracket is left out, so why may be just the beginning of the printed reason.
    const std::string refusal = std::string("fails the connection's key check (") + c.why;
    size_t before = 0;
    // The trace is shared by all connections and may already hold this reason. Counting first and
    // then waiting for one more ties the refusal to this case.
    for (size_t p = server_->out().find(refusal); p != std::string::npos; p = server_->out().find(refusal, p + 1)) ++before;
    for (const Party& p : parties) c.act(x, p, witness);
    // The server's connection process says why it refused the announcement.
    EXPECT_TRUE(server_->wait_for(refusal, std::chrono::milliseconds(20000), before + 1)) << server_->out();
    ASSERT_EQ(v.client.write(second), 50000);
    std::string rest;
    v.client.write_end();
    EXPECT_TRUE(v.client.read_to_end(rest));
    EXPECT_TRUE(got + rest == first + second) << got.size() + rest.size() << " bytes back";
    // The end mark reaches the ring a moment before the socket records why the stream ended.
    for (int i = 0; i < 200 && v.client.sock().ending() == StreamEnd::Open; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(v.client.sock().ending(), StreamEnd::EndOfStream);
  }
}

}  // namespace
