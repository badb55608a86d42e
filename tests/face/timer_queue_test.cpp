// TimerQueue against a plain ordered model: due order (ties by the order added), cancel, what
// is pending, the earliest due time, clear; and the entries left behind by cancelled timers
// stay bounded by the live ones, also when nearly every timer is cancelled.
#include "ndn/face/timer-queue.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>

namespace {
using ndn::face::Clock;
using ndn::face::TimerQueue;
using namespace std::chrono_literals;

TEST(TimerQueue, RunsByDueTimeThenByOrderAdded)
{
  Clock::time_point t0{};
  TimerQueue q;
  std::vector<int> ran;
  struct Add {
    uint64_t id;
    std::chrono::milliseconds at;
  };
  for (Add a : std::vector<Add>{{1, 30ms}, {2, 10ms}, {3, 30ms}, {4, 0ms}, {5, 10ms}, {6, 20ms}})
    q.add(a.id, t0 + a.at, [&ran, a] { ran.push_back(int(a.id)); });
  EXPECT_EQ(q.next(), t0);
  EXPECT_NE(q.cancel(6), nullptr);
  EXPECT_EQ(q.cancel(6), nullptr);   // once
  EXPECT_EQ(q.cancel(99), nullptr);  // never added
  EXPECT_FALSE(q.pending(6));
  EXPECT_TRUE(q.pending(3));
  std::function<void()> cb;
  EXPECT_TRUE(q.takeDue(t0 + 10ms, cb));
  cb();
  EXPECT_TRUE(q.takeDue(t0 + 10ms, cb));
  cb();
  EXPECT_TRUE(q.takeDue(t0 + 10ms, cb));
  cb();
  EXPECT_FALSE(q.takeDue(t0 + 10ms, cb));   // 30 ms ones are not due
  EXPECT_EQ(q.next(), t0 + 30ms);
  while (q.takeDue(t0 + 1s, cb))
    cb();
  EXPECT_EQ(ran, (std::vector<int>{4, 2, 5, 1, 3}));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.next(), Clock::time_point::max());
}

TEST(TimerQueue, ClearHandsBackEveryLiveCallback)
{
  TimerQueue q;
  int destroyed = 0;
  for (uint64_t id = 1; id <= 10; ++id) {
    std::shared_ptr<int> c(new int(0), [&destroyed](int* p) {
      ++destroyed;
      delete p;
    });
    q.add(id, Clock::time_point{} + std::chrono::milliseconds(id), [c] {});
  }
  q.cancel(3);
  EXPECT_EQ(destroyed, 1);
  std::map<uint64_t, std::function<void()>> dropped;
  q.clear(dropped);
  EXPECT_EQ(dropped.size(), 9u);
  EXPECT_EQ(dropped.count(3), 0u);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(destroyed, 1);   // handed back, not destroyed inside
  dropped.clear();
  EXPECT_EQ(destroyed, 10);
  // usable again after clear
  q.add(11, Clock::time_point{}, [] {});
  EXPECT_TRUE(q.pending(11));
}

// Random adds, cancels and takes, checked step by step against the model.
TEST(TimerQueue, MatchesTheOrderedModel)
{
  struct Case {
    const char* what;
    int cancelPercent;   // of each step's operations
    int takePercent;
    int spreadMs;        // due times spread over this much past the clock
  };
  const std::vector<Case> cases = {
    {"most cancelled (fetch resend timers)", 70, 10, 500},
    {"most run", 10, 60, 50},
    {"many on one due time", 30, 30, 0},
    {"far apart, few taken", 45, 5, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937_64 rng(12345);
    TimerQueue q;
    std::set<std::pair<Clock::time_point, uint64_t>> model;
    std::map<uint64_t, Clock::time_point> due;
    Clock::time_point now{};
    uint64_t nextId = 0;
    std::vector<uint64_t> ran;
    for (int step = 0; step < 20000; ++step) {
      int r = int(rng() % 100);
      if (r < c.cancelPercent && !due.empty()) {
        // cancel a live one (or, now and then, one long gone)
        uint64_t id = rng() % 8 == 0 ? (rng() % (nextId + 1)) : std::next(due.begin(), long(rng() % due.size()))->first;
        bool live = due.count(id) != 0;
        EXPECT_EQ(q.cancel(id) != nullptr, live);
        if (live) {
          model.erase({due[id], id});
          due.erase(id);
        }
      } else if (r < c.cancelPercent + c.takePercent) {
        now += std::chrono::milliseconds(rng() % (c.spreadMs / 4 + 2));
        std::function<void()> cb;
        while (q.takeDue(now, cb)) {
          ASSERT_FALSE(model.empty());
          ASSERT_LE(model.begin()->first, now);
          cb();
          EXPECT_EQ(ran.back(), model.begin()->second);
          due.erase(model.begin()->second);
          model.erase(model.begin());
        }
        EXPECT_TRUE(model.empty() || model.begin()->first > now);
      } else {
        uint64_t id = ++nextId;
        Clock::time_point when = now + std::chrono::milliseconds(c.spreadMs ? rng() % c.spreadMs : 0);
        q.add(id, when, [&ran, id] { ran.push_back(id); });
        model.insert({when, id});
        due[id] = when;
      }
      ASSERT_EQ(q.size(), model.size());
      ASSERT_EQ(q.next(), model.empty() ? Clock::time_point::max() : model.begin()->first);
      ASSERT_LE(q.held(), 2 * q.size() + TimerQueue::kSlack);
      if (step % 997 == 0 && !due.empty()) {
        uint64_t id = due.begin()->first;
        EXPECT_TRUE(q.pending(id));
        EXPECT_FALSE(q.pending(nextId + 1));
      }
    }
  }
}

} // namespace
