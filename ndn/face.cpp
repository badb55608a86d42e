#include "ndn/face.hpp"

#include "ndn/lp/packet.hpp"
#include "ndn/mgmt/command-interest.hpp"
#include "ndn/mgmt/control-parameters.hpp"
#include "ndn/transport/stream-transport.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <vector>

namespace ndn {

namespace {

using Clock = time::steady_clock;

// A 403 answer most often means another local process signed with a later timestamp under the
// shared DigestSha256 key record; retries with a fresh timestamp, spread over a growing window,
// get past it (hundreds of processes registering at once all succeed in about a second).
constexpr int MAX_REGISTER_ATTEMPTS = 10;
constexpr int REGISTER_RETRY_WINDOW_MS = 20;
constexpr int REGISTER_RETRY_WINDOW_MAX_MS = 1000;
constexpr int REGISTER_TIE_OFFSET_MS = 2;

// One write(2) per line: no stdio lock (a forked child could inherit it held) and lines of
// several threads or processes do not interleave.
void trace(const std::string& line) {
  std::string s = "ndn::Face: " + line + "\n";
  ssize_t r = ::write(STDERR_FILENO, s.data(), s.size());
  (void)r;
}

// Runs user code on the face thread; its failure is reported and the loop goes on.
template <typename F>
void guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    trace(std::string(what) + " callback failed: " + e.what());
  } catch (...) {
    trace(std::string(what) + " callback failed with a non-standard exception");
  }
}

} // namespace

