// The server end to end: real forwarder, real server binary, real TCP targets, and a client
// peer made of Ndn_socket.
#include "tests/common/forwarder_process.hpp"
#include "tests/server/server_harness.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <regex>
#include <set>

using namespace h5;

namespace {

// Takes ints so that values such as 0xFF need no cast at the call, and appends one by one so that
// zero bytes stay in the string instead of ending it.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// A refusal has the full ten bytes of a SOCKS5 reply: version, code, reserved byte, address type
// 1, then four address and two port bytes, all zero. For code 5 that is 5 5 0 1 and six zeros.
std::string failure_reply(int code) { return bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); }

// Gives each test its own forwarder and server, with a prefix taken from the test's name. The
// server numbers its connections from 0 and appends the number to that prefix, so a test that
// knows how many connections came before knows both the next prefix and where its trace begins.
class ServerTunnel : public ::testing::Test {
protected:
  // The order matters: the forwarder must run and its transport be exported before the server
  // starts, and no client may announce itself before the server reports that it is waiting. The
  // awaited text is matched as the server prints it, spelling included.
  void SetUp() override {
    ASSERT_TRUE(fwd_.ok()) << fwd_.log();
    fwd_.exportTransport();
    prefix_ = std::string("/h5/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"-s", prefix_});
    ASSERT_TRUE(server_->wait_for("Waitting connection [socks5-server] ...\n")) << server_->out() << server_->err();
  }
  // Also runs when SetUp stopped early, when there may be no server yet. The check needs the
  // server object, so it comes before the reset.
  void TearDown() override {
    // Nothing goes to stderr in normal operation: a sanitizer report of the server or of a
    // connection process would land there.
    if (server_) {
      EXPECT_EQ(server_->unexpected_err(), "");
    }
    server_.reset();
  }

  // Picks connection n's part out of the one output that all processes share, by its "new_prefix:
  // " line. trace_of joins it into a text for failure messages; lines_of keeps the lines apart for
  // missing_in_order.
  std::string trace_of(uint32_t n) { return join_lines(section(server_->out(), "new_prefix: " + prefix_ + std::to_string(n))); }
  std::vector<std::string> lines_of(uint32_t n) { return section(server_->out(), "new_prefix: " + prefix_ + std::to_string(n)); }
  std::string client_prefix(const std::string& tag) { return "/h5client/" + tag; }

  // Declared before server_, so it is destroyed after it: the server does not outlive its
  // forwarder even where TearDown has not reset it.
  ForwarderProcess fwd_;
  std::string prefix_;
  std::unique_ptr<ServerProcess> server_;
};

// The clients come one after the other, so the numbers are known in advance: 0, 1, 2.
TEST_F(ServerTunnel, ConnectionPrefixesCountUpAndEachIsTheFirstMessage) {
  for (uint32_t n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    TestClient c(client_prefix("seq" + std::to_string(n)));
    ASSERT_TRUE(c.rendezvous(prefix_)) << server_->out();
    // Exactly the prefix's bytes: no terminating zero byte, nothing merged.
    EXPECT_EQ(c.conn_prefix(), prefix_ + std::to_string(n));
    std::vector<std::string> child = lines_of(n);
    // missing_in_order gives an empty text when the lines are all there in the given order, and
    // its result shows in the failure message otherwise.
    EXPECT_EQ(missing_in_order(split_lines(server_->out()),
                               {"Acceptted a connection [socks5-server]", "client_prefix : " + client_prefix("seq" + std::to_string(n)),
                                "child process beginning: ", "new server ndnsocket's daddr :" + client_prefix("seq" + std::to_string(n)),
                                "new_prefix: " + prefix_ + std::to_string(n)}),
              "")
        << server_->out();
    // The child now waits for its greeting; a bad one ends it.
    c.write(bytes({4, 1, 0}));
    std::string rest;
    EXPECT_TRUE(c.read_to_end(rest));
  }
  EXPECT_TRUE(server_->wait_no_children());
}

// ps and top tell the connection processes apart: "server:N" as the process name and
// "server: connection N" at the start of the command line.
TEST_F(ServerTunnel, ConnectionProcessesAreNamedByTheirNumber) {
  // Both clients stay connected while the processes are listed; the bad greetings that end them
  // are sent only after the names have been read.
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int n = 0; n < 2; ++n) {
    clients.push_back(std::make_unique<TestClient>(client_prefix("named" + std::to_string(n))));
    ASSERT_TRUE(clients.back()->rendezvous(prefix_)) << server_->out();
  }
  std::set<std::string> names, commands;
  for (auto& c : connection_children_of(server_->pid())) {
    // The kernel ends comm with a newline, which is cut off before comparing.
    std::string comm = slurp("/proc/" + std::to_string(c.first) + "/comm");
    names.insert(comm.substr(0, comm.find('\n')));
    // In cmdline the arguments are separated by zero bytes, so the text up to the first one is the
    // start of the command line that ps shows.
    std::string cmdline = slurp("/proc/" + std::to_string(c.first) + "/cmdline");
    commands.insert(cmdline.substr(0, cmdline.find('\0')));
  }
  // Compared as sets, because the order in which the children are listed does not matter.
  EXPECT_EQ(names, (std::set<std::string>{"server:0", "server:1"}));
  EXPECT_EQ(commands, (std::set<std::string>{"server: connection 0", "server: connection 1"}));
  for (auto& c : clients) {
    c->write(bytes({4, 1, 0}));
    std::string rest;
    EXPECT_TRUE(c->read_to_end(rest));
  }
  EXPECT_TRUE(server_->wait_no_children());
}

