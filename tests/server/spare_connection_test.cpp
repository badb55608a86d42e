// Spare connection processes: the real server binary on the real forwarder, a client peer made
// of Ndn_socket (which fetches every message, as a peer without inline messages does) and real
// TCP targets. Spares keep the numbering of the connections, take nothing before their client,
// and end with the server.
#include "tests/common/forwarder_process.hpp"
#include "tests/server/server_harness.hpp"
#include "varnel/rendezvous_ahead.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace h5;

namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

std::string cmdline_of(pid_t pid) {
  std::string c = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  return c.substr(0, c.find('\0'));
}

std::string comm_of(pid_t pid) {
  std::string c = slurp("/proc/" + std::to_string(pid) + "/comm");
  return c.substr(0, c.find('\n'));
}

// The server's spares by connection number: children whose command line is "server: spare
// connection N" and whose process name is "server:spare".
std::map<uint32_t, pid_t> spares_of(pid_t server) {
  const std::string head = "server: spare connection ";
  std::map<uint32_t, pid_t> out;
  for (auto& c : children_of(server)) {
    std::string cmd = cmdline_of(c.first);
    if (cmd.compare(0, head.size(), head) == 0 && comm_of(c.first) == "server:spare")
      out[static_cast<uint32_t>(std::stoul(cmd.substr(head.size())))] = c.first;
  }
  return out;
}

// Waits until the server has spares for exactly `numbers`.
bool wait_spares(pid_t server, const std::vector<uint32_t>& numbers, std::map<uint32_t, pid_t>& out,
                 milliseconds timeout = milliseconds(20000)) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    out = spares_of(server);
    std::vector<uint32_t> have;
    for (auto& s : out) have.push_back(s.first);
    if (have == numbers) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

bool gone(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t rp = stat.rfind(')');
  return stat.empty() || (rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] == 'Z');
}

class SpareConnection : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(fwd_.ok()) << fwd_.log();
    fwd_.exportTransport();
    prefix_ = std::string("/h5s/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  std::unique_ptr<ServerProcess> start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-s", prefix_};
    args.insert(args.end(), extra.begin(), extra.end());
    auto s = std::make_unique<ServerProcess>(args);
    EXPECT_TRUE(s->wait_for("Waitting connection [socks5-server] ...\n")) << s->out() << s->err();
    return s;
  }
  // A client that is done: a greeting of another version ends its connection.
  void finish(TestClient& c) {
    c.write(bytes({4, 1, 0}));
    std::string rest;
    EXPECT_TRUE(c.read_to_end(rest));
  }

  ForwarderProcess fwd_;
  std::string prefix_;
};

// The first client gets a process of its own; from then on the next two numbers wait as spares,
// and the client of each number is served by the spare of that number, under its prefix, with
// the trace lines of a connection process.
TEST_F(SpareConnection, SparesServeTheNextNumbersInOrder) {
  auto server = start();
  std::map<uint32_t, pid_t> spares;
  // A server nobody used has none.
  EXPECT_TRUE(spares_of(server->pid()).empty());
  {
    TestClient c0("/h5sclient/order0");
    ASSERT_TRUE(c0.rendezvous(prefix_)) << server->out();
    EXPECT_EQ(c0.conn_prefix(), prefix_ + "0");
    ASSERT_TRUE(wait_spares(server->pid(), {1, 2}, spares)) << server->out();
    finish(c0);
  }
  for (uint32_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(wait_spares(server->pid(), {n, n + 1}, spares)) << server->out();
    pid_t spare = spares[n];
    const std::string me = "/h5sclient/order" + std::to_string(n);
    TestClient c(me);
    ASSERT_TRUE(c.rendezvous(prefix_)) << server->out();
    EXPECT_EQ(c.conn_prefix(), prefix_ + std::to_string(n));
    // The spare itself became connection n.
    EXPECT_EQ(cmdline_of(spare), "server: connection " + std::to_string(n));
    EXPECT_EQ(comm_of(spare), "server:" + std::to_string(n));
    std::vector<pid_t> conns;
    for (auto& k : connection_children_of(server->pid())) conns.push_back(k.first);
    EXPECT_NE(std::find(conns.begin(), conns.end(), spare), conns.end());
    EXPECT_EQ(missing_in_order(split_lines(server->out()),
                               {"client_prefix : " + me, "child process beginning: ", "new server ndnsocket's daddr :" + me,
                                "new_prefix: " + prefix_ + std::to_string(n)}),
              "")
        << server->out();
    finish(c);
  }
  EXPECT_TRUE(server->wait_no_children());
  EXPECT_EQ(server->unexpected_err(), "");
}