class FaceImpl : public std::enable_shared_from_this<FaceImpl> {
public:
  FaceImpl(std::string uri, Status configStatus) : m_uri(std::move(uri)), m_configStatus(std::move(configStatus)) {
    m_wakeFd.store(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    m_timerFd.store(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    m_rng.seed(std::random_device{}());
  }

  ~FaceImpl() {
    if (foreign())
      return;
    int fd = m_fd.exchange(-1);
    if (fd >= 0)
      ::close(fd);
    for (std::atomic<int>* a : {&m_wakeFd, &m_timerFd}) {
      int w = a->exchange(-1);
      if (w >= 0)
        ::close(w);
    }
  }

  const std::string& uri() const { return m_uri; }

  Status getStatus() const {
    if (inheritedCopy())
      return Status::error(Status::Code::Closed, "face closed after fork");
    std::lock_guard<std::mutex> g(m_mutex);
    return m_status;
  }

  // ---- connection ----

  Status connect() {
    if (foreign())
      return Status::error(Status::Code::Closed, "face closed after fork");
    if (!m_configStatus)
      return m_configStatus;
    std::lock_guard<std::mutex> cg(m_connectMutex);
    {
      std::lock_guard<std::mutex> g(m_mutex);
      if (m_state == State::Connected)
        return Status::OK();
      if (m_state == State::Closed)
        return m_status ? Status::error(Status::Code::Closed, "face to " + m_uri + " is shut down") : m_status;
    }
    int fd = -1;
    Status st = transport::connectStream(m_uri, fd);
    {
      std::lock_guard<std::mutex> g(m_mutex);
      if (!st) {
        m_status = st;
        return st;
      }
      if (m_state == State::Closed) {
        ::close(fd);
        return Status::error(Status::Code::Closed, "face to " + m_uri + " is shut down");
      }
      m_fd.store(fd);
      m_state = State::Connected;
      m_status = Status::OK();
    }
    wake();
    return Status::OK();
  }

  // Connects for an operation; a failure here ends the face (and its event loop) with the error.
  bool ensureConnected() {
    {
      std::lock_guard<std::mutex> g(m_mutex);
      if (m_state == State::Connected)
        return true;
      if (m_state == State::Closed)
        return false;
    }
    Status st = connect();
    if (st)
      return true;
    closeLink(st);
    return false;
  }

  // ---- sending ----

  bool send(const uint8_t* data, size_t size) {
    if (size > MAX_NDN_PACKET_SIZE) {
      trace("not sending a packet of " + std::to_string(size) + " bytes (limit " + std::to_string(MAX_NDN_PACKET_SIZE) + ")");
      return false;
    }
    if (!ensureConnected())
      return false;
    Status st;
    {
      std::lock_guard<std::mutex> g(m_sendMutex);
      int fd = m_fd.load();
      if (fd < 0)
        return false;
      st = transport::writeAll(fd, data, size);
    }
    if (!st) {
      closeLink(Status::error(Status::Code::IoError, "lost the connection to " + m_uri + ": " + st.message()));
      return false;
    }
    return true;
  }

  void putData(const Data& data) {
    if (foreign())
      return;
    const Block& wire = data.wireEncode();
    if (!wire.isValid()) {
      trace("not sending Data " + data.getName().toUri() + ": it does not encode (unsigned?)");
      return;
    }
    if (wire.size() > MAX_NDN_PACKET_SIZE) {
      trace("not sending Data " + data.getName().toUri() + " of " + std::to_string(wire.size()) + " bytes (limit " +
            std::to_string(MAX_NDN_PACKET_SIZE) + ")");
      return;
    }
    send(wire.wire(), wire.size());
  }

  void putNack(const lp::Nack& nack) {
    if (foreign())
      return;
    Block wire = lp::encodeNack(nack);
    if (!wire.isValid()) {
      trace("not sending a Nack for " + nack.getInterest().getName().toUri() + ": it does not encode");
      return;
    }
    send(wire.wire(), wire.size());
  }

  // ---- pending Interests ----

  uint64_t expressInterest(const Interest& interest, DataCallback onData, NackCallback onNack, TimeoutCallback onTimeout) {
    if (foreign())
      return 0;
    PendingEntry entry;
    entry.interest = interest;
    // Every expression of a nonce-less Interest is a new one to the forwarder.
    if (!interest.hasNonce())
      entry.interest.refreshNonce();
    const Block& wire = entry.interest.wireEncode();
    if (!wire.isValid()) {
      trace("not expressing Interest " + interest.getName().toUri() + ": it does not encode");
      return 0;
    }
    Buffer bytes(wire.wire(), wire.wire() + wire.size());
    if (bytes.size() > MAX_NDN_PACKET_SIZE) {
      trace("not expressing Interest " + interest.getName().toUri() + " of " + std::to_string(bytes.size()) + " bytes");
      return 0;
    }
    if (!ensureConnected())
      return 0;
    entry.onData = std::move(onData);
    entry.onNack = std::move(onNack);
    entry.onTimeout = std::move(onTimeout);
    entry.deadline = Clock::now() + interest.getInterestLifetime();
    uint64_t id;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      if (m_state != State::Connected)
        return 0;
      id = ++m_lastId;
      entry.id = id;
      m_deadlines.emplace(entry.deadline, id);
      armEarlierLocked(entry.deadline);
      entry.nameIt = m_byName.emplace(entry.interest.getName(), id);
      if (entry.interest.getName().size() > 0 && entry.interest.getName().at(-1).isImplicitSha256Digest())
        ++m_nDigestNamed;
      m_pending.emplace(id, std::move(entry));
    }
    // The entry is in the table before the packet leaves, so the fastest answer finds it.
    send(bytes.data(), bytes.size());
    return id;
  }

  void cancelPending(uint64_t id) {
    if (foreign() || id == 0)
      return;
    PendingEntry dropped;
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_pending.find(id);
    if (it == m_pending.end())
      return;
    dropped = takePendingLocked(it);   // destroyed after the lock is released
  }

  size_t nPending() const {
    if (inheritedCopy())
      return 0;
    std::lock_guard<std::mutex> g(m_mutex);
    return m_pending.size();
  }

  // ---- filters and registration ----

  uint64_t addFilter(const InterestFilter& filter, InterestCallback onInterest) {
    if (foreign())
      return 0;
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_state == State::Closed)
      return 0;
    uint64_t id = ++m_lastId;
    m_filters.emplace(id, FilterEntry{filter, std::move(onInterest)});
    return id;
  }

  void removeFilter(uint64_t id) {
    FilterEntry dropped{InterestFilter(Name()), nullptr};
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_filters.find(id);
    if (it == m_filters.end())
      return;
    dropped = std::move(it->second);
    m_filters.erase(it);
  }

  struct Registration {
    uint64_t id = 0;
    Name prefix;
    uint64_t filterId = 0;
    RegisterPrefixSuccessCallback onSuccess;
    RegisterPrefixFailureCallback onFailure;
    SigningInfo signingInfo;
    uint64_t flags = 0;
    int attempts = 0;
    bool done = false;     // answered (success or failure) or unregistered
    bool registered = false;
  };