// The blocks share one server, and the numbers tell which messages count as requests: the longest
// prefix takes 0, the overlong and the empty message take none, the one with junk after a zero
// byte takes 1, the one that starts with a zero byte takes 2, and the last client must therefore
// get 3.
TEST_F(ServerTunnel, RendezvousTakesOneWholeMessageAndRefusesOverlongOnes) {
  // A 1000-byte prefix is the longest accepted.
  std::string longest = client_prefix("long/");
  // "/h5client/long/" has 15 characters, so 985 are added to reach exactly 1000; one more "y"
  // below makes the 1001 bytes that are refused.
  longest += std::string(1000 - longest.size(), 'x');
  {
    TestClient c(longest);
    ASSERT_TRUE(c.rendezvous(prefix_)) << server_->out();
    EXPECT_EQ(c.conn_prefix(), prefix_ + "0");
  }
  {
    // 1001 bytes: refused, and no connection number is used for it.
    TestClient c(client_prefix("overlong"));
    // Only announces: no connection prefix will come for this message, so the test waits for the
    // server's trace line instead.
    ASSERT_TRUE(c.announce(prefix_, longest + "y"));
    ASSERT_TRUE(server_->wait_for("Refused a client message of 1001 bytes")) << server_->out();
  }
  {
    // An empty message (another peer's end of stream) is no request: no number, no spinning.
    TestClient c(client_prefix("nothing"));
    ASSERT_TRUE(c.announce(prefix_, ""));
    ASSERT_TRUE(server_->wait_for("Ignored an empty client message")) << server_->out();
  }
  {
    // Text from a zero byte on is ignored.
    TestClient c(client_prefix("zero"));
    // The zero byte is added as a string of its own, since a literal would be cut off at it.
    ASSERT_TRUE(c.announce(prefix_, client_prefix("zero") + std::string(1, '\0') + "/junk"));
    ASSERT_TRUE(c.take_connection()) << server_->out();
    EXPECT_EQ(c.conn_prefix(), prefix_ + "1");
    // The newline in the searched text marks the end of the name: with "/junk" still attached
    // there would be no match.
    EXPECT_NE(server_->out().find("client_prefix : " + client_prefix("zero") + "\n"), std::string::npos);
  }
  {
    // Nothing before the zero byte: the connection process reports it and ends; the number is
    // used, and the server goes on.
    TestClient c(client_prefix("empty"));
    ASSERT_TRUE(c.announce(prefix_, std::string(1, '\0') + client_prefix("empty")));
    // This failure is found after the number was given out, so number 2 is gone although no client
    // was served with it.
    ASSERT_TRUE(server_->wait_for("is not a usable NDN name")) << server_->out();
  }
  {
    TestClient c(client_prefix("after"));
    ASSERT_TRUE(c.rendezvous(prefix_)) << server_->out();
    EXPECT_EQ(c.conn_prefix(), prefix_ + "3");
  }
  std::string out = server_->out();
  size_t ignored = 0;
  // Counts over the whole output: a server that took the same empty message again and again would
  // have printed the line more than once.
  for (size_t p = out.find("Ignored an empty"); p != std::string::npos; p = out.find("Ignored an empty", p + 1)) ++ignored;
  EXPECT_EQ(ignored, 1u) << out;
}

// Announcing and taking the connection are separate steps here, so that all five messages are sent
// before the first client waits for its answer.
TEST_F(ServerTunnel, ClientMessagesWrittenTogetherAreNeverMerged) {
  // Several clients write their prefixes in the same instant; each must get its own connection.
  const int kClients = 5;
  std::vector<std::unique_ptr<TestClient>> cs;
  for (int i = 0; i < kClients; ++i) cs.push_back(std::make_unique<TestClient>(client_prefix("burst" + std::to_string(i))));
  for (int i = 0; i < kClients; ++i) ASSERT_TRUE(cs[i]->announce(prefix_, client_prefix("burst" + std::to_string(i))));
  // Which client gets which number depends on the order of arrival, so only the set of prefixes is
  // fixed: 0 to 4, each used once. Two merged messages would leave a number missing.
  std::set<std::string> got;
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(cs[i]->take_connection()) << server_->out();
    got.insert(cs[i]->conn_prefix());
  }
  std::set<std::string> want;
  for (int i = 0; i < kClients; ++i) want.insert(prefix_ + std::to_string(i));
  EXPECT_EQ(got, want);
  for (int i = 0; i < kClients; ++i)
    EXPECT_NE(server_->out().find("client_prefix : " + client_prefix("burst" + std::to_string(i)) + "\n"), std::string::npos);
}

