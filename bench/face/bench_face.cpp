// Interest/Data round trips through the forwarder (1 and 64 outstanding) and the put rate of
// 8 KB Data, on one forwarder started for the whole run.
#include "ndn/face.hpp"
#include "tests/common/forwarder_process.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using namespace ndn;

namespace {

// The key chain is built on the first call and then kept, so later calls pay only for filling the
// content and for a DigestSha256 signature, which needs no key.
Data signedData(const Name& name, size_t contentSize) {
  static KeyChain keyChain;
  Data d(name);
  std::string content(contentSize, 'x');
  d.setContent(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  keyChain.sign(d, SigningInfo::sha256());
  return d;
}

// One forwarder, one producer that answers every Interest under /bench with a small Data.
struct Rig {
  // Members are destroyed in reverse order, so the forwarder outlives the producer face that is
  // connected to it.
  ForwarderProcess fwd;
  std::unique_ptr<Face> producer;
  std::thread producerThread;
  bool ok = false;

  Rig() {
    // On this early return producer stays null, which is how the destructor knows that there is no
    // thread to join.
    if (!fwd.ok())
      return;
    producer = std::make_unique<Face>(fwd.transportUri());
    producerThread = std::thread([this] { producer->processEvents(time::milliseconds::zero(), true); });
    std::mutex m;
    std::condition_variable cv;
    // 0 while the registration is pending, 1 once it succeeded, 2 when it was refused; guarded by
    // m.
    int done = 0;
    producer->setInterestFilter(
        InterestFilter("/bench"),
        [this](const InterestFilter&, const Interest& i) { producer->put(signedData(i.getName(), 100)); },
        [&](const Name&) {
          std::lock_guard<std::mutex> g(m);
          done = 1;
          cv.notify_all();
        },
        [&](const Name&, const std::string&) {
          std::lock_guard<std::mutex> g(m);
          done = 2;
          cv.notify_all();
        });
    std::unique_lock<std::mutex> lk(m);
    // The predicate also covers an answer that came before the wait began. After 10 s without one,
    // done is still 0 and ok stays false, just as for a refusal.
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return done != 0; });
    ok = done == 1;
  }
  ~Rig() {
    if (producer) {
      // The event loop has to be told to end first, or the join would wait for it forever.
      producer->shutdown();
      producerThread.join();
    }
  }
  static Rig& get() {
    static Rig rig;
    return rig;
  }
};

// A consumer face with its thread, counting completed round trips.
struct Consumer {
  Face face;
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  // Both are guarded by m. Failures count in completed too, so successes are completed - failed.
  uint64_t completed = 0, failed = 0;

  explicit Consumer(const std::string& uri) : face(uri) {
    thread = std::thread([this] { face.processEvents(time::milliseconds::zero(), true); });
  }
  ~Consumer() {
    face.shutdown();
    thread.join();
  }
  void express(const Name& name) {
    // Data, Nack and timeout all lead to finish, so an unanswered Interest still gives its place
    // in the window back.
    face.expressInterest(
        Interest(name, time::milliseconds(4000)), [this](const Interest&, const Data&) { finish(false); },
        [this](const Interest&, const lp::Nack&) { finish(true); }, [this](const Interest&) { finish(true); });
  }
  void finish(bool fail) {
    std::lock_guard<std::mutex> g(m);
    ++completed;
    if (fail)
      ++failed;
    cv.notify_all();
  }
};

// Never reset, because the library may call a benchmark function several times and a restarted
// count would repeat names already in the store.
std::atomic<uint64_t> g_nameCounter{0};

// Each round trip uses a new name, so the content store never answers.
void runWindow(benchmark::State& state, size_t window, size_t perIteration) {
  Rig& rig = Rig::get();
  if (!rig.ok) {
    state.SkipWithError("forwarder or producer did not start");
    return;
  }
  Consumer c(rig.fwd.transportUri());
  uint64_t total = 0;
  for (auto _ : state) {
    uint64_t base;
    {
      std::lock_guard<std::mutex> g(c.m);
      // completed runs on across iterations, so each iteration measures its progress from this
      // snapshot.
      base = c.completed;
    }
    size_t sent = 0;
    while (sent < perIteration) {
      {
        std::unique_lock<std::mutex> lk(c.m);
        // With a window of 64, sent = 64 and nothing completed gives 64 < 64, so the loop waits;
        // one completion makes it 63 and lets the next Interest go. The lock is released before
        // express, so finish can count answers during the send.
        c.cv.wait(lk, [&] { return sent - (c.completed - base) < window; });
      }
      c.express(Name("/bench/rt").appendNumber(tlv::SequenceNumNameComponent, g_nameCounter++));
      ++sent;
    }
    std::unique_lock<std::mutex> lk(c.m);
    // Draining the window leaves nothing outstanding, so a late answer cannot be counted in the
    // next iteration.
    c.cv.wait(lk, [&] { return c.completed - base == perIteration; });
    total += perIteration;
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["failed"] = static_cast<double>(c.failed);
}

void BM_RoundTrip_1Outstanding(benchmark::State& state) {
  runWindow(state, 1, 1);
}
// Wall time is used because the work is done by other threads and the forwarder process, which
// this thread's CPU time would miss.
BENCHMARK(BM_RoundTrip_1Outstanding)->UseRealTime()->MinTime(2.0);

void BM_RoundTrip_64Outstanding(benchmark::State& state) {
  runWindow(state, 64, 1024);
}
BENCHMARK(BM_RoundTrip_64Outstanding)->UseRealTime()->MinTime(2.0);

// Unsolicited 8 KB Data, as a socket publishes its segments; the forwarder reads them all.
void BM_Put8KData(benchmark::State& state) {
  Rig& rig = Rig::get();
  if (!rig.ok) {
    state.SkipWithError("forwarder did not start");
    return;
  }
  Face face(rig.fwd.transportUri());
  if (!face.connect()) {
    state.SkipWithError("cannot connect");
    return;
  }
  // The packets are signed before the loop, which keeps that cost out of the put rate.
  std::vector<Data> batch;
  for (int i = 0; i < 256; ++i)
    batch.push_back(signedData(Name("/bench/put").appendNumber(tlv::SequenceNumNameComponent, i), 8000));
  size_t bytes = 0, i = 0;
  for (auto _ : state) {
    // The batch is reused in a ring: put number 300 sends packet 300 % 256 = 44 again.
    const Data& d = batch[i++ % batch.size()];
    face.put(d);
    bytes += d.wireEncode().size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Put8KData)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