  uint64_t registerPrefix(const InterestFilter& filter, InterestCallback onInterest, RegisterPrefixSuccessCallback onSuccess,
                          RegisterPrefixFailureCallback onFailure, const SigningInfo& si, uint64_t flags) {
    if (foreign())
      return 0;
    auto reg = std::make_shared<Registration>();
    reg->prefix = filter.getPrefix();
    reg->onSuccess = std::move(onSuccess);
    reg->onFailure = std::move(onFailure);
    reg->signingInfo = si;
    reg->flags = flags;
    // The filter comes first: Interests may arrive before the registration's answer.
    reg->filterId = addFilter(filter, std::move(onInterest));
    if (reg->filterId == 0)
      return 0;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      reg->id = ++m_lastId;
      m_registrations.emplace(reg->id, reg);
    }
    sendRegister(reg, 0);
    return reg->id;
  }

  void unregisterPrefix(uint64_t id) {
    if (foreign() || id == 0)
      return;
    std::shared_ptr<Registration> reg;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      auto it = m_registrations.find(id);
      if (it == m_registrations.end())
        return;
      reg = it->second;
      m_registrations.erase(it);
      reg->done = true;
    }
    removeFilter(reg->filterId);
    nfd::ControlParameters params;
    params.name = reg->prefix;
    Interest cmd;
    Status st = makeCommand("unregister", params, reg->signingInfo, cmd, 0);
    if (!st) {
      trace("cannot build the unregister command for " + reg->prefix.toUri() + ": " + st.message());
      return;
    }
    expressInterest(cmd, nullptr, nullptr, nullptr);
  }

  // ---- timers ----

  uint64_t schedule(time::nanoseconds delay, std::function<void()> cb) {
    if (foreign())
      return 0;
    if (delay < time::nanoseconds::zero())
      delay = time::nanoseconds::zero();
    uint64_t id;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      if (m_state == State::Closed)
        return 0;
      id = ++m_lastId;
      Clock::time_point when = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
      m_timers.emplace(id, TimerEntry{when, std::move(cb)});
      m_timerQueue.emplace(when, id);
      armEarlierLocked(when);
    }
    return id;
  }

  void cancelTimer(uint64_t id) {
    if (foreign() || id == 0)
      return;
    std::function<void()> dropped;
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_timers.find(id);
    if (it == m_timers.end())
      return;
    m_timerQueue.erase({it->second.when, id});
    dropped = std::move(it->second.cb);
    m_timers.erase(it);
  }

  bool timerPending(uint64_t id) const {
    if (inheritedCopy() || id == 0)
      return false;
    std::lock_guard<std::mutex> g(m_mutex);
    return m_timers.count(id) != 0;
  }

  // ---- shutdown ----

  void shutdown() {
    if (foreign())
      return;
    closeLink(Status::OK());
  }

  // True in a process that got this face by fork(): it must not touch the parent's link.
  bool inheritedCopy() const { return m_forked.load() || ::getpid() != m_ownerPid; }

  // Like inheritedCopy(), and closes this process's copies the first time a forked child
  // uses the face without having called closeInheritedAfterFork().
  bool foreign() {
    if (m_forked.load())
      return true;
    if (::getpid() == m_ownerPid)
      return false;
    closeInheritedAfterFork();
    return true;
  }

  void closeInheritedAfterFork() {
    // The parent's threads do not exist here and may have left the mutexes held: no locks.
    m_forked.store(true);
    int fd = m_fd.exchange(-1);
    if (fd >= 0)
      ::close(fd);
    for (std::atomic<int>* a : {&m_wakeFd, &m_timerFd}) {
      int w = a->exchange(-1);
      if (w >= 0)
        ::close(w);
    }
  }

  // ---- event loop ----

  void processEvents(time::milliseconds timeout, bool keepThread) {
    if (foreign())
      return;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      if (m_state == State::Closed || m_loopRunning)
        return;
      m_loopRunning = true;
    }
    const bool bounded = timeout > time::milliseconds::zero();
    const Clock::time_point end = bounded ? Clock::now() + timeout : Clock::time_point::max();

    for (;;) {
      runExpired();
      int fd = -1;
      Clock::time_point next;
      {
        std::lock_guard<std::mutex> g(m_mutex);
        if (m_state == State::Closed)
          break;
        if (!keepThread && m_pending.empty() && m_timers.empty() && m_filters.empty())
          break;
        next = Clock::time_point::max();
        if (!m_deadlines.empty())
          next = m_deadlines.begin()->first;
        if (!m_timerQueue.empty() && m_timerQueue.begin()->first < next)
          next = m_timerQueue.begin()->first;
        armLocked(next);
        if (m_state == State::Connected)
          fd = m_fd.load();
      }
      Clock::time_point now = Clock::now();
      if (bounded && now >= end)
        break;

      pollfd fds[3];
      int nfds = 0;
      fds[nfds++] = pollfd{m_wakeFd.load(), POLLIN, 0};
      fds[nfds++] = pollfd{m_timerFd.load(), POLLIN, 0};
      if (fd >= 0)
        fds[nfds++] = pollfd{fd, POLLIN, 0};
      timespec ts{};
      timespec* tsp = nullptr;
      if (bounded) {
        auto wait = end > now ? end - now : Clock::duration::zero();
        auto ns = std::chrono::duration_cast<time::nanoseconds>(wait).count();
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
        tsp = &ts;
      }
      int rc = ::ppoll(fds, static_cast<nfds_t>(nfds), tsp, nullptr);
      if (rc < 0) {
        if (errno == EINTR)
          continue;
        closeLink(Status::error(Status::Code::IoError, std::string("event loop poll failed: ") + std::strerror(errno)));
        break;
      }
      for (int i = 0; i < 2; ++i) {
        uint64_t v;
        if (fds[i].revents & POLLIN)
          while (::read(fds[i].fd, &v, sizeof(v)) > 0) {
          }
      }
      if (nfds > 2 && fds[2].revents != 0)
        readTransport(fd);
    }

    bool closed;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      m_loopRunning = false;
      closed = m_state == State::Closed;
    }
    if (closed)
      closeFd();
  }

