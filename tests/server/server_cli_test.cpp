// The server's command line and start-up, against the real binary.
#include "tests/common/forwarder_process.hpp"
#include "tests/server/server_harness.hpp"

#include <gtest/gtest.h>

using namespace h5;

namespace {

// A transport where no forwarder can be: the usage cases must never reach one anyway.
std::string dead_transport() {
  return "NDN_CLIENT_TRANSPORT=unix:///tmp/h5-no-forwarder-" + std::to_string(getpid()) + "/nfd.sock";
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
};

TEST(ServerCommandLine, EveryBadCommandLinePrintsOnlyTheUsageLineAndExitsZero) {
  const UsageCase cases[] = {
      {"no arguments", {}},
      {"-s without a prefix", {"-s"}},
      {"upper-case option", {"-S", "/aaa/nfd/vpn/server"}},
      {"other option", {"-p", "/aaa/nfd/vpn/server"}},
      {"option glued to prefix", {"-s/aaa/nfd/vpn/server", "x"}},
      {"empty prefix", {"-s", ""}},
      {"empty prefix with more arguments", {"-s", "", "/aaa"}},
      {"prefix before the option", {"/aaa/nfd/vpn/server", "-s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(c.args, {dead_transport()});
    int st = server.wait_exit(milliseconds(10000));
    ASSERT_NE(st, -1) << "the server did not exit";
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(server.out(), "Usage : ./server -s /aaa/nfd/vpn/server \n");
    EXPECT_EQ(server.err(), "");
  }
}

TEST(ServerStartUp, ExtraArgumentsAreIgnoredAndTheTraceStartsWithTheBasePrefix) {
  ForwarderProcess fwd;
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  fwd.exportTransport();
  ServerProcess server({"-s", "/aaa/nfd/vpn/server", "extra", "-s"});
  ASSERT_TRUE(server.wait_for("Waitting connection [socks5-server] ...\n")) << server.out() << server.err();
  EXPECT_EQ(server.out(), "listen on : /aaa/nfd/vpn/server_base\nWaitting connection [socks5-server] ...\n");
  EXPECT_EQ(server.wait_exit(milliseconds(200)), -1) << "the server must keep running";
}

TEST(ServerStartUp, UnreachableForwarderIsAnErrorWithNonZeroStatus) {
  ServerProcess server({"-s", "/aaa/nfd/vpn/server"}, {dead_transport()});
  int st = server.wait_exit(milliseconds(20000));
  ASSERT_NE(st, -1) << "the server waits for ever without a forwarder";
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_NE(WEXITSTATUS(st), 0);
  EXPECT_NE(server.err().find("cannot reach the NDN forwarder"), std::string::npos) << server.err();
  EXPECT_EQ(server.out().find("Waitting connection"), std::string::npos) << server.out();
}

TEST(ServerStartUp, RefusedBasePrefixIsAnErrorWithNonZeroStatus) {
  ForwarderProcess fwd;
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  fwd.exportTransport();
  // The forwarder refuses prefixes of more than 32 components.
  std::string prefix;
  for (int i = 0; i < 33; ++i) prefix += "/c" + std::to_string(i);
  ServerProcess server({"-s", prefix});
  int st = server.wait_exit(milliseconds(20000));
  ASSERT_NE(st, -1) << "the server waits on a prefix nobody routes to it\n" << server.out();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_NE(WEXITSTATUS(st), 0);
  // The socket's own line, then ours.
  std::string err = server.err();
  size_t socket_line = err.find("ERROR: Failed to register prefix");
  size_t ours = err.find("server: the base prefix " + prefix + "_base is not registered");
  EXPECT_NE(socket_line, std::string::npos) << err;
  EXPECT_NE(ours, std::string::npos) << err;
  EXPECT_LT(socket_line, ours) << err;
  EXPECT_EQ(server.out(), "listen on : " + prefix + "_base\n");
}

}  // namespace
