#include "forwarder/core/event-loop.hpp"
#include "forwarder/core/logger.hpp"
#include "forwarder/core/saturating-time.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fwd {

EventLoop::EventLoop(Kind kind) : callsOnly_(kind == Kind::CallsOnly)
{
  if (callsOnly_)
    return;
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epfd_ < 0 || wakeFd_ < 0 || addFd(wakeFd_, EPOLLIN, [this](uint32_t) { runMailbox(); }) == 0) {
    if (epfd_ >= 0)
      ::close(epfd_);
    epfd_ = -1;  // ok() tells
  }
}

EventLoop::~EventLoop()
{
  if (epfd_ >= 0)
    ::close(epfd_);
  if (wakeFd_ >= 0)
    ::close(wakeFd_);
}

void EventLoop::postFromAnyThread(std::function<void()> cb)
{
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mailboxMutex_);
    mailbox_.push_back(std::move(cb));
    wake = !wakePending_;
    wakePending_ = true;
  }
  if (callsOnly_) {
    if (wake)
      mailboxReady_.notify_one();
    return;
  }
  if (wake) {
    uint64_t one = 1;
    ssize_t w = ::write(wakeFd_, &one, sizeof(one));
    (void)w;  // EAGAIN only when the counter is already non-zero: the loop wakes anyway
  }
}

void EventLoop::runMailbox()
{
  uint64_t count = 0;
  // The counter is emptied before the swap: read afterwards, it could swallow the wake of a post
  // made in between and strand that callback.
  ssize_t r = ::read(wakeFd_, &count, sizeof(count));
  (void)r;
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(mailboxMutex_);
    batch.swap(mailbox_);
    wakePending_ = false;
  }
  for (auto& cb : batch)
    cb();
}

EventLoop::IoId EventLoop::addFd(int fd, uint32_t events, IoHandler handler)
{
  if (callsOnly_)
    return 0;
  IoId id = nextIoId_++;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;  // ids, not fds: a reused fd must not get the old owner's events
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    Logger::error("epoll add fd %d: %s", fd, std::strerror(errno));
    return 0;
  }
  io_[id] = IoEntry{fd, std::make_shared<IoHandler>(std::move(handler))};
  return id;
}

void EventLoop::modifyFd(IoId id, uint32_t events)
{
  auto it = io_.find(id);
  if (it == io_.end())
    return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, it->second.fd, &ev);
}

void EventLoop::removeFd(IoId id)
{
  auto it = io_.find(id);
  if (it == io_.end())
    return;
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  io_.erase(it);
}

EventLoop::TimerId EventLoop::schedule(Clock::duration delay, std::function<void()> cb)
{
  TimerId id = nextTimerId_++;
  TimePoint when = addSaturating(Clock::now(), delay);
  // The id in the key keeps timers with equal deadlines apart and runs them in the order they were
  // scheduled.
  timers_.emplace(std::make_pair(when, id), std::move(cb));
  timerIndex_.emplace(id, when);
  return id;
}

void EventLoop::cancel(TimerId id)
{
  auto it = timerIndex_.find(id);
  if (it == timerIndex_.end())
    return;
  timers_.erase(std::make_pair(it->second, id));
  timerIndex_.erase(it);
}

void EventLoop::post(std::function<void()> cb) { posted_.push_back(std::move(cb)); }

void EventLoop::runTimers()
{
  TimePoint now = Clock::now();
  while (!timers_.empty()) {
    auto it = timers_.begin();
    if (it->first.first > now)
      break;
    auto cb = std::move(it->second);
    timerIndex_.erase(it->first.second);
    timers_.erase(it);
    cb();
    runPosted();
  }
  // A load's timers (one per pending Interest) left the index's bucket array at their peak; once
  // few are left it goes back to their size. Far below the peak only, so a steady load never
  // rehashes.
  if (timerIndex_.bucket_count() > 1024 && timerIndex_.size() * 16 < timerIndex_.bucket_count())
    timerIndex_.rehash(0);
}