// One row of the greeting table: what the client sends, what it gets back and what the connection
// process writes.
struct GreetingCase {
  const char* name;
  std::vector<std::string> messages;  // each one write
  std::string reply;                  // empty: the connection ends without a reply
  std::vector<std::string> trace;     // in this order in the child's trace
  // Also chooses how the row ends: an accepted greeting is followed by a CONNECT that is refused,
  // giving "connShake error"; a refused greeting ends the connection itself with "negotShake
  // error".
  bool accepted;
};

// All rows use one server and take one connection each, so the row's index is also its connection
// number and finds its trace.
TEST_F(ServerTunnel, MethodNegotiationTable) {
  // The count byte 0x80 announces 128 methods: 127 times method 1, then a single 0 at the very
  // end. A count read as signed would be -128, and the method 0 would not be found. The trace
  // still prints the byte sign-extended, as ffffff80.
  std::string many = bytes({5, 0x80});
  many += std::string(127, '\x01') + std::string(1, '\0');
  const GreetingCase cases[] = {
      {"one method, 0", {bytes({5, 1, 0})}, bytes({5, 0}),
       {"ndn_negotShake before read", "version-nmethod: 5 1 ", "nmethods: 0"}, true},
      {"two methods, 0 last", {bytes({5, 2, 2, 0})}, bytes({5, 0}), {"nmethods: 2", "nmethods: 0"}, true},
      {"three methods, 0 first", {bytes({5, 3, 0, 1, 2})}, bytes({5, 0}), {"nmethods: 0", "nmethods: 1", "nmethods: 2"}, true},
      {"split over three messages", {bytes({5}), bytes({2, 1}), bytes({0})}, bytes({5, 0}),
       {"version-nmethod: 5 2 ", "nmethods: 1", "nmethods: 0"}, true},
      {"128 methods (count is unsigned)", {many}, bytes({5, 0}), {"version-nmethod: 5 ffffff80 ", "nmethods: 1", "nmethods: 0"}, true},
      {"no method 0", {bytes({5, 1, 2})}, bytes({5, 0xFF}), {"nmethods: 2", "methods donot have 0", "negotShake error"}, false},
      {"NMETHODS 0", {bytes({5, 0})}, bytes({5, 0xFF}),
       {"nmethod is wrong", std::string("version-nmethod: 5--\x05 0--") + std::string(1, '\0') + " ", "negotShake error"}, false},
      {"version 4", {bytes({4, 1, 0})}, "", {"socks version is wrong", "version-nmethod: 4--\x04 1--\x01 ", "negotShake error"}, false},
  };
  // A port without a listener: a CONNECT to it is answered with code 5, which ends an accepted
  // connection without needing a target.
  const uint16_t refused = closed_port();
  uint32_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient cl(client_prefix("greet" + std::to_string(n)));
    ASSERT_TRUE(cl.rendezvous(prefix_)) << server_->out();
    for (const auto& m : c.messages) cl.write(m);
    std::string got;
    // An empty reply in the table means that the server just ends the stream, so there is nothing
    // to read before the check for the end.
    if (!c.reply.empty()) {
      ASSERT_EQ(cl.read_exact(got, c.reply.size()), static_cast<int>(c.reply.size())) << trace_of(n);
      EXPECT_EQ(got, c.reply);
    }
    if (c.accepted) {
      // Drive the connection to its end through a refused CONNECT.
      cl.write(connect_request(refused));
      ASSERT_EQ(cl.read_exact(got, 10), 10) << trace_of(n);
      EXPECT_EQ(got, failure_reply(5));
    }
    // Nothing else follows: the stream ends.
    EXPECT_TRUE(cl.read_to_end(got)) << trace_of(n);
    EXPECT_EQ(got, "");
    ASSERT_TRUE(server_->wait_for(c.accepted ? "connShake error" : "negotShake error", milliseconds(10000), 1)) << server_->out();
    EXPECT_EQ(missing_in_order(lines_of(n), c.trace), "") << trace_of(n);
    if (std::string(c.name) == "version 4") {
      // The method byte stays unread.
      EXPECT_EQ(trace_of(n).find("nmethods: "), std::string::npos) << trace_of(n);
    }
    ASSERT_TRUE(server_->wait_no_children()) << "connection process left behind";
    // Must advance once per row, in step with the server's own count; otherwise the next row would
    // look at the wrong trace.
    ++n;
  }
}

// One row of the CONNECT table. The greeting before it is the same for all rows and is not listed.
struct RequestCase {
  const char* name;
  std::vector<std::string> messages;
  // 0 is success. The failures used here are 1 for a wrong version, 4 for a domain name that
  // cannot be used, 5 for a refused connection, 7 for a command other than CONNECT and 8 for an
  // unknown address type.
  int rep;  // expected reply code
  std::vector<std::string> trace;
};