private:
  enum class State { Idle, Connected, Closed };

  struct PendingEntry {
    uint64_t id = 0;
    Interest interest;
    DataCallback onData;
    NackCallback onNack;
    TimeoutCallback onTimeout;
    Clock::time_point deadline;
    std::multimap<Name, uint64_t>::iterator nameIt;
  };

  // Removes an entry from the table and its indexes; m_mutex held.
  PendingEntry takePendingLocked(std::map<uint64_t, PendingEntry>::iterator it) {
    PendingEntry e = std::move(it->second);
    m_deadlines.erase({e.deadline, it->first});
    if (e.interest.getName().size() > 0 && e.interest.getName().at(-1).isImplicitSha256Digest())
      --m_nDigestNamed;
    m_byName.erase(e.nameIt);
    m_pending.erase(it);
    return e;
  }
  struct FilterEntry {
    InterestFilter filter;
    InterestCallback onInterest;
  };
  struct TimerEntry {
    Clock::time_point when;
    std::function<void()> cb;
  };

  // Timer deadlines go straight to the timer descriptor, so a new Interest does not wake the
  // loop; arming happens under m_mutex, which orders it with the loop's own re-arming.
  void armLocked(Clock::time_point when) {
    m_armedAt = when;
    itimerspec spec{};
    if (when != Clock::time_point::max()) {
      auto ns = std::chrono::duration_cast<time::nanoseconds>(when.time_since_epoch()).count();
      if (ns <= 0)
        ns = 1;   // zero would disarm
      spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
      spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    ::timerfd_settime(m_timerFd.load(), TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  void armEarlierLocked(Clock::time_point when) {
    if (when < m_armedAt)
      armLocked(when);
  }

  void wake() {
    int w = m_wakeFd.load();
    if (w < 0)
      return;
    uint64_t one = 1;
    ssize_t r = ::write(w, &one, sizeof(one));
    (void)r;
  }

  bool closedNow() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_state == State::Closed;
  }

  // Ends the link: drops every table without callbacks, unblocks senders and the loop. The
  // descriptor itself is closed by whoever is sure no one else uses it: the loop on its way out,
  // or this call when no loop runs. reason OK means a requested shutdown.
  void closeLink(const Status& reason) {
    std::map<uint64_t, PendingEntry> pending;
    std::map<uint64_t, FilterEntry> filters;
    std::map<uint64_t, TimerEntry> timers;
    std::map<uint64_t, std::shared_ptr<Registration>> regs;
    bool loopRunning;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      if (m_state == State::Closed)
        return;
      m_state = State::Closed;
      if (!reason)
        m_status = reason;
      pending.swap(m_pending);
      filters.swap(m_filters);
      timers.swap(m_timers);
      regs.swap(m_registrations);
      m_deadlines.clear();
      m_byName.clear();
      m_nDigestNamed = 0;
      m_timerQueue.clear();
      loopRunning = m_loopRunning;
    }
    if (!reason)
      trace(reason.message());
    int fd = m_fd.load();
    if (fd >= 0)
      ::shutdown(fd, SHUT_RDWR);
    wake();
    if (!loopRunning)
      closeFd();
    // The callbacks dropped here may own objects whose destructors call back into the face:
    // they are destroyed outside the lock.
  }

  void closeFd() {
    std::lock_guard<std::mutex> g(m_sendMutex);
    int fd = m_fd.exchange(-1);
    if (fd >= 0)
      ::close(fd);
  }

  Status makeCommand(const std::string& verb, const nfd::ControlParameters& params, const SigningInfo& si, Interest& out,
                     uint64_t minTimeMs) {
    std::lock_guard<std::mutex> g(m_keyChainMutex);
    if (!m_keyChain)
      m_keyChain = std::make_unique<KeyChain>();
    SigningInfo signer = si.getSignerType() == SigningInfo::SIGNER_TYPE_NULL ? m_keyChain->getDefaultSigningInfo() : si;
    return nfd::makeCommandInterest("rib", verb, params, *m_keyChain, signer, out, minTimeMs);
  }

  uint64_t randomBetween(uint64_t lo, uint64_t hi) {
    std::lock_guard<std::mutex> g(m_mutex);
    return std::uniform_int_distribution<uint64_t>(lo, hi)(m_rng);
  }

  void sendRegister(const std::shared_ptr<Registration>& reg, uint64_t minTimeMs) {
    {
      std::lock_guard<std::mutex> g(m_mutex);
      if (reg->done)
        return;   // unregistered while a retry was waiting
    }
    nfd::ControlParameters params;
    params.name = reg->prefix;
    params.flags = reg->flags;
    Interest cmd;
    Status st = makeCommand("register", params, reg->signingInfo, cmd, minTimeMs);
    if (!st) {
      std::string reason = "cannot sign the registration command: " + st.message();
      std::weak_ptr<FaceImpl> weak = weak_from_this();
      schedule(time::nanoseconds::zero(), [weak, reg, reason] {
        if (auto self = weak.lock())
          self->finishRegistration(reg, false, reason);
      });
      return;
    }
    std::weak_ptr<FaceImpl> weak = weak_from_this();
    {
      std::lock_guard<std::mutex> g(m_mutex);
      ++reg->attempts;
    }
    uint64_t id = expressInterest(
        cmd,
        [weak, reg](const Interest&, const Data& data) {
          if (auto self = weak.lock())
            self->onRegisterResponse(reg, data);
        },
        [weak, reg](const Interest&, const lp::Nack& nack) {
          std::ostringstream os;
          os << "Nack " << nack.getReason() << " for the registration command";
          if (auto self = weak.lock())
            self->finishRegistration(reg, false, os.str());
        },
        [weak, reg](const Interest&) {
          if (auto self = weak.lock())
            self->finishRegistration(reg, false, "the registration command timed out");
        });
    (void)id;   // 0 when the face is closed: then no answer can come
  }

  void onRegisterResponse(const std::shared_ptr<Registration>& reg, const Data& data) {
    const Block& content = data.getContent();
    Block respBlock;
    nfd::ControlResponse resp;
    Status st = content.isValid() ? Block::fromBuffer(content.value(), content.value_size(), respBlock)
                                  : Status::malformed("no Content");
    if (st)
      st = nfd::ControlResponse::decode(respBlock, resp);
    if (!st) {
      finishRegistration(reg, false, "undecodable ControlResponse: " + st.message());
      return;
    }
    if (resp.statusCode == 200) {
      finishRegistration(reg, true, "");
      return;
    }
    int attempts;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      attempts = reg->attempts;
      if (reg->done)
        return;
    }
    if (resp.statusCode == 403 && attempts < MAX_REGISTER_ATTEMPTS) {
      // The forwarder takes one command per distinct millisecond from all DigestSha256 signers:
      // contenders spread their retries over a window that doubles each time, and sign with the
      // clock of the moment plus a small tie-breaking offset.
      uint64_t window = std::min<uint64_t>(uint64_t(REGISTER_RETRY_WINDOW_MS) << (attempts - 1), REGISTER_RETRY_WINDOW_MAX_MS);
      uint64_t delayMs = randomBetween(1, window);
      std::weak_ptr<FaceImpl> weak = weak_from_this();
      schedule(time::milliseconds(delayMs), [weak, reg] {
        if (auto self = weak.lock()) {
          uint64_t minTime = time::toUnixTimestampMs(time::system_clock::now()) + self->randomBetween(0, REGISTER_TIE_OFFSET_MS);
          self->sendRegister(reg, minTime);
        }
      });
      return;
    }
    std::string reason = std::to_string(resp.statusCode) + " " + resp.statusText;
    if (attempts > 1)
      reason += " (after " + std::to_string(attempts) + " attempts)";
    finishRegistration(reg, false, reason);
  }

  void finishRegistration(const std::shared_ptr<Registration>& reg, bool ok, const std::string& reason) {
    {
      std::lock_guard<std::mutex> g(m_mutex);
      if (reg->done)
        return;
      reg->done = true;
      reg->registered = ok;
      if (!ok)
        m_registrations.erase(reg->id);
    }
    if (ok) {
      if (reg->onSuccess)
        reg->onSuccess(reg->prefix);
    } else {
      removeFilter(reg->filterId);
      if (reg->onFailure)
        reg->onFailure(reg->prefix, reason);
    }
  }

  // Takes expired Interests and due timers out of their tables and runs their callbacks.
  void runExpired() {
    for (;;) {
      PendingEntry expired;
      std::function<void()> timerCb;
      bool haveInterest = false, haveTimer = false;
      {
        std::lock_guard<std::mutex> g(m_mutex);
        if (m_state == State::Closed)
          return;
        Clock::time_point now = Clock::now();
        bool interestDue = !m_deadlines.empty() && m_deadlines.begin()->first <= now;
        bool timerDue = !m_timerQueue.empty() && m_timerQueue.begin()->first <= now;
        if (interestDue && (!timerDue || m_deadlines.begin()->first <= m_timerQueue.begin()->first)) {
          auto it = m_pending.find(m_deadlines.begin()->second);
          if (it != m_pending.end()) {
            expired = takePendingLocked(it);
            haveInterest = true;
          } else {
            m_deadlines.erase(m_deadlines.begin());
          }
        } else if (timerDue) {
          uint64_t id = m_timerQueue.begin()->second;
          m_timerQueue.erase(m_timerQueue.begin());
          auto it = m_timers.find(id);
          if (it != m_timers.end()) {
            timerCb = std::move(it->second.cb);
            m_timers.erase(it);
            haveTimer = true;
          }
        } else {
          return;
        }
      }
      if (haveInterest && expired.onTimeout)
        guarded("timeout", [&] { expired.onTimeout(expired.interest); });
      if (haveTimer && timerCb)
        guarded("scheduled event", [&] { timerCb(); });
    }
  }

  void readTransport(int fd) {
    Status st = m_reader.readAvailable(fd, [this](const uint8_t* p, size_t n) {
      handleElement(p, n);
      return !closedNow();
    });
    if (!st) {
      if (closedNow())
        return;   // our own shutdown ended the stream
      closeLink(Status::error(st.code() == Status::Code::Closed ? Status::Code::Closed : Status::Code::IoError,
                              "transport " + m_uri + " failed: " + st.message()));
    }
  }

  void handleElement(const uint8_t* p, size_t n) {
    auto buf = std::make_shared<Buffer>(p, p + n);
    Block outer;
    Status st = Block::fromBuffer(ConstBufferPtr(buf), 0, outer);
    if (!st) {
      trace("dropped an element that does not parse: " + st.message());
      return;
    }
    if (outer.type() != tlv::Interest && outer.type() != tlv::Data && outer.type() != lp::tlv::LpPacket) {
      trace("dropped a packet of unknown type " + std::to_string(outer.type()));
      return;
    }
    lp::NetPacket pkt;
    st = lp::decodeNetPacket(outer, pkt, true);
    if (!st) {
      trace("dropped a packet that does not decode: " + st.message());
      return;
    }
    switch (pkt.kind) {
    case lp::NetPacket::Kind::Interest:
      dispatchInterest(pkt.interest);
      break;
    case lp::NetPacket::Kind::Data:
      dispatchData(pkt.data);
      break;
    case lp::NetPacket::Kind::Nack:
      dispatchNack(pkt.nack);
      break;
    case lp::NetPacket::Kind::None:
      break;
    }
  }

  void dispatchInterest(const Interest& interest) {
    std::vector<std::pair<InterestFilter, InterestCallback>> targets;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      for (const auto& kv : m_filters)
        if (kv.second.filter.doesMatch(interest.getName()))
          targets.emplace_back(kv.second.filter, kv.second.onInterest);
    }
    for (auto& t : targets) {
      if (closedNow())
        return;
      if (t.second)
        guarded("Interest", [&] { t.second(t.first, interest); });
    }
  }

  // Ids of the pending Interests named exactly `key`.
  void collectNamedLocked(const Name& key, std::vector<uint64_t>& ids) const {
    auto range = m_byName.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
      ids.push_back(it->second);
  }

  // Takes out of the table those of `ids` whose Interest matches, in the order they were
  // expressed (the order their callbacks run in).
  template <class Match>
  std::vector<PendingEntry> takeMatchingLocked(std::vector<uint64_t>& ids, const Match& match) {
    std::vector<PendingEntry> taken;
    std::sort(ids.begin(), ids.end());
    for (uint64_t id : ids) {
      auto it = m_pending.find(id);
      if (it != m_pending.end() && match(it->second.interest))
        taken.push_back(takePendingLocked(it));
    }
    return taken;
  }

  // Only pending Interests named by a prefix of the Data's name (or by its full name) can match:
  // the name index finds them without a scan of the whole table.
  void dispatchData(const Data& data) {
    std::vector<PendingEntry> satisfied;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      std::vector<uint64_t> ids;
      const Name& name = data.getName();
      for (size_t len = 0; len <= name.size() && !m_byName.empty(); ++len)
        collectNamedLocked(len == name.size() ? name : name.getPrefix(static_cast<ptrdiff_t>(len)), ids);
      if (m_nDigestNamed > 0)
        collectNamedLocked(data.getFullName(), ids);
      satisfied = takeMatchingLocked(ids, [&](const Interest& i) { return i.matchesData(data); });
    }
    for (auto& e : satisfied) {
      if (closedNow())
        return;
      if (e.onData)
        guarded("Data", [&] { e.onData(e.interest, data); });
    }
  }

  void dispatchNack(const lp::Nack& nack) {
    std::vector<PendingEntry> nacked;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      std::vector<uint64_t> ids;
      collectNamedLocked(nack.getInterest().getName(), ids);
      nacked = takeMatchingLocked(ids, [&](const Interest& i) { return i.matchesInterest(nack.getInterest()); });
    }
    for (auto& e : nacked) {
      if (closedNow())
        return;
      if (e.onNack)
        guarded("Nack", [&] { e.onNack(e.interest, nack); });
    }
  }

  const std::string m_uri;
  const Status m_configStatus;

  mutable std::mutex m_mutex;      // everything below up to m_rng
  State m_state = State::Idle;
  Status m_status;
  bool m_loopRunning = false;
  Clock::time_point m_armedAt = Clock::time_point::max();   // what the timer descriptor fires at
  uint64_t m_lastId = 0;
  std::map<uint64_t, PendingEntry> m_pending;
  std::set<std::pair<Clock::time_point, uint64_t>> m_deadlines;
  std::multimap<Name, uint64_t> m_byName;   // pending Interests by name
  size_t m_nDigestNamed = 0;                // of them, named with an implicit digest
  std::map<uint64_t, FilterEntry> m_filters;
  std::map<uint64_t, TimerEntry> m_timers;
  std::set<std::pair<Clock::time_point, uint64_t>> m_timerQueue;
  std::map<uint64_t, std::shared_ptr<Registration>> m_registrations;
  std::mt19937_64 m_rng;

  std::mutex m_connectMutex;
  std::mutex m_sendMutex;          // one whole packet at a time on the stream
  std::mutex m_keyChainMutex;
  std::unique_ptr<KeyChain> m_keyChain;

  std::atomic<int> m_fd{-1};       // atomic so that a forked child can close it without locks
  std::atomic<int> m_wakeFd{-1};   // wakes the loop: connect, shutdown
  std::atomic<int> m_timerFd{-1};  // fires at the earliest Interest deadline or timer
  std::atomic<bool> m_forked{false};
  const pid_t m_ownerPid = ::getpid();

  transport::FrameReader m_reader; // face thread only

  friend class Face;
  friend class PendingInterestHandle;
  friend class RegisteredPrefixHandle;
  friend class scheduler::EventId;