void EventLoop::runPosted()
{
  while (!posted_.empty()) {
    std::vector<std::function<void()>> batch;
    // Callbacks may post more while the batch runs; the outer loop picks that up next.
    batch.swap(posted_);
    for (auto& cb : batch)
      cb();
  }
}

namespace {
thread_local EventLoop* currentLoop = nullptr;
thread_local EventLoop* threadLoop = nullptr;  // the loop whose run() is on this thread
} // namespace

EventLoop* EventLoop::current() { return currentLoop; }

bool EventLoop::onItsThread() const { return threadLoop == this; }

bool EventLoop::runInline(const std::function<void()>& fn)
{
  if (!shared_.load(std::memory_order_relaxed))
    return false;
  if (currentLoop == this) {
    fn();  // already one of its events
    return true;
  }
  if (!monitor_.try_lock())
    return false;
  if (!shared_) {
    monitor_.unlock();  // run() is over
    return false;
  }
  TimePoint earliest = timers_.empty() ? TimePoint::max() : timers_.begin()->first.first;
  EventLoop* outer = currentLoop;
  currentLoop = this;
  fn();
  runPosted();
  currentLoop = outer;
  // a timer due before the one the loop's thread waits for must wake it
  bool wake = !timers_.empty() && timers_.begin()->first.first < earliest;
  monitor_.unlock();
  if (wake) {
    uint64_t one = 1;
    ssize_t w = ::write(wakeFd_, &one, sizeof(one));
    (void)w;
  }
  return true;
}

void EventLoop::runDue()
{
  currentLoop = this;
  threadLoop = this;
  runPosted();
  runTimers();
  runPosted();
}

void EventLoop::runCallsOnly()
{
  while (running_) {
    std::vector<std::function<void()>> batch;
    {
      std::unique_lock<std::mutex> lock(mailboxMutex_);
      auto ready = [this] { return !mailbox_.empty(); };
      if (timers_.empty())
        mailboxReady_.wait(lock, ready);
      else
        mailboxReady_.wait_until(lock, timers_.begin()->first.first, ready);
      batch.swap(mailbox_);
      wakePending_ = false;
    }
    for (auto& cb : batch)
      cb();
    runPosted();
    runTimers();
    runPosted();
  }
}

void EventLoop::run()
{
  currentLoop = this;
  threadLoop = this;
  running_ = true;
  const bool shared = shared_;
  std::unique_lock<std::mutex> hold(monitor_, std::defer_lock);
  if (shared)
    hold.lock();
  if (callsOnly_) {
    runCallsOnly();
    return;
  }
  constexpr int MAX_EVENTS = 128;
  epoll_event events[MAX_EVENTS];
  while (running_) {
    int timeoutMs = -1;
    if (!timers_.empty()) {
      auto delta = timers_.begin()->first.first - Clock::now();
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delta).count();
      if (delta.count() > 0 && ms == 0)
        ms = 1;  // never spin on a timer that is due in under a millisecond
      timeoutMs = ms < 0 ? 0 : static_cast<int>(ms > 60000 ? 60000 : ms);
    }
    if (shared)
      hold.unlock();
    int n = ::epoll_wait(epfd_, events, MAX_EVENTS, timeoutMs);
    if (shared)
      hold.lock();
    if (n < 0) {
      if (errno == EINTR)
        continue;
      Logger::error("epoll_wait: %s", std::strerror(errno));
      break;
    }
    for (int i = 0; i < n && running_; ++i) {
      auto it = io_.find(events[i].data.u64);
      if (it == io_.end())
        continue;  // removed by an earlier handler of this batch
      auto handler = it->second.handler;  // keeps the handler alive while it runs
      (*handler)(events[i].events);
      runPosted();
    }
    runTimers();
    runPosted();
  }
  shared_ = false;  // under the lock: no inline call runs now or after
}

} // namespace fwd