// Each row is a fresh connection to the same server and, where it gets that far, to the same echo
// target. Rows with code 0 also relay data; the others must get the failure reply and then the end
// of the stream.
TEST_F(ServerTunnel, ConnectRequestTable) {
  TcpTarget echo(TcpTarget::Mode::Echo);
  const uint16_t ep = echo.port();
  const uint16_t refused = closed_port();
  // The port travels high byte first: 8080 would be sent as 31 and 144, and the trace prints the
  // two bytes in the same way.
  const int hi = ep >> 8, lo = ep & 0xff;
  // The ten bytes of this request are cut up in the split row: 5 1, then 0x7f in place of the
  // reserved byte with the address type and two address bytes, then the rest of the address with
  // the port's high byte, and the low byte alone. The server must gather the fields across message
  // borders.
  const std::string good = connect_request(ep);
  // Address type 4 carries sixteen address bytes, here ::1, so the request has 22 bytes.
  const std::string ipv6 = bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, hi, lo});
  // Address type 3 puts a length byte before the name; 9 is the length of "localhost". The split
  // row cuts after the length byte and again inside the name, giving "loca" and then "lhost" with
  // the port.
  const std::string domain = bytes({5, 1, 0, 3, 9}) + "localhost" + bytes({hi, lo});
  const std::string port_line = "port: " + std::to_string(hi) + " " + std::to_string(lo);
  const RequestCase cases[] = {
      {"CONNECT to the echo target", {good}, 0,
       {"version-cmd-_-addressType: 5 1 1 ", "ipv4: 127 0 0 1", port_line, "connecting to ipv4...", "connected ipv4",
        "Connected to 127.0.0.1:" + std::to_string(ep), "Data transmission is beginning."}},
      {"split request with a nonzero RSV", {good.substr(0, 2), bytes({0x7f}) + good.substr(3, 3), good.substr(6, 3), good.substr(9)}, 0,
       {"version-cmd-_-addressType: 5 1 1 ", "ipv4: 127 0 0 1", port_line, "connected ipv4"}},
      {"BIND", {connect_request(ep, 2)}, 7, {"version-cmd-_-addressType: 5 2 1 ", "cmd is not 1", "connShake error"}},
      {"UDP ASSOCIATE", {connect_request(ep, 3)}, 7, {"cmd is not 1", "connShake error"}},
      {"command byte 0x80", {connect_request(ep, 0x80)}, 7, {"version-cmd-_-addressType: 5 ffffff80 1 ", "cmd is not 1"}},
      // localhost is resolved by the server; the echo target listens on 127.0.0.1 alone, so where
      // the name also has ::1, that address is refused and the next one is tried.
      {"domain name", {domain}, 0,
       {"version-cmd-_-addressType: 5 1 3 ", "domain: localhost", port_line, "resolving localhost...",
        "connecting to ipv4...", "connected ipv4", "Connected to 127.0.0.1:" + std::to_string(ep),
        "Data transmission is beginning."}},
      {"domain name split across messages", {domain.substr(0, 5), domain.substr(5, 4), domain.substr(9)}, 0,
       {"domain: localhost", port_line, "connected ipv4"}},
      {"IPv6 address nobody listens on", {ipv6}, 5,
       {"version-cmd-_-addressType: 5 1 4 ", "ipv6: ::1", port_line, "connecting to ipv6...", "connect error",
        "connect to [::1]:" + std::to_string(ep) + ": Connection refused", "connShake error"}},
      {"empty domain name", {bytes({5, 1, 0, 3, 0, hi, lo})}, 4, {"domain: ", "domain name is empty or holds a zero byte", "connShake error"}},
      {"domain name with a zero byte", {bytes({5, 1, 0, 3, 3, 'a', 0, 'b', hi, lo})}, 4,
       {"domain name is empty or holds a zero byte", "connShake error"}},
      {"address type 2", {bytes({5, 1, 0, 2, 127, 0, 0, 1, hi, lo})}, 8,
       {"version-cmd-_-addressType: 5 1 2 ", "address is not ipv4, ipv6 or a domain name", "connShake error"}},
      {"version 4 in the request", {bytes({4, 1, 0, 1, 127, 0, 0, 1, hi, lo})}, 1,
       {"version is wrong. version-cmd-_-addressType: 4 1 1 ", "connShake error"}},
      {"refused port", {connect_request(refused)}, 5, {"connecting to ipv4...", "connect error", "connShake error"}},
  };
  uint32_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The echo target serves all rows and its count only grows, so each row compares with the
    // count from before it.
    size_t accepted_before = echo.accepted();
    TestClient cl(client_prefix("req" + std::to_string(n)));
    ASSERT_TRUE(cl.rendezvous(prefix_)) << server_->out();
    std::string got;
    // The greeting's answer is read first, so that the ten bytes read later are the reply to the
    // request alone.
    cl.write(bytes({5, 1, 0}));
    ASSERT_EQ(cl.read_exact(got, 2), 2);
    for (const auto& m : c.messages) cl.write(m);
    ASSERT_EQ(cl.read_exact(got, 10), 10) << trace_of(n);
    if (c.rep == 0) {
      ASSERT_EQ(got.substr(0, 4), bytes({5, 0, 0, 1}));
      // The target counts connections on its own side, so the test waits for that before it asks
      // for the peer's address.
      ASSERT_EQ(echo.wait_accepted(accepted_before + 1), accepted_before + 1);
      // The reply names the local end of the target connection: what the target sees as its peer.
      sockaddr_in peer = echo.peers().back();
      // Both sides hold address and port in network byte order, so the raw bytes are compared
      // without conversion.
      EXPECT_EQ(got.substr(4, 4), std::string(reinterpret_cast<const char*>(&peer.sin_addr.s_addr), 4));
      EXPECT_EQ(got.substr(8, 2), std::string(reinterpret_cast<const char*>(&peer.sin_port), 2));
      int lp = ntohs(peer.sin_port);
      // Bytes flow, and our end of data ends the connection once the echo target closes.
      cl.write("ping");
      ASSERT_EQ(cl.read_exact(got, 4), 4);
      EXPECT_EQ(got, "ping");
      cl.write_end();
      EXPECT_TRUE(cl.read_to_end(got));
      EXPECT_EQ(got, "");
      ASSERT_TRUE(server_->wait_no_children()) << trace_of(n);
      // Checked only once the connection process is gone, so that its last lines are part of the
      // trace.
      EXPECT_EQ(missing_in_order(lines_of(n), c.trace), "") << trace_of(n);
      // These lines hold the local port, which is chosen at run time and so cannot stand in the
      // table. Port 40000 would show as "156 64".
      EXPECT_EQ(missing_in_order(lines_of(n), {"Current connection:127.0.0.1:" + std::to_string(lp), "the reply ip:127 0 0 1 ",
                                               "the reply port:" + std::to_string(lp >> 8) + " " + std::to_string(lp & 0xff) + " ",
                                               "child process exit()"}),
                "")
          << trace_of(n);
    } else {
      EXPECT_EQ(got, failure_reply(c.rep));
      EXPECT_TRUE(cl.read_to_end(got)) << trace_of(n);
      EXPECT_EQ(got, "");
      // Rows with code 5 are left out because there the server does try to connect. The other
      // refusals must be decided before any connection is made.
      if (c.rep != 5) {
        EXPECT_EQ(echo.accepted(), accepted_before) << "a refused request must not connect";
      }
      ASSERT_TRUE(server_->wait_no_children()) << trace_of(n);
      EXPECT_EQ(missing_in_order(lines_of(n), c.trace), "") << trace_of(n);
    }
    ASSERT_TRUE(server_->wait_no_children()) << "connection process left behind";
    ++n;
  }
}