public:
  static PendingInterestHandle makePendingHandle(const std::shared_ptr<FaceImpl>& f, uint64_t id) {
    PendingInterestHandle h;
    if (id != 0) {
      h.m_face = f;
      h.m_id = id;
    }
    return h;
  }
  static RegisteredPrefixHandle makePrefixHandle(const std::shared_ptr<FaceImpl>& f, uint64_t id) {
    RegisteredPrefixHandle h;
    if (id != 0) {
      h.m_face = f;
      h.m_id = id;
    }
    return h;
  }
  static scheduler::EventId makeEventId(const std::shared_ptr<FaceImpl>& f, uint64_t id) {
    scheduler::EventId e;
    if (id != 0) {
      e.m_face = f;
      e.m_id = id;
    }
    return e;
  }
  static void cancelHandle(const PendingInterestHandle& h) {
    if (auto f = h.m_face.lock())
      f->cancelPending(h.m_id);
  }
  static void unregisterHandle(const RegisteredPrefixHandle& h) {
    if (auto f = h.m_face.lock())
      f->unregisterPrefix(h.m_id);
  }
  static void cancelEvent(const scheduler::EventId& e) {
    if (auto f = e.m_face.lock())
      f->cancelTimer(e.m_id);
  }
  static bool eventPending(const scheduler::EventId& e) {
    auto f = e.m_face.lock();
    return f && f->timerPending(e.m_id);
  }
};

