// The slow cases, grouped: a 50 MB echo both ways, 20 clients at once, and a server restart
// while a connection of the old server still runs (that connection is reset).
#include "tests/common/forwarder_process.hpp"
#include "tests/server/server_harness.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace h5;

namespace {

class ServerLoad : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(fwd_.ok()) << fwd_.log();
    fwd_.exportTransport();
    prefix_ = std::string("/h5/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  std::unique_ptr<ServerProcess> start_server(const std::vector<std::string>& settings = {}) {
    std::vector<std::string> args{"-s", prefix_};
    args.insert(args.end(), settings.begin(), settings.end());
    auto s = std::make_unique<ServerProcess>(args);
    EXPECT_TRUE(s->wait_for("Waitting connection [socks5-server] ...\n")) << s->out() << s->err();
    servers_.push_back(s.get());
    return s;
  }
  // Each test keeps its servers to its end; stderr must stay empty (sanitizer reports land there).
  void expect_quiet_stderr() {
    for (auto* s : servers_) EXPECT_EQ(s->unexpected_err(), "");
  }

  ForwarderProcess fwd_;
  std::string prefix_;
  std::vector<ServerProcess*> servers_;
};

// Writes `data` in chunks while another thread reads the echo, keeping at most `window` bytes in
// flight (an application behind TCP is paced the same way). True when the echo is byte-exact.
bool echo_through(TestClient& cl, const std::string& data, size_t chunk, size_t window, std::string& why) {
  std::atomic<size_t> echoed{0};
  std::string back;
  std::atomic<bool> read_ok{true};
  std::thread reader([&] {
    std::vector<char> buf(1 << 20);
    while (back.size() < data.size()) {
      int r = cl.sock().read(buf.data(), static_cast<int>(buf.size()));
      if (r <= 0) {
        read_ok = false;
        return;
      }
      back.append(buf.data(), static_cast<size_t>(r));
      echoed.store(back.size());
    }
  });
  auto deadline = Clock::now() + std::chrono::seconds(240);
  for (size_t off = 0; off < data.size() && read_ok; off += chunk) {
    while (off - echoed.load() > window && Clock::now() < deadline && read_ok) std::this_thread::sleep_for(milliseconds(1));
    if (Clock::now() >= deadline) break;
    cl.write(data.substr(off, std::min(chunk, data.size() - off)));
  }
  while (echoed.load() < data.size() && Clock::now() < deadline && read_ok) std::this_thread::sleep_for(milliseconds(5));
  if (echoed.load() < data.size()) cl.sock().close();  // unblocks the reader
  reader.join();
  if (back.size() != data.size()) {
    why = "echoed " + std::to_string(back.size()) + " of " + std::to_string(data.size()) + " bytes";
    return false;
  }
  if (back != data) {
    size_t i = 0;
    while (back[i] == data[i]) ++i;
    why = "first difference at byte " + std::to_string(i);
    return false;
  }
  return true;
}

TEST_F(ServerLoad, EchoOfFiftyMegabytesIsByteExactBothWays) {
  auto server = start_server();
  TcpTarget echo(TcpTarget::Mode::Echo);
  TestClient cl("/h5client/bulk");
  ASSERT_TRUE(cl.rendezvous(prefix_)) << server->out();
  std::string reply;
  ASSERT_TRUE(cl.socks_connect(echo.port(), reply));
  ASSERT_EQ(reply[1], 0);
  const std::string data = pattern(50 * 1000 * 1000, 50);
  auto t0 = Clock::now();
  std::string why;
  EXPECT_TRUE(echo_through(cl, data, 1000 * 1000, 6 * 1000 * 1000, why)) << why;
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("50 MB echoed in %.2f s\n", secs);
  cl.write_end();
  std::string rest;
  EXPECT_TRUE(cl.read_to_end(rest));
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(server->wait_no_children());
  expect_quiet_stderr();
}