// The target's end of data has to stop both directions: the relay thread that reads the target
// sees 0 and ends, then the thread waiting for the client gets -1 and ends too, and only then does
// the process exit. A client that sends nothing must not keep the process alive.
TEST_F(ServerTunnel, TargetClosingAtOnceEndsTheConnectionAndTheChildIsReaped) {
  TcpTarget target(TcpTarget::Mode::CloseAtOnce);
  TestClient cl(client_prefix("closer"));
  ASSERT_TRUE(cl.rendezvous(prefix_));
  std::string reply, rest;
  ASSERT_TRUE(cl.socks_connect(target.port(), reply)) << trace_of(0);
  EXPECT_EQ(reply[1], 0);
  EXPECT_TRUE(cl.read_to_end(rest)) << "no end of stream after the target closed\n" << trace_of(0);
  EXPECT_EQ(rest, "");
  // The end of the stream can reach the client before the process has written its last line, so
  // that line is waited for before the order is checked.
  ASSERT_TRUE(server_->wait_for("child process exit()")) << trace_of(0);
  EXPECT_EQ(missing_in_order(lines_of(0), {"Data transmission is beginning.", "************recv from remote_sock datalen = 0",
                                           ">>>>>>>>>>>>>>>>>>>>thread2 end", "**************recv from ndn_socket datalen = -1",
                                           ">>>>>>>>>>>>>>>>>>>>thread1 end", "child process exit()"}),
            "")
      << trace_of(0);
  // Reaped: no zombie stays in the process table.
  EXPECT_TRUE(server_->wait_no_children()) << "a child of the server is still there";
}

// A target that resets its connection while the client keeps sending: whichever relay thread
// sees it first (a failed send or a failed receive), the connection process ends normally and
// the client sees a reset, not an end of stream (which would pass a cut answer off as whole).
TEST_F(ServerTunnel, TargetResettingWhileTheClientSendsResetsTheStream) {
  TcpTarget target(TcpTarget::Mode::Reset);
  TestClient cl(client_prefix("reset"));
  ASSERT_TRUE(cl.rendezvous(prefix_));
  std::string reply, rest;
  ASSERT_TRUE(cl.socks_connect(target.port(), reply)) << trace_of(0);
  ASSERT_EQ(reply[1], 0);
  // Eight messages of 1 MB give the client plenty to send, so that the reset can meet data under
  // way.
  const std::string chunk = pattern(1000000, 7);
  for (int i = 0; i < 8; ++i) cl.write(chunk);
  // Together with the next check this tells the cases apart: the read has to fail, but because of
  // the reset and not because time ran out.
  EXPECT_FALSE(cl.read_to_end(rest)) << trace_of(0);
  EXPECT_FALSE(cl.timed_out());
  EXPECT_EQ(cl.sock().ending(), StreamEnd::Reset) << stream_end_text(cl.sock().ending());
  EXPECT_EQ(rest, "");
  ASSERT_TRUE(server_->wait_for("child process exit()")) << "the connection process died\n" << trace_of(0);
  // One check per thread, since either may end first; a single list with both lines would demand
  // an order that is not promised.
  EXPECT_EQ(missing_in_order(lines_of(0), {">>>>>>>>>>>>>>>>>>>>thread1 end", "child process exit()"}), "") << trace_of(0);
  EXPECT_EQ(missing_in_order(lines_of(0), {">>>>>>>>>>>>>>>>>>>>thread2 end", "child process exit()"}), "") << trace_of(0);
  EXPECT_TRUE(server_->wait_no_children());
}

