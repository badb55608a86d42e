// ndnctl against the real forwarder: each subcommand's output and exit status, faces and routes
// toward a second forwarder over TCP made and removed with it, and nfdc's exit codes for the
// errors.
#include "tests/common/forwarder_process.hpp"
#include "tests/forwarder/raw_client.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>

namespace {

// rc stays -1 when the shell could not be started or did not exit normally. A caller that compares
// rc with an expected exit code therefore fails on those cases too.
struct Result {
  int rc = -1;
  std::string out;
};

// Runs "ndnctl ARGS" against the forwarder; stdout only (stderr goes to the test log).
Result ndnctl(const ForwarderProcess& fwd, const std::string& args)
{
  // The assignment in front of the command sets the variable for this one child and leaves the
  // test's own environment alone. The shell splits args at blanks, so one string can hold several
  // arguments, and shell metacharacters in it would take effect.
  std::string cmd = "NDN_CLIENT_TRANSPORT=" + fwd.transportUri() + " " NDNCTL_PATH " " + args;
  Result r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr)
    return r;
  char buf[4096];
  size_t n;
  // Reading to end of file before pclose keeps the tool from blocking on a full pipe, or from
  // writing into one already closed, when a listing is longer than the pipe holds. The bytes are
  // appended by count, so a zero byte would not cut the text short.
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    r.out.append(buf, n);
  int status = ::pclose(p);
  // pclose returns a wait status, not the exit code: exit code 3 has to be taken out with
  // WEXITSTATUS before it can be compared.
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Binding to port 0 makes the kernel pick a free port, which getsockname then reads back. The
// socket is closed without ever listening, so the number serves two purposes here: a second
// forwarder can bind it, or a connection to it finds nobody there.
uint16_t freeTcpPort()
{
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero initialisation leaves sin_port at 0, which is what asks the kernel for a port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One forwarder serves the whole suite, so faces, routes and strategies made by one test are
// visible to the next. Tests that change state use prefixes of their own, such as /tool or /many.
class NdnctlTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { fwd_ = new ForwarderProcess(); }
  static void TearDownTestSuite()
  {
    delete fwd_;
    fwd_ = nullptr;
  }
  // A fatal failure in SetUp makes googletest skip the test body, so no test runs the tool against
  // a forwarder that did not start.
  void SetUp() override { ASSERT_TRUE(fwd_->ok()) << fwd_->log(); }
  static ForwarderProcess* fwd_;
};
ForwarderProcess* NdnctlTest::fwd_ = nullptr;

} // namespace

// nFibEntries=1 and nEntries=0 describe a forwarder nobody has added routes or cached Data to.
// Tests of a suite run in the order they are declared unless shuffled, which puts this one ahead
// of those that add routes.
TEST_F(NdnctlTest, StatusDatasets)
{
  struct Case {
    const char* args;
    // Each string must occur somewhere in the output, but their order is not checked. A string
    // that ends in a newline also pins the end of its line: "v=5\n" would not match "v=50".
    std::vector<std::string> expect;
  };
  // The table is built inside the test because some rows contain the socket path, known once the
  // forwarder runs.
  const Case cases[] = {
      {"status", {"General NFD status:", "version=ndn-forwarder", "nFibEntries=1", "uptime="}},
      {"face list",
       {"faceid=1 remote=internal:// local=internal:// congestion={base-marking-interval=100ms "
        "default-threshold=65536B} mtu=8800",
        "faceid=254 remote=contentstore://", "remote=fd://", "local=unix://" + fwd_->socketPath(),
        "flags={local on-demand point-to-point congestion-marking}"}},
      {"face show 255", {"faceid=255", "remote=null://", "flags={local permanent point-to-point}"}},
      {"channel list", {"unix://" + fwd_->socketPath() + "\n"}},
      {"fib list", {"/localhost/nfd nexthops={faceid=1 (cost=0)}"}},
      {"fib", {"/localhost/nfd nexthops={faceid=1 (cost=0)}"}},
      {"cs info", {"CS information:", "capacity=65536", "admit=on", "serve=on", "nEntries=0"}},
      {"strategy list",
       {"prefix=/ strategy=/localhost/nfd/strategy/best-route/v=5\n",
        "prefix=/localhost strategy=/localhost/nfd/strategy/multicast/v=5\n",
        "prefix=/localhost/nfd strategy=/localhost/nfd/strategy/best-route/v=5\n",
        "prefix=/ndn/broadcast strategy=/localhost/nfd/strategy/multicast/v=5\n"}},
  };
  for (const Case& tc : cases) {
    Result r = ndnctl(*fwd_, tc.args);
    EXPECT_EQ(r.rc, 0) << tc.args;
    for (const std::string& e : tc.expect)
      EXPECT_TRUE(has(r.out, e)) << tc.args << ": no '" << e << "' in\n" << r.out;
  }
}