// Announcements that reach a spare's prefix before its client is known are refused, so the
// client of that number gets a clean stream: its handshake and its bytes, nothing else.
TEST_F(SpareConnection, SpareTakesNothingBeforeItsClient) {
  auto server = start();
  TcpTarget echo(TcpTarget::Mode::Echo);
  TestClient c0("/h5sclient/first");
  ASSERT_TRUE(c0.rendezvous(prefix_)) << server->out();
  std::map<uint32_t, pid_t> spares;
  ASSERT_TRUE(wait_spares(server->pid(), {1, 2}, spares)) << server->out();

  Ndn_socket intruder;
  intruder.listen("/h5sintruder/x");
  ASSERT_TRUE(intruder.wait_registered(10000).ok());
  intruder.set_daddr((prefix_ + "1").c_str());
  intruder.write(bytes({5, 1, 0}));
  intruder.write(connect_request(echo.port()));
  intruder.write("injected");
  ASSERT_TRUE(server->wait_for("announcement refused: /h5sintruder/x/")) << server->out();

  TestClient c1("/h5sclient/second");
  ASSERT_TRUE(c1.rendezvous(prefix_)) << server->out();
  EXPECT_EQ(c1.conn_prefix(), prefix_ + "1");
  std::string reply, got;
  ASSERT_TRUE(c1.socks_connect(echo.port(), reply));
  EXPECT_EQ(reply[1], 0);
  c1.write("ping");
  ASSERT_EQ(c1.read_exact(got, 4), 4);
  EXPECT_EQ(got, "ping");
  c1.write_end();
  EXPECT_TRUE(c1.read_to_end(got));
  EXPECT_EQ(got, "");
  finish(c0);
  EXPECT_TRUE(server->wait_no_children());
  EXPECT_EQ(server->unexpected_err(), "");
}

// Spares hold no client: when the server is gone, they end on their own.
TEST_F(SpareConnection, SparesEndWithTheServer) {
  auto server = start();
  TestClient c0("/h5sclient/only");
  ASSERT_TRUE(c0.rendezvous(prefix_)) << server->out();
  std::map<uint32_t, pid_t> spares;
  ASSERT_TRUE(wait_spares(server->pid(), {1, 2}, spares)) << server->out();
  server->adopt_children();
  server->kill_server_only();
  auto deadline = Clock::now() + milliseconds(10000);
  for (auto& s : spares) {
    while (!gone(s.second) && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(gone(s.second)) << "spare " << s.first;
  }
}

// --spare-connections sets how many wait; 0 starts each process when its client comes, with the
// same numbers.
TEST_F(SpareConnection, TheNumberOfSparesIsASetting) {
  for (int n : {0, 1, 3}) {
    SCOPED_TRACE(n);
    prefix_ += "x";
    auto server = start({"--spare-connections", std::to_string(n)});
    std::vector<uint32_t> want;
    for (int i = 1; i <= n; ++i) want.push_back(static_cast<uint32_t>(i));
    for (uint32_t k = 0; k < 2; ++k) {
      TestClient c("/h5sclient/n" + std::to_string(n) + "c" + std::to_string(k));
      ASSERT_TRUE(c.rendezvous(prefix_)) << server->out();
      EXPECT_EQ(c.conn_prefix(), prefix_ + std::to_string(k));
      std::map<uint32_t, pid_t> spares;
      EXPECT_TRUE(wait_spares(server->pid(), want, spares)) << "after connection " << k;
      for (auto& w : want) ++w;
      finish(c);
    }
    EXPECT_TRUE(server->wait_no_children());
    // Without spares every child is a connection process.
    if (n == 0) {
      EXPECT_EQ(children_of(server->pid()).size(), 0u);
    }
  }
}

}  // namespace