// Target to client: each receive becomes one message, all bytes arrive, then the end of stream.
TEST_F(ServerTunnel, DownloadsAreByteExactAndEndWithTheTargetsClose) {
  const size_t sizes[] = {1, 8000, 8001, 7290881, 12 * 1000 * 1000};
  uint32_t n = 0;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    // The size is also the seed, so each download has its own content.
    std::string payload = pattern(size, static_cast<uint32_t>(size));
    TcpTarget target(TcpTarget::Mode::Send, payload);
    TestClient cl(client_prefix("down" + std::to_string(n)));
    ASSERT_TRUE(cl.rendezvous(prefix_));
    std::string reply, got;
    ASSERT_TRUE(cl.socks_connect(target.port(), reply)) << trace_of(n);
    EXPECT_TRUE(cl.read_to_end(got, milliseconds(120000))) << trace_of(n);
    EXPECT_EQ(got.size(), size);
    EXPECT_TRUE(got == payload) << "bytes differ";
    ASSERT_TRUE(server_->wait_no_children()) << trace_of(n);
    // Every write to the client carries what the receive before it returned, whole.
    std::vector<std::string> lines = lines_of(n);
    // Adds up the target's data as the trace reports it. In the end it must equal the payload's
    // size, so no receive may be missing or counted twice.
    size_t received = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string r = "************recv from remote_sock datalen = ";
      // rfind with position 0 asks whether the line starts with the text, without searching the
      // rest of it.
      if (lines[i].rfind(r, 0) != 0) continue;
      long v = std::stol(lines[i].substr(r.size()));
      // 0 is the target's end of data and a negative value a failed receive; neither is passed on
      // as a message.
      if (v <= 0) break;
      received += static_cast<size_t>(v);
      // Looks for the next send line instead of taking the line directly below, because the other
      // relay thread writes to the same trace and its lines can come in between.
      auto it = std::find_if(lines.begin() + static_cast<long>(i) + 1, lines.end(),
                             [](const std::string& l) { return l.rfind("**************send to ndn_socket len = ", 0) == 0; });
      // Has to stop the test, because the next line reads through the iterator.
      ASSERT_NE(it, lines.end());
      EXPECT_EQ(*it, "**************send to ndn_socket len = " + std::to_string(v));
    }
    EXPECT_EQ(received, size);
    ++n;
  }
}

