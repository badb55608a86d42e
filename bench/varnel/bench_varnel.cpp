// Stream rate: 1 GiB one way between two sockets through the real forwarder, written as
// messages of the given size (7,290,880 is what the relay writes at most), read 64 KiB at a time.
// Round trip: a small message to an echoing socket and back.
#include "tests/common/forwarder_process.hpp"
#include "varnel/ndn_socket.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

inline ForwarderProcess& forwarder() { return sharedForwarder(); }

// Returns a socket only once its prefix is registered, so callers can send to it at once; null
// when that fails or takes over 10 s.
std::unique_ptr<Ndn_socket> listening(const std::string& prefix)
{
  auto s = std::make_unique<Ndn_socket>();
  s->listen(prefix.c_str());
  if (!s->wait_registered(10000).ok())
    return nullptr;
  return s;
}

// Gives every run prefixes of its own, such as /bench/stream0 and then /bench/stream1, so no run
// meets names or Data of an earlier one.
int g_run = 0;

void BM_Stream1GiB(benchmark::State& state)
{
  if (!forwarder().ok()) {
    state.SkipWithError("forwarder did not start");
    return;
  }
  const size_t kTotal = size_t(1) << 30;
  const int msgSize = int(state.range(0));
  std::string base = "/bench/stream" + std::to_string(g_run++);
  auto r = listening(base + "/r");
  auto w = listening(base + "/w");
  if (!r || !w) {
    state.SkipWithError("registration failed");
    return;
  }
  w->set_daddr((base + "/r").c_str());
  std::vector<char> msg(static_cast<size_t>(msgSize));
  for (size_t i = 0; i < msg.size(); ++i)
    msg[i] = char(i * 131);
  std::vector<char> buf(65536);
  for (auto _ : state) {
    // The writer has its own thread so that both ends work at the same time, and the reader drains
    // the stream while it is being filled.
    std::thread writer([&] {
      for (size_t sent = 0; sent < kTotal;) {
        // The last message is cut to fit: at 7,290,880 bytes, 147 full messages leave 1,982,464
        // bytes for the 148th. At 65,536 the total divides evenly into 16,384 messages.
        int n = int(std::min(kTotal - sent, size_t(msgSize)));
        w->write(msg.data(), n);
        sent += size_t(n);
      }
    });
    size_t got = 0;
    while (got < kTotal) {
      int n = r->read(buf.data(), int(buf.size()));
      if (n <= 0) {
        state.SkipWithError("read failed");
        break;
      }
      got += size_t(n);
    }
    writer.join();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
  // kIsRate divides the sum by the elapsed time; the unit is 10^6 bytes, not MiB.
  state.counters["MB/s"] = benchmark::Counter(double(kTotal) * double(state.iterations()) / 1e6,
                                              benchmark::Counter::kIsRate);
}
// One iteration already moves 1 GiB, so the library is kept from choosing a count of its own.
BENCHMARK(BM_Stream1GiB)->Arg(7290880)->Arg(65536)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RoundTrip(benchmark::State& state)
{
  if (!forwarder().ok()) {
    state.SkipWithError("forwarder did not start");
    return;
  }
  const int size = int(state.range(0));
  std::string base = "/bench/rtt" + std::to_string(g_run++);
  auto a = listening(base + "/a");
  auto b = listening(base + "/b");
  if (!a || !b) {
    state.SkipWithError("registration failed");
    return;
  }
  a->set_daddr((base + "/b").c_str());
  b->set_daddr((base + "/a").c_str());
  // The echo thread leaves its loop when read_message returns 0 or less.
  std::thread echo([&] {
    std::string m;
    while (b->read_message(m) > 0)
      b->write(m);
  });
  std::string msg(size_t(size), 'p');
  std::string back;
  for (auto _ : state) {
    a->write(msg);
    // Only one message is in flight at a time, so the next read must return a reply of exactly the
    // size sent.
    if (a->read_message(back) != size) {
      state.SkipWithError("echo lost");
      break;
    }
  }
  // Closing b is what ends the echo loop, so it has to come before the join.
  b->close();
  echo.join();
}
BENCHMARK(BM_RoundTrip)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
