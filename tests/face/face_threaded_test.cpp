// The pending-Interest count while several threads express and the face thread expires.
#include "tests/face/face_helpers.hpp"

#include <vector>

using namespace facetest;

using FaceThreadedTest = ForwarderTest;

// Each callback sees the table without its own entry, and the count always lies between what
// the expressing threads had finished and what they had started, less what has expired.
TEST_F(FaceThreadedTest, PendingCountIsExactUnderConcurrentExpressAndExpiry) {
  constexpr int THREADS = 6, PER_THREAD = 150;
  // Declared before the faces: the face threads stop before these go.
  std::atomic<int> started{0}, completed{0};
  std::atomic<int> expired{0}, other{0}, violations{0};
  std::atomic<bool> expressing{true};
  std::mutex m;
  std::string firstViolation;
  Face producer(uri), consumer(uri);
  FaceThread pt(producer), ct(consumer);
  ASSERT_EQ(registerAndWait(producer, "/facetest/count", [](const InterestFilter&, const Interest&) {}), "");

  auto onTimeout = [&](const Interest&) {
    int t = ++expired;                       // only the face thread removes entries
    int c = completed.load();
    int p = static_cast<int>(consumer.getNPendingInterests());
    int s = started.load();
    if (p < c - t || p > s - t) {
      ++violations;
      std::lock_guard<std::mutex> g(m);
      if (firstViolation.empty())
        firstViolation = "pending " + std::to_string(p) + " outside [" + std::to_string(c - t) + ", " + std::to_string(s - t) + "]";
    }
  };
  std::vector<std::thread> threads;
  for (int k = 0; k < THREADS; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < PER_THREAD; ++i) {
        // Lifetimes from 5 to 40 ms: expiry runs all the while the others express.
        Interest interest(Name("/facetest/count/" + std::to_string(k) + "/" + std::to_string(i)),
                          time::milliseconds(5 + (i * 7 + k) % 36));
        ++started;
        consumer.expressInterest(interest, [&](const Interest&, const Data&) { ++other; },
                                 [&](const Interest&, const lp::Nack&) { ++other; }, onTimeout);
        ++completed;
        if (i % 16 == 0)
          std::this_thread::sleep_for(1ms);
      }
    });
  }
  // A reader that never sees more than could exist.
  std::thread reader([&] {
    while (expressing.load()) {
      if (consumer.getNPendingInterests() > size_t(THREADS * PER_THREAD))
        ++violations;
      std::this_thread::yield();
    }
  });
  for (auto& t : threads)
    t.join();
  expressing = false;
  reader.join();
  ASSERT_TRUE(waitFor([&] { return expired.load() + other.load() == THREADS * PER_THREAD; }, 10000ms))
      << expired.load() << " + " << other.load();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(consumer.getNPendingInterests(), 0u);
  EXPECT_EQ(violations.load(), 0) << firstViolation;
}

// Cancel from other threads races with expiry on the face thread: every Interest ends exactly
// once, by cancel (no callback) or by its timeout.
TEST_F(FaceThreadedTest, CancelRacingExpiryEndsEachInterestOnce) {
  constexpr int N = 400;
  std::vector<std::atomic<int>> calls(N);
  Face producer(uri), consumer(uri);
  FaceThread pt(producer), ct(consumer);
  ASSERT_EQ(registerAndWait(producer, "/facetest/cancel", [](const InterestFilter&, const Interest&) {}), "");
  std::vector<PendingInterestHandle> handles(N);
  for (int i = 0; i < N; ++i) {
    handles[i] = consumer.expressInterest(Interest(Name("/facetest/cancel/" + std::to_string(i)), time::milliseconds(10 + i % 20)),
                                          nullptr, nullptr, [&calls, i](const Interest&) { ++calls[i]; });
  }
  std::thread a([&] {
    for (int i = 0; i < N; i += 2)
      handles[i].cancel();
  });
  std::thread b([&] {
    for (int i = 1; i < N; i += 4)
      handles[i].cancel();
  });
  a.join();
  b.join();
  ASSERT_TRUE(waitFor([&] { return consumer.getNPendingInterests() == 0; }));
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < N; ++i)
    ASSERT_LE(calls[i].load(), 1) << i;
  // Those never cancelled always time out.
  for (int i = 3; i < N; i += 4)
    EXPECT_EQ(calls[i].load(), 1) << i;
}