// The trace settings: --timestamps and --connection-numbers start each line with the UTC time and
// a connection process's lines with "[N] "; --quiet leaves out the per-message lines. (Without
// them the lines are exactly the texts that the other tests check.)
TEST_F(ServerTunnel, TraceSettingsAddTimesAndNumbersOrLeaveOutMessageLines) {
  // The pattern is anchored at the start and includes the space after the Z, so removing a match
  // leaves the bare line. The tens digit of the seconds may be 6, which lets a leap second
  // through.
  const std::regex stamp(R"(^20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{6}Z )");
  // Given without the asterisks that the server prints before them, so they are searched for
  // anywhere in a line.
  const std::string per_message[] = {"recv from ndn_socket datalen = ", "send to remote_sockfd len = ",
                                     "recv from remote_sock datalen = ", "send to ndn_socket len = "};
  // The three flags say what the output must show: times, connection numbers and per-message
  // lines. The second row also covers the forms "=true" and "=false".
  struct Case {
    std::vector<std::string> settings;
    bool times, numbers, messages;
  } cases[] = {
      {{"--timestamps", "--connection-numbers"}, true, true, true},
      {{"--connection-numbers=true", "--timestamps=false"}, false, true, true},
      {{"--quiet"}, false, false, false},
  };
  uint32_t k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(k);
    // The old server goes first because the new one takes over its prefix. The new one counts from
    // 0 again, which is why every row looks for "[0] ".
    server_.reset();
    std::vector<std::string> args{"-s", prefix_};
    args.insert(args.end(), c.settings.begin(), c.settings.end());
    server_ = std::make_unique<ServerProcess>(args);
    ASSERT_TRUE(server_->wait_for("Waitting connection [socks5-server] ...\n")) << server_->out() << server_->err();
    std::string payload = pattern(20000, k);
    TcpTarget target(TcpTarget::Mode::Send, payload);
    TestClient cl(client_prefix("style" + std::to_string(k)));
    ASSERT_TRUE(cl.rendezvous(prefix_));
    std::string reply, got;
    ASSERT_TRUE(cl.socks_connect(target.port(), reply)) << server_->out();
    EXPECT_TRUE(cl.read_to_end(got, milliseconds(60000))) << server_->out();
    EXPECT_TRUE(got == payload);
    ASSERT_TRUE(server_->wait_no_children()) << server_->out();

    size_t numbered = 0, message_lines = 0;
    bool exit_line = false;
    // Taken by value, because the prefixes are stripped from it step by step: the time stands
    // before the number, so it has to go first.
    for (std::string line : split_lines(server_->out())) {
      if (c.times) {
        EXPECT_TRUE(std::regex_search(line, stamp)) << line;
        line = std::regex_replace(line, stamp, "");
      } else {
        EXPECT_FALSE(std::regex_search(line, stamp)) << line;
      }
      if (line.rfind("[0] ", 0) == 0) {
        ++numbered;
        // "[0] " is four characters long.
        line = line.substr(4);
      }
      // The rendezvous process's lines never carry a number.
      if (line.rfind("listen on : ", 0) == 0 || line.rfind("Waitting connection", 0) == 0 ||
          line.rfind("Acceptted a connection", 0) == 0) {
        // The first bracket in such a line may only be that of "[socks5-server]". In a line with
        // no bracket both searches give npos, which also counts as equal.
        EXPECT_EQ(line.find('['), line.find("[socks5-server]")) << line;
      }
      for (const std::string& m : per_message)
        if (line.find(m) != std::string::npos) ++message_lines;
      // Compares the whole stripped line, so anything left over in front of the text would show up
      // here.
      exit_line = exit_line || line == "child process exit()";
    }
    EXPECT_TRUE(exit_line) << server_->out();
    if (c.numbers) {
      // Every line of connection 0, from its first to its last.
      EXPECT_NE(server_->out().find("[0] child process beginning: "), std::string::npos) << server_->out();
      EXPECT_NE(server_->out().find("[0] child process exit()"), std::string::npos) << server_->out();
      // A lower bound only, since the number of lines depends on how the data is split into
      // messages.
      EXPECT_GE(numbered, 10u) << server_->out();
    } else {
      EXPECT_EQ(numbered, 0u) << server_->out();
    }
    // With --quiet even one per-message line is a failure, while the exit line above is still
    // required.
    if (c.messages)
      EXPECT_GE(message_lines, 4u) << server_->out();
    else
      EXPECT_EQ(message_lines, 0u) << server_->out();
    ++k;
  }
}

// Client to target with a half-close: after our end of data the target still answers.
TEST_F(ServerTunnel, UploadsAreByteExactAndTheTargetStillAnswersAfterOurEnd) {
  // The second size is not a multiple of the chunk length: three messages of 1,000,000 bytes are
  // followed by one of 7, so a short last message is covered.
  const size_t sizes[] = {1, 3 * 1000 * 1000 + 7};
  uint32_t n = 0;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    TcpTarget sink(TcpTarget::Mode::Sink);
    TestClient cl(client_prefix("up" + std::to_string(n)));
    ASSERT_TRUE(cl.rendezvous(prefix_));
    std::string reply, got;
    ASSERT_TRUE(cl.socks_connect(sink.port(), reply)) << trace_of(n);
    std::string data = pattern(size, 99 + n);
    for (size_t off = 0; off < size; off += 1000000) cl.write(data.substr(off, 1000000));
    // Ends only the client's direction. The sink answers after it has seen the end, so the answer
    // arrives only if the server passes the end on and keeps the other direction open.
    cl.write_end();
    EXPECT_TRUE(cl.read_to_end(got, milliseconds(60000))) << trace_of(n);
    // The sink reports how much it received; for the one-byte upload the answer is "got 1".
    EXPECT_EQ(got, "got " + std::to_string(size));
    ASSERT_TRUE(sink.wait_received(1, milliseconds(10000)));
    EXPECT_TRUE(sink.received()[0] == data) << "bytes differ";
    ASSERT_TRUE(server_->wait_no_children()) << trace_of(n);
    // Here the client's side ends first: thread1 sees 0 and stops, while thread2 still carries the
    // answer and ends with the target's close. The process must wait for both.
    EXPECT_EQ(missing_in_order(lines_of(n), {"**************recv from ndn_socket datalen = 0", ">>>>>>>>>>>>>>>>>>>>thread1 end",
                                             "************recv from remote_sock datalen = " + std::to_string(got.size()),
                                             "************recv from remote_sock datalen = 0", ">>>>>>>>>>>>>>>>>>>>thread2 end",
                                             "child process exit()"}),
              "")
        << trace_of(n);
    ++n;
  }
}