TEST_F(NdnctlTest, StrategySetAndUnset)
{
  // The strategy is given without a version and the reply names v=5, so the text printed is the
  // strategy that was chosen, not an echo of the argument.
  Result r = ndnctl(*fwd_, "strategy set /tool/st /localhost/nfd/strategy/multicast");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "strategy-set prefix=/tool/st strategy=/localhost/nfd/strategy/multicast/v=5\n");
  // datasets come from the forwarder's store for a second after they are made, as on NFD
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  r = ndnctl(*fwd_, "strategy list");
  EXPECT_TRUE(has(r.out, "prefix=/tool/st strategy=/localhost/nfd/strategy/multicast/v=5\n")) << r.out;
  r = ndnctl(*fwd_, "strategy unset prefix /tool/st");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "strategy-unset prefix=/tool/st\n");
  // Two different failures: a well-formed request for a strategy that does not exist ends with 7,
  // while unsetting the root prefix ends with 2, the code that usage errors also get.
  EXPECT_EQ(ndnctl(*fwd_, "strategy set /tool/st /localhost/nfd/strategy/nonexistent").rc, 7);
  EXPECT_EQ(ndnctl(*fwd_, "strategy unset /").rc, 2);
}

TEST_F(NdnctlTest, FacesAndRoutesOverTcp)
{
  uint16_t port = freeTcpPort();
  std::string uri = "tcp4://127.0.0.1:" + std::to_string(port);
  // The peer has to be listening before the first "face create", which is expected to succeed at
  // once.
  ForwarderProcess peer({"--listen", uri});
  ASSERT_TRUE(peer.ok()) << peer.log();

  Result r = ndnctl(*fwd_, "face create " + uri);
  ASSERT_EQ(r.rc, 0) << fwd_->log();
  std::smatch m;
  // The local port is chosen by the system, so the pattern accepts any digits there. The one
  // capture group is the face id that the rest of the test builds on.
  std::regex created("^face-created id=([0-9]+) local=tcp4://127\\.0\\.0\\.1:[0-9]+ remote=" + uri +
                     " persistency=persistent reliability=off congestion-marking=on congestion-marking-interval=100ms "
                     "default-congestion-threshold=65536B mtu=8800\n$");
  ASSERT_TRUE(std::regex_match(r.out, m, created)) << r.out;
  // The match results point into r.out, so the id is copied out before r is assigned again below.
  std::string id = m[1];

  // Creating the same face again is a success that reports the existing id. The blank after the id
  // matters in this search: with id 26, "id=26 " does not match "id=261 ".
  r = ndnctl(*fwd_, "face create " + uri);
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(has(r.out, "face-exists id=" + id + " ")) << r.out;
  // Asking for another persistency changes the existing face in place, so the id stays the same.
  // The "face show" further down checks that the change was kept.
  r = ndnctl(*fwd_, "face create remote " + uri + " persistency permanent");
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(has(r.out, "face-updated id=" + id + " ") && has(r.out, "persistency=permanent")) << r.out;

  // typed as a user would: the tool canonizes tcp:// with the family of the address
  r = ndnctl(*fwd_, "route add /tool/r tcp://127.0.0.1:" + std::to_string(port) + " cost 3");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "route-add-accepted prefix=/tool/r nexthop=" + id +
                       " origin=static cost=3 flags=child-inherit expires=never\n");
  // Here the next hop is a face id instead of a URI. With no cost given the reply shows 0, and
  // no-inherit leaves the flag list as "none".
  r = ndnctl(*fwd_, "route add prefix /tool/e nexthop " + id + " no-inherit expires 600000");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "route-add-accepted prefix=/tool/e nexthop=" + id +
                       " origin=static cost=0 flags=none expires=600000ms\n");
  r = ndnctl(*fwd_, "route list");
  EXPECT_TRUE(has(r.out, "prefix=/tool/r nexthop=" + id + " origin=static cost=3 flags=child-inherit expires=never\n"))
      << r.out;
  // The listing prints the time left in whole seconds: 600000 ms is 600 s, or 599 once a moment
  // has passed since the route was added.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("prefix=/tool/e nexthop=" + id +
                                                  " origin=static cost=0 flags=none expires=(599|600)s\n")))
      << r.out;
  r = ndnctl(*fwd_, "fib list");
  EXPECT_TRUE(has(r.out, "/tool/r nexthops={faceid=" + id + " (cost=3)}")) << r.out;
  r = ndnctl(*fwd_, "face list scheme tcp4");
  EXPECT_TRUE(has(r.out, "faceid=" + id + " remote=" + uri)) << r.out;
  EXPECT_FALSE(has(r.out, "fd://")) << r.out;
  r = ndnctl(*fwd_, "face show " + id);
  EXPECT_TRUE(has(r.out, "faceid=" + id) && has(r.out, "flags={local permanent point-to-point congestion-marking}"))
      << r.out;

  r = ndnctl(*fwd_, "route remove /tool/r " + uri);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "route-removed prefix=/tool/r nexthop=" + id + " origin=255\n");
  r = ndnctl(*fwd_, "face destroy " + uri);
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(has(r.out, "face-destroyed id=" + id + " ")) << r.out;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));   // past the store's second
  // Both commands name the face by its id, and both must report it as not found with code 3.
  EXPECT_EQ(ndnctl(*fwd_, "face destroy " + id).rc, 3) << "the face is gone";
  EXPECT_EQ(ndnctl(*fwd_, "route list nexthop " + id).rc, 3);
}

