// The server's command line and start-up, against the real binary.
#include "tests/common/forwarder_process.hpp"
#include "tests/server/server_harness.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace h5;

namespace {

// A transport where no forwarder can be: the usage cases must never reach one anyway.
std::string dead_transport() {
  // The process id keeps the path apart from other runs, and nothing here creates the directory,
  // so a connect fails at once. ServerProcess lets this entry replace an inherited variable of the
  // same name.
  return "NDN_CLIENT_TRANSPORT=unix:///tmp/h5-no-forwarder-" + std::to_string(getpid()) + "/nfd.sock";
}

struct UsageCase {
  const char* name;
  // Without the program name, which ServerProcess puts in front.
  std::vector<std::string> args;
};

// The output is compared whole, so an extra trace line or anything on stderr fails the case, as
// does a usage line without its trailing space.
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
    // A result of -1 means that the time ran out. It is not a wait status, so it must be ruled out
    // before WIFEXITED looks at it.
    ASSERT_NE(st, -1) << "the server did not exit";
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(server.out(), "Usage : ./server -s /aaa/nfd/vpn/server \n");
    EXPECT_EQ(server.err(), "");
  }
}

// Settings the server cannot use: the usage line on stdout, exit 0, and one line on stderr that
// names what is wrong.
struct BadSettingCase {
  const char* name;
  std::vector<std::string> args;
  std::string config;  // written to a file that the case names as @CONFIG
  const char* says;    // on stderr
};

// Each case writes its config text, starts a server on it and looks for one message. The text is
// only part of the expected line, so the wording around it is free, but there must be exactly one
// line.
TEST(ServerCommandLine, SettingsTheServerCannotUsePrintTheUsageLineAndExitZero) {
  char dir_tmpl[] = "/tmp/skcli-XXXXXX";
  // mkdtemp writes the final name into its argument, which is why the template is an array and the
  // config path is built only afterwards.
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  const std::string config = std::string(dir_tmpl) + "/server.conf";
  // The number after server.conf is the line in the file, with comment lines counted: "# ok" is 1,
  // "connect-timeout = 3" is 2 and "bogus = 1" is 3.
  const BadSettingCase cases[] = {
      {"unknown setting", {"-s", "/a", "--bogus"}, "", "unknown setting --bogus"},
      {"unknown setting with a value", {"-s", "/a", "--bogus=1"}, "", "unknown setting --bogus"},
      {"value missing at the end", {"-s", "/a", "--connect-timeout"}, "", "--connect-timeout needs a value"},
      {"zero timeout", {"-s", "/a", "--connect-timeout", "0"}, "", "--connect-timeout: needs a number of seconds"},
      {"timeout with a unit", {"-s", "/a", "--connect-timeout=5s"}, "", "--connect-timeout: needs a number of seconds"},
      {"rule without a destination", {"-s", "/a", "--allow="}, "", "--allow: a rule needs a destination"},
      {"rule with a bad range", {"-s", "/a", "--deny", "10.0.0.0/33"}, "", "bad prefix length \"33\""},
      {"rule with a bad port", {"-s", "/a", "--deny", "* 70000"}, "", "bad port or port range \"70000\""},
      {"rule with a reversed port range", {"-s", "/a", "--deny", "* 90-80"}, "", "bad port or port range \"90-80\""},
      {"rule with a bad destination", {"-s", "/a", "--allow", "a/b"}, "", "\"a/b\" is not an address"},
      {"missing config file", {"-s", "/a", "--config", "/nonexistent/sk.conf"}, "", "cannot read /nonexistent/sk.conf"},
      {"unknown name in the file", {"-s", "/a", "--config", "@CONFIG"}, "# ok\nconnect-timeout = 3\nbogus = 1\n",
       "server.conf:3: unknown setting \"bogus\""},
      {"bad value in the file", {"-s", "/a", "--config=@CONFIG"}, "connect-timeout = -1\n", "server.conf:1: --connect-timeout"},
      {"name without a value in the file", {"-s", "/a", "--config=@CONFIG"}, "allow\n", "server.conf:1: allow needs a value"},
      {"a file that reads itself", {"-s", "/a", "--config=@CONFIG"}, "config = @CONFIG\n", "nest too deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
      size_t at = a.find("@CONFIG");
      // 7 is the length of @CONFIG, so --config=@CONFIG keeps its first nine characters and gets
      // the path behind them.
      if (at != std::string::npos) a.replace(at, 7, config);
    }
    std::string text = c.config;
    // The loop ends because the path itself does not contain @CONFIG. For the last case it turns
    // the file into one that names itself.
    for (size_t at; (at = text.find("@CONFIG")) != std::string::npos;) text.replace(at, 7, config);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // server starts. Truncation removes the previous case's text; cases without a config leave an
    // empty file.
    std::ofstream(config, std::ios::trunc) << text;
    ServerProcess server(args, {dead_transport()});
    int st = server.wait_exit(milliseconds(10000));
    ASSERT_NE(st, -1) << "the server did not exit";
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(server.out(), "Usage : ./server -s /aaa/nfd/vpn/server \n");
    EXPECT_NE(server.err().find(c.says), std::string::npos) << server.err();
    EXPECT_EQ(split_lines(server.err()).size(), 1u) << server.err();
  }
  // The file goes first because rmdir removes only an empty directory.
  unlink(config.c_str());
  rmdir(dir_tmpl);
}