// Rules read from a file in the server process decide in every connection process: each case
// is a fresh connection.
TEST(ServerTargetRules, RulesFromAConfigFileDecideEachConnectFirstMatchWins) {
  // Does not use the fixture, whose server is started without a configuration file.
  ForwarderProcess fwd;
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  fwd.exportTransport();
  TcpTarget echo(TcpTarget::Mode::Echo);
  const uint16_t ep = echo.port();
  char dir_tmpl[] = "/tmp/skrules-XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  const std::string config = std::string(dir_tmpl) + "/server.conf";
  // The order of the lines decides. The single address has to stand before the range that would
  // allow it, and the last line catches whatever in the range has another port.
  std::ofstream(config) << "# loopback's echo port only\n"
                        << "deny = 127.0.0.3\n"
                        << "allow = 127.0.0.0/8 " << ep << "\n"
                        << "deny = 127.0.0.0/8\n";
  ServerProcess server({"-s", "/h5/rules", "--config", config});
  ASSERT_TRUE(server.wait_for("Waitting connection [socks5-server] ...\n")) << server.out() << server.err();
  unlink(config.c_str());  // the connection processes must not need it
  rmdir(dir_tmpl);
  // One destination with the expected reply code and the trace line that names the rule or the
  // lack of one.
  struct Case {
    const char* name;
    std::array<int, 4> addr;
    uint16_t port;
    int rep;
    const char* line;
  };
  const Case cases[] = {
      {"allowed by range and port", {127, 0, 0, 1}, ep, 0, "connected ipv4"},
      {"denied by address before the allowing range", {127, 0, 0, 3}, ep, 2, "target not allowed: deny 127.0.0.3"},
      {"denied by port", {127, 0, 0, 1}, static_cast<uint16_t>(ep + 1), 2, "target not allowed: deny 127.0.0.0/8"},
      {"matched by no rule", {10, 0, 0, 1}, ep, 2, "target not allowed: no rule allows it"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t accepted_before = echo.accepted();
    TestClient cl("/h5client/rules" + std::to_string(n));
    ASSERT_TRUE(cl.rendezvous("/h5/rules")) << server.out();
    std::string got;
    cl.write(bytes({5, 1, 0}));
    ASSERT_EQ(cl.read_exact(got, 2), 2);
    cl.write(bytes({5, 1, 0, 1, c.addr[0], c.addr[1], c.addr[2], c.addr[3], c.port >> 8, c.port & 0xff}));
    ASSERT_EQ(cl.read_exact(got, 10), 10) << server.out();
    // Success and refusal differ in the second byte, so this holds for both; the rest of a refusal
    // is compared below.
    EXPECT_EQ(got.substr(0, 2), bytes({5, c.rep}));
    if (c.rep == 0) {
      EXPECT_EQ(echo.wait_accepted(accepted_before + 1), accepted_before + 1);
      // Nothing is sent: the end of our data lets the echo target close, and that ends the stream
      // for the read below.
      cl.write_end();
    } else {
      EXPECT_EQ(got, failure_reply(c.rep));
      EXPECT_EQ(echo.accepted(), accepted_before) << "a refused destination must not be connected";
    }
    EXPECT_TRUE(cl.read_to_end(got));
    ASSERT_TRUE(server.wait_no_children());
    std::vector<std::string> lines = section(server.out(), "new_prefix: /h5/rules" + std::to_string(n));
    EXPECT_EQ(missing_in_order(lines, {c.line}), "") << join_lines(lines);
    ++n;
  }
  // There is no TearDown here, so the check that the server wrote no errors is made by the test
  // itself.
  EXPECT_EQ(server.err(), "");
}

// The first three forks fail. The first client must wait through the retries and still get number
// 0, and the second must get 1: a failed fork neither loses a client nor uses up a number.
TEST(ServerFork, FailedForksAreRetriedAndTheConnectionKeepsItsNumber) {
  ForwarderProcess fwd;
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  fwd.exportTransport();
  // The variable may be unset, and a string must not be built from a null pointer. Options that
  // are already there are kept and the new one is added after a colon.
  const char* asan = getenv("ASAN_OPTIONS");
  // The fault library is preloaded ahead of the sanitizer runtime, which must not object to that.
  std::string asan_opts = std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  // The second list holds environment entries for the server process alone, so the test's own
  // forks are not affected.
  ServerProcess server({"-s", "/h5/forkfail"}, {std::string("LD_PRELOAD=") + FORK_FAULT_PATH, "H5_FORK_FAILURES=3", asan_opts});
  ASSERT_TRUE(server.wait_for("Waitting connection [socks5-server] ...\n")) << server.out() << server.err();
  const std::string retry = "create child process failled. Retry...";
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    const std::string me = "/h5client/forkfail" + std::to_string(n);
    TestClient c(me);
    ASSERT_TRUE(c.rendezvous("/h5/forkfail")) << server.out();
    EXPECT_EQ(c.conn_prefix(), "/h5/forkfail" + std::to_string(n));
    c.write(bytes({4, 1, 0}));
    std::string rest;
    EXPECT_TRUE(c.read_to_end(rest));
  }
  std::vector<std::string> lines = split_lines(server.out());
  // One line per failed fork, all in the first connection's pass, then that connection served.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), retry), 3) << server.out();
  // The retries have to lie between the first client's message and the start of its process, and
  // the second client may come only after the first has its prefix.
  EXPECT_EQ(missing_in_order(lines, {"client_prefix : /h5client/forkfail0", retry, retry, retry, "child process beginning: ",
                                     "new_prefix: /h5/forkfail0", "client_prefix : /h5client/forkfail1"}),
            "")
      << server.out();
  EXPECT_TRUE(server.wait_no_children());
  EXPECT_EQ(server.unexpected_err(), "");
}

}  // namespace