// A rendezvous made ahead of its application (marked, rendezvous_ahead.hpp) is answered at once,
// and its process then waits as a spare would: named as one, not a connection, and with no
// handshake deadline until the client's first bytes; from those on it is connection N with the
// usual deadline and trace, and its method reply goes with the CONNECT reply (the client answered
// the greeting itself). Whether the process was a spare or started for the rendezvous.
TEST_F(SpareConnection, ARendezvousMadeAheadWaitsAsASpareUntilItsFirstBytes) {
  TcpTarget echo(TcpTarget::Mode::Echo);
  for (int spares : {2, 0}) {
    SCOPED_TRACE(spares);
    prefix_ += "x";
    auto server = start({"--spare-connections", std::to_string(spares), "--handshake-timeout", "1"});
    const std::string me = "/h5sclient/ahead" + std::to_string(spares);
    TestClient c(me);
    ASSERT_TRUE(c.announce(prefix_, rendezvous_ahead::marked(me)));
    ASSERT_TRUE(c.take_connection()) << server->out();
    EXPECT_EQ(c.conn_prefix(), prefix_ + "0");
    std::map<uint32_t, pid_t> named;
    auto waiting = [&] {
      named = spares_of(server->pid());
      return named.count(0) == 1;
    };
    auto deadline = Clock::now() + milliseconds(10000);
    while (!waiting() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(named.count(0), 1u) << server->out();
    pid_t process = named[0];
    EXPECT_TRUE(connection_children_of(server->pid()).empty());
    // Twice the handshake deadline passes: nothing came, so nothing is reset.
    std::this_thread::sleep_for(milliseconds(2500));
    EXPECT_FALSE(gone(process));
    EXPECT_EQ(c.sock().ending(), StreamEnd::Open);
    std::string reply;
    ASSERT_TRUE(c.socks_connect_paired_ahead(echo.port(), reply)) << server->out();
    EXPECT_EQ(reply[1], 0);
    EXPECT_EQ(cmdline_of(process), "server: connection 0");
    EXPECT_EQ(comm_of(process), "server:0");
    std::string got;
    c.write("ahead");
    ASSERT_EQ(c.read_exact(got, 5), 5);
    EXPECT_EQ(got, "ahead");
    c.write_end();
    EXPECT_TRUE(c.read_to_end(got));
    EXPECT_TRUE(server->wait_no_children());
    EXPECT_EQ(server->unexpected_err(), "");
  }
}

// --ahead-wait bounds the wait: a connection paired ahead whose application never comes is reset,
// and its process ends.
TEST_F(SpareConnection, AConnectionPairedAheadEndsWhenNoApplicationComesInTime) {
  auto server = start({"--ahead-wait", "1"});
  TestClient c("/h5sclient/nobody");
  ASSERT_TRUE(c.announce(prefix_, rendezvous_ahead::marked("/h5sclient/nobody")));
  ASSERT_TRUE(c.take_connection()) << server->out();
  std::string got;
  EXPECT_FALSE(c.read_to_end(got));   // reset, not a clean end
  EXPECT_TRUE(stream_end_is_abort(c.sock().ending())) << stream_end_text(c.sock().ending());
  EXPECT_TRUE(server->wait_for("connection reset: no application came to the connection paired ahead within 1 s\n"))
      << server->out();
  EXPECT_TRUE(server->wait_no_children());
}

// From the first bytes of a connection paired ahead, the handshake deadline runs as for any other.
TEST_F(SpareConnection, AConnectionPairedAheadHasTheHandshakeDeadlineFromItsFirstBytes) {
  auto server = start({"--handshake-timeout", "1"});
  TestClient c("/h5sclient/slow");
  ASSERT_TRUE(c.announce(prefix_, rendezvous_ahead::marked("/h5sclient/slow")));
  ASSERT_TRUE(c.take_connection()) << server->out();
  c.write(bytes({5, 1, 0}));
  // No request follows; the method reply waits for the CONNECT reply, which never comes.
  std::string got;
  EXPECT_FALSE(c.read_to_end(got));
  EXPECT_EQ(got, "");
  EXPECT_TRUE(stream_end_is_abort(c.sock().ending())) << stream_end_text(c.sock().ending());
  EXPECT_TRUE(server->wait_for("connection reset: the SOCKS5 handshake was not done within 1 s\n")) << server->out();
  EXPECT_TRUE(server->wait_no_children());
}

// Paired ahead, a held method reply is never lost: it goes before a failed CONNECT's reply in
// the same message, and on its own before the end of stream when the client ends after its
// greeting.
TEST_F(SpareConnection, APairedAheadMethodReplyGoesWithTheConnectReplyOrBeforeTheEnd) {
  auto server = start({});
  {
    TestClient c("/h5sclient/refused");
    ASSERT_TRUE(c.announce(prefix_, rendezvous_ahead::marked("/h5sclient/refused")));
    ASSERT_TRUE(c.take_connection()) << server->out();
    std::string reply;
    ASSERT_TRUE(c.socks_connect_paired_ahead(closed_port(), reply)) << server->out();
    EXPECT_EQ(reply[0], 5);
    EXPECT_EQ(reply[1], 5) << "connection refused";
  }
  {
    TestClient c("/h5sclient/greetonly");
    ASSERT_TRUE(c.announce(prefix_, rendezvous_ahead::marked("/h5sclient/greetonly")));
    ASSERT_TRUE(c.take_connection()) << server->out();
    c.write(bytes({5, 1, 0}));
    c.write_end();
    std::string got;
    EXPECT_TRUE(c.read_to_end(got)) << server->out();
    EXPECT_EQ(got, bytes({5, 0}));
  }
  EXPECT_TRUE(server->wait_no_children());
}