TEST(ServerCommandLine, HelpPrintsTheUsageLineAndEverySetting) {
  // The second form is a valid start with --help added, so it shows that help wins over running
  // the server.
  for (const auto& args : {std::vector<std::string>{"--help"}, std::vector<std::string>{"-s", "/a", "--help"}}) {
    ServerProcess server(args, {dead_transport()});
    int st = server.wait_exit(milliseconds(10000));
    ASSERT_NE(st, -1);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    std::vector<std::string> lines = split_lines(server.out());
    ASSERT_FALSE(lines.empty());
    // split_lines drops the newline but keeps the trailing space.
    EXPECT_EQ(lines[0], "Usage : ./server -s /aaa/nfd/vpn/server ");
    for (const char* name : {"--config FILE", "--connect-timeout SECONDS", "--allow RULE", "--deny RULE"}) {
      // The line break, the indent and the following space make sure the setting starts a line of
      // its own and is not just mentioned in some other text.
      EXPECT_NE(server.out().find("\n  " + std::string(name) + " "), std::string::npos) << name << "\n" << server.out();
    }
  }
}

TEST(ServerStartUp, WithoutRulesItSaysOnceThatEveryDestinationIsAllowed) {
  ForwarderProcess fwd;
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  fwd.exportTransport();
  ServerProcess open_server({"-s", "/sk/open"});
  ASSERT_TRUE(open_server.wait_for("Waitting connection [socks5-server] ...\n")) << open_server.err();
  // An exact match after the ready line shows that the notice comes before it and only once.
  EXPECT_EQ(open_server.err(), "server: no target rules (--allow, --deny): every destination is allowed\n");
  // A single rule, even one that allows, is enough to silence the notice.
  ServerProcess ruled({"-s", "/sk/ruled", "--allow", "127.0.0.0/8"});
  ASSERT_TRUE(ruled.wait_for("Waitting connection [socks5-server] ...\n")) << ruled.err();
  EXPECT_EQ(ruled.err(), "");
}

TEST(ServerStartUp, ExtraArgumentsAreIgnoredAndTheTraceStartsWithTheBasePrefix) {
  ForwarderProcess fwd;
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  fwd.exportTransport();
  // The second -s has no value, which would be an error if it were read as an option.
  ServerProcess server({"-s", "/aaa/nfd/vpn/server", "extra", "-s"});
  ASSERT_TRUE(server.wait_for("Waitting connection [socks5-server] ...\n")) << server.out() << server.err();
  EXPECT_EQ(server.out(), "listen on : /aaa/nfd/vpn/server_base\nWaitting connection [socks5-server] ...\n");
  // Here -1 is the wanted result: the server is still running after 200 ms. The pid is kept, so
  // the destructor still ends it.
  EXPECT_EQ(server.wait_exit(milliseconds(200)), -1) << "the server must keep running";
}

TEST(ServerStartUp, UnreachableForwarderIsAnErrorWithNonZeroStatus) {
  ServerProcess server({"-s", "/aaa/nfd/vpn/server"}, {dead_transport()});
  int st = server.wait_exit(milliseconds(20000));
  ASSERT_NE(st, -1) << "the server waits for ever without a forwarder";
  // An exit by signal would also give a status other than -1, so a crash is ruled out before the
  // exit code is read.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_NE(WEXITSTATUS(st), 0);
  EXPECT_NE(server.err().find("cannot reach the NDN forwarder"), std::string::npos) << server.err();
  // The ready line must not appear, since callers take it as the sign that clients can be served.
  EXPECT_EQ(server.out().find("Waitting connection"), std::string::npos) << server.out();
}

TEST(ServerStartUp, RefusedBasePrefixIsAnErrorWithNonZeroStatus) {
  ForwarderProcess fwd;
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  fwd.exportTransport();
  // The forwarder refuses prefixes of more than 32 components.
  std::string prefix;
  // Gives /c0 to /c32, 33 components and one too many. The suffix _base joins the last one,
  // /c32_base, and does not change the count.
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
  // Both positions must be found before they are compared: npos is the largest size_t, so a
  // missing second line would otherwise pass the order check.
  EXPECT_NE(socket_line, std::string::npos) << err;
  EXPECT_NE(ours, std::string::npos) << err;
  EXPECT_LT(socket_line, ours) << err;
  // The prefix is traced before its registration fails, and the ready line must not follow it.
  EXPECT_EQ(server.out(), "listen on : " + prefix + "_base\n");
}

}  // namespace