// ---- handles ----

void PendingInterestHandle::cancel() {
  FaceImpl::cancelHandle(*this);
}

void RegisteredPrefixHandle::unregister() {
  FaceImpl::unregisterHandle(*this);
}

namespace scheduler {
void EventId::cancel() {
  FaceImpl::cancelEvent(*this);
}
EventId::operator bool() const {
  return FaceImpl::eventPending(*this);
}
} // namespace scheduler

// ---- Face ----

Face::Face() {
  TransportConfig cfg;
  Status st = TransportConfig::fromEnvironment(cfg);
  m_impl = std::make_shared<FaceImpl>(cfg.uri, st);
}

Face::Face(const std::string& transportUri) {
  transport::Endpoint ep;
  Status st = transport::parseUri(transportUri, ep);
  m_impl = std::make_shared<FaceImpl>(transportUri, st);
}

Face::~Face() {
  m_impl->shutdown();
}

Status Face::connect() {
  return m_impl->connect();
}

Status Face::getStatus() const {
  return m_impl->getStatus();
}

const std::string& Face::getTransportUri() const {
  return m_impl->uri();
}

PendingInterestHandle Face::expressInterest(const Interest& interest, const DataCallback& onData, const NackCallback& onNack,
                                            const TimeoutCallback& onTimeout) {
  return FaceImpl::makePendingHandle(m_impl, m_impl->expressInterest(interest, onData, onNack, onTimeout));
}