TEST_F(ServerLoad, TwentyClientsConnectingAtOnceAreAllServed) {
  auto server = start_server();
  TcpTarget echo(TcpTarget::Mode::Echo);
  const int kClients = 20;
  std::vector<std::unique_ptr<TestClient>> cs;
  for (int i = 0; i < kClients; ++i) cs.push_back(std::make_unique<TestClient>("/h5client/many" + std::to_string(i)));

  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
  std::vector<std::string> failures(kClients), prefixes(kClients);
  std::vector<std::thread> ts;
  for (int i = 0; i < kClients; ++i) {
    ts.emplace_back([&, i] {
      TestClient& cl = *cs[i];
      {
        std::unique_lock<std::mutex> lk(mu);
        ++ready;
        cv.notify_all();
        cv.wait(lk, [&] { return ready == kClients; });
      }
      if (!cl.rendezvous(prefix_, milliseconds(60000))) {
        failures[i] = "no connection prefix";
        return;
      }
      prefixes[i] = cl.conn_prefix();
      std::string reply, got;
      if (!cl.socks_connect(echo.port(), reply) || reply[1] != 0) {
        failures[i] = "handshake failed: reply of " + std::to_string(reply.size()) + " bytes" +
                      (cl.timed_out() ? ", timed out" : "");
        return;
      }
      std::string mine = "client " + std::to_string(i) + " " + pattern(5000, static_cast<uint32_t>(i));
      cl.write(mine);
      if (cl.read_exact(got, mine.size(), milliseconds(60000)) != static_cast<int>(mine.size()) || got != mine) {
        failures[i] = "echo differs";
        return;
      }
      cl.write_end();
      if (!cl.read_to_end(got, milliseconds(60000))) failures[i] = "no end of stream";
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[i], "") << "client " << i << " on " << prefixes[i];
  if (HasFailure()) std::cout << "server trace:\n" << server->out() << "server stderr:\n" << server->err();
  std::set<std::string> got(prefixes.begin(), prefixes.end()), want;
  for (int i = 0; i < kClients; ++i) want.insert(prefix_ + std::to_string(i));
  EXPECT_EQ(got, want);
  EXPECT_EQ(echo.accepted(), static_cast<size_t>(kClients));
  EXPECT_TRUE(server->wait_no_children(milliseconds(30000)));
  expect_quiet_stderr();
}

// A burst of rendezvous messages, for client prefixes that nobody serves, with a few real clients
// among them: the server never runs more connection processes than its cap, each process for a
// client that is not there ends on its own, every real client is served, and the server returns
// to idle.
TEST_F(ServerLoad, BurstOfRendezvousMessagesIsQueuedWithinTheCap) {
#if defined(__SANITIZE_THREAD__)
  // Every TSan process is several times larger and slower: a smaller burst, the same shape.
  const int kBurst = 300, kCap = 30, kReal = 5;
#else
  const int kBurst = 1000, kCap = 50, kReal = 5;
#endif
  auto server = start_server({"--max-connections", std::to_string(kCap), "--handshake-timeout", "10"});
  TcpTarget echo(TcpTarget::Mode::Echo);
  std::atomic<bool> sampling{true};
  std::atomic<size_t> most{0};
  std::thread sampler([&] {
    while (sampling) {
      size_t n = children_alive_together(server->pid());
      if (n > most) most = n;
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  TestClient burster("/h5burst/writer");
  ASSERT_TRUE(burster.announce(prefix_, "/h5gone/c0"));
  for (int i = 1; i < kBurst; ++i) burster.write("/h5gone/c" + std::to_string(i));
  std::vector<std::string> failures(kReal);
  std::vector<std::thread> real;
  for (int i = 0; i < kReal; ++i) {
    real.emplace_back([&, i] {
      TestClient cl("/h5client/burst" + std::to_string(i));
      if (!cl.rendezvous(prefix_, milliseconds(120000))) {
        failures[i] = "no connection prefix";
        return;
      }
      std::string reply, got;
      if (!cl.socks_connect(echo.port(), reply) || reply[1] != 0) {
        failures[i] = "handshake failed";
        return;
      }
      cl.write("real " + std::to_string(i));
      if (cl.read_exact(got, 6, milliseconds(30000)) != 6) failures[i] = "no echo";
      cl.write_end();
      cl.read_to_end(got, milliseconds(30000));
    });
  }
  for (auto& t : real) t.join();
  EXPECT_TRUE(server->wait_for("Acceptted a connection [socks5-server]\n", milliseconds(150000), kBurst + kReal))
      << "connections accepted: the server did not get through the burst";
  EXPECT_TRUE(server->wait_no_children(milliseconds(60000)));
  sampling = false;
  sampler.join();
  for (int i = 0; i < kReal; ++i) EXPECT_EQ(failures[i], "") << "real client " << i;
  EXPECT_LE(most.load(), static_cast<size_t>(kCap));
  EXPECT_GE(most.load(), static_cast<size_t>(kCap / 2)) << "the burst never reached the cap";
  EXPECT_TRUE(server->wait_for("connection processes at the cap of " + std::to_string(kCap) + ": new connections wait\n",
                               milliseconds(1)));
  std::printf("burst of %d: at most %zu connection processes at once (cap %d)\n", kBurst, most.load(), kCap);
  expect_quiet_stderr();
}

// A connection process must not keep the server's link to the forwarder: once the server is
// gone, its base prefix route must go with it, and a new server on the same prefix gets the
// new clients. The old server's connection processes end with it: their clients see a reset.
TEST_F(ServerLoad, RestartedServerIsReachedAndTheOldConnectionIsReset) {
  TcpTarget echo(TcpTarget::Mode::Echo);
  auto old_server = start_server();
  for (int i = 0; i < 2; ++i) {
    TestClient first("/h5client/first" + std::to_string(i));
    ASSERT_TRUE(first.rendezvous(prefix_));
    first.write(std::string{4, 1, 0});
    std::string rest;
    ASSERT_TRUE(first.read_to_end(rest));
  }
  TestClient old_conn("/h5client/old");
  ASSERT_TRUE(old_conn.rendezvous(prefix_));
  ASSERT_EQ(old_conn.conn_prefix(), prefix_ + "2");
  std::string reply, got;
  ASSERT_TRUE(old_conn.socks_connect(echo.port(), reply));
  old_server->adopt_children();
  auto t0 = Clock::now();
  old_server->kill_server_only();
  EXPECT_EQ(old_conn.read_exact(got, 1, milliseconds(10000)), -1);
  EXPECT_FALSE(old_conn.timed_out());
  // The reset signal, or (when it was slower than the route's removal) the vanished peer: an
  // abortive end either way, which the client passes on as a reset.
  StreamEnd end = old_conn.sock().ending();
  EXPECT_TRUE(end == StreamEnd::Reset || end == StreamEnd::PeerGone) << stream_end_text(end);
  EXPECT_LT(Clock::now() - t0, milliseconds(5000));

  auto new_server = start_server();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    TestClient cl("/h5client/new" + std::to_string(i));
    ASSERT_TRUE(cl.rendezvous(prefix_, milliseconds(10000))) << new_server->out();
    EXPECT_EQ(cl.conn_prefix(), prefix_ + std::to_string(i));
    cl.write(std::string{4, 1, 0});
    ASSERT_TRUE(cl.read_to_end(got));
  }
  expect_quiet_stderr();
}

}  // namespace
