// Third parties on the same forwarder, made of raw packets, against a live tunnel connection
// (real server, real TCP target, a client on Ndn_socket): each attempt is refused and the
// victim's bytes come back byte-exact.
#include "server_harness.hpp"
#include "tests/common/forwarder_process.hpp"

#include "ndn/face.hpp"
#include "varnel/PriorQueuePool/PriorQueue.h"
#include "ndn/security/key-chain.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace h5;

namespace {

// A program that only shares the forwarder: it serves Data and sends announcements and resets.
class Intruder {
public:
  Intruder() {
    ok = face.connect().ok();
    loop = std::thread([this] { face.processEvents(ndn::time::milliseconds::zero(), true); });
  }
  ~Intruder() {
    face.shutdown();
    loop.join();
  }
  void put(const std::string& name, const std::string& payload) {
    // The one segment of a message, as a writer makes it.
    std::string c(SEGMENT_HEADER, '\0');
    SegmentHeader::write(&c[0], 0, 0, static_cast<uint32_t>(payload.size()));
    c += payload;
    ndn::Data d{ndn::Name(name)};
    d.setContent(reinterpret_cast<const uint8_t*>(c.data()), c.size());
    keyChain.sign(d);
    face.put(d);
  }
  void send(const std::string& name, uint32_t type, const std::string& text) {
    ndn::Interest i{ndn::Name(name), std::chrono::milliseconds(1000)};
    i.setMustBeFresh(true);
    i.setParameters(ndn::encoding::makeBinaryBlock(type, text.data(), text.size()));
    face.expressInterest(i, [](const ndn::Interest&, const ndn::Data&) {},
                         [](const ndn::Interest&, const ndn::lp::Nack&) {}, [](const ndn::Interest&) {});
  }
  // One message {base}0 announced to the prefix `to`.
  void inject(const std::string& to, const std::string& base, const std::string& payload) {
    put(base + "0", payload);
    send(to + "/1/1", 129, base + "0-1");
  }
  void endStream(const std::string& to, const std::string& base) { send(to + "/1/0", 129, base + "0-0"); }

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
  std::function<void(Intruder&, const Victim&)> act;
};

class HostileTunnel : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(fwd_.ok()) << fwd_.log();
    fwd_.exportTransport();
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"-s", prefix_});
    ASSERT_TRUE(server_->wait_for("Waitting connection [socks5-server] ...\n")) << server_->out() << server_->err();
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->unexpected_err(), "");
    }
    server_.reset();
  }

  ForwarderProcess fwd_;
  std::string prefix_ = "/h16/srv";
  std::unique_ptr<ServerProcess> server_;
};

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
       x.inject(v.conn, v.client + "/77/", "INJECTED");
     }},
    {"a forced end of stream and reset from a third party", false, true,
     [&](Intruder& x, const Victim& v) {
       x.endStream(v.client, evil + "eos/1/");
       x.endStream(v.client, v.conn + "/77/");
       x.endStream(v.conn, evil + "eos/2/");
       x.endStream(v.conn, v.client + "/77/");
       x.send(v.client + "/77/reset", 130, v.conn + "/77/");
       x.send(v.conn + "/77/reset", 130, v.client + "/77/");
     }},
    {"a fake connection prefix at the rendezvous", true, false,
     [&](Intruder& x, const Victim& v) {
       for (int i = 0; i < 5; ++i) x.inject(v.client, evil + "conn/" + std::to_string(i) + "/", "/h16evil/conn");
     }},
    {"1100 foreign senders to a live connection", false, true,
     [&](Intruder& x, const Victim& v) {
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
    Victim v{"/h16client/" + std::to_string(n), prefix_ + std::to_string(n)};
    ++n;
    TestClient client(v.client);
    ASSERT_TRUE(client.announce(prefix_, v.client));
    if (c.atRendezvous) c.act(x, v);
    ASSERT_TRUE(client.take_connection()) << server_->out();
    ASSERT_EQ(client.conn_prefix(), v.conn);
    std::string reply;
    ASSERT_TRUE(client.socks_connect(echo.port(), reply));
    ASSERT_EQ(reply.substr(0, 2), std::string({5, 0}));
    std::string first = pattern(30000, 1), second = pattern(50000, 2);
    ASSERT_EQ(client.write(first), 30000);
    std::string got;
    ASSERT_EQ(client.read_exact(got, first.size()), 30000);
    if (!c.atRendezvous) c.act(x, v);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(client.write(second), 50000);
    std::string rest;
    client.write_end();
    EXPECT_TRUE(client.read_to_end(rest));
    EXPECT_TRUE(got + rest == first + second) << got.size() + rest.size() << " bytes back";
    EXPECT_EQ(client.sock().ending(), StreamEnd::EndOfStream);
    if (c.towardServer) {
      EXPECT_NE(server_->out().find("announcement refused: " + evil), std::string::npos) << server_->out();
    }
  }
}

}  // namespace