RegisteredPrefixHandle Face::setInterestFilter(const InterestFilter& filter, const InterestCallback& onInterest,
                                               const RegisterPrefixSuccessCallback& onSuccess,
                                               const RegisterPrefixFailureCallback& onFailure,
                                               const security::SigningInfo& signingInfo, uint64_t flags) {
  return FaceImpl::makePrefixHandle(m_impl,
                                    m_impl->registerPrefix(filter, onInterest, onSuccess, onFailure, signingInfo, flags));
}

void Face::setInterestFilter(const InterestFilter& filter, const InterestCallback& onInterest) {
  m_impl->addFilter(filter, onInterest);
}

void Face::put(const Data& data) {
  m_impl->putData(data);
}

void Face::put(const lp::Nack& nack) {
  m_impl->putNack(nack);
}

void Face::processEvents(time::milliseconds timeout, bool keepThread) {
  std::shared_ptr<FaceImpl> impl = m_impl;   // the loop outlives a Face destroyed meanwhile
  impl->processEvents(timeout, keepThread);
}

void Face::shutdown() {
  m_impl->shutdown();
}

void Face::closeInheritedAfterFork() {
  m_impl->closeInheritedAfterFork();
}

size_t Face::getNPendingInterests() const {
  return m_impl->nPending();
}

scheduler::EventId Face::schedule(time::nanoseconds delay, std::function<void()> callback) {
  return FaceImpl::makeEventId(m_impl, m_impl->schedule(delay, std::move(callback)));
}

} // namespace ndn