TEST_F(NdnctlTest, ErrorsAndTheirExitCodes)
{
  // Nothing is started on this port, so connecting to it on loopback is refused.
  uint16_t closed = freeTcpPort();
  struct Case {
    const char* what;
    std::string args;
    int rc;
  };
  // The codes separate the causes: 3 for a face that does not exist, 4 for a URI that cannot be
  // used, 1 for a remote that does not answer, and 2 for a command line that cannot be understood.
  const Case cases[] = {
      {"unknown face", "face show 999999", 3},
      {"no such nexthop face", "route add /x 999999", 3},
      {"not a FaceUri", "face create foo", 4},
      {"family mismatch", "face create tcp6://127.0.0.1:6363", 4},
      {"nothing listening", "face create tcp4://127.0.0.1:" + std::to_string(closed), 1},
      {"route to nothing listening", "route add /x tcp4://127.0.0.1:" + std::to_string(closed), 1},
      {"unknown subcommand", "frobnicate", 2},
      {"missing argument", "route add /x", 2},
      {"bad number", "route add /x 1 cost many", 2},
  };
  for (const Case& tc : cases)
    EXPECT_EQ(ndnctl(*fwd_, tc.args).rc, tc.rc) << tc.what;
}

// A RIB of more than one segment: the tool fetches every segment and lists every route.
TEST_F(NdnctlTest, RouteListAcrossSegments)
{
  fwdtest::RawClient app(fwd_->socketPath());
  // A name is 56 characters long, so 200 of them come to 11200 bytes. That is more than the 8800
  // bytes of one NDN packet, and the dataset has to be split.
  for (int i = 0; i < 200; ++i) {
    char name[80];
    std::snprintf(name, sizeof name, "/many/route-%03d/%s", i, std::string(40, 'x').c_str());
    ASSERT_TRUE(app.registerPrefix(name)) << i;
  }
  Result r = ndnctl(*fwd_, "route list");
  ASSERT_EQ(r.rc, 0);
  size_t lines = 0;
  // The ++pos moves the search past the start of the last hit; without it find would return the
  // same position for ever.
  for (size_t pos = 0; (pos = r.out.find("prefix=/many/route-", pos)) != std::string::npos; ++pos)
    ++lines;
  EXPECT_EQ(lines, 200u);
  // The route registered last is looked up with its full name, which a count of lines alone would
  // not check.
  EXPECT_TRUE(has(r.out, "prefix=/many/route-199/" + std::string(40, 'x') + " nexthop=")) << r.out.substr(0, 300);
}
