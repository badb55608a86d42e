/*
 * Runs one forwarder link: it sends packets, matches what arrives to pending Interests, and fires
 * timeouts and timers from a poll loop on a single thread. The tables and the state are guarded by
 * m_mutex, and callbacks run after it is released, so they may call back into the face. connect()
 * moves the state to Connected; closeLink() moves it to Closed, which is final. What handlers send
 * on the loop thread is queued while m_batching is set and written by endBatch(). Other threads
 * reach a sleeping loop through the wake-up descriptor or the alarm.
 */
#include "ndn/face/face-impl.hpp"

#include "ndn/lp/packet.hpp"
#include "ndn/util/error-line.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ndn {

namespace face {
void trace(const std::string& line) { util::writeErrorLine("ndn::Face: " + line); }
} // namespace face

using face::guarded;
using face::trace;

namespace {

// How long a requested shutdown waits for what was handed over before it to be written: what
// put() accepted must reach the forwarder, as it did when put wrote it itself (a writer that
// closes and exits right after its last put relies on that). A link that fails ends it sooner.
constexpr std::chrono::milliseconds SHUTDOWN_DRAIN{30000};

} // namespace

FaceImpl::FaceImpl(std::string uri, Status configStatus)
  : m_uri(std::move(uri)), m_configStatus(std::move(configStatus)), m_ownerPid(::getpid())
{
  // Non-blocking, so that wake() cannot stall a sender and the loop can read until nothing is
  // left. A failure is kept in m_setupStatus: connect() returns it and processEvents() does not
  // start.
  int w = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w < 0)
    m_setupStatus = Status::error(Status::Code::IoError, std::string("cannot create the face's wake-up descriptor: ") +
                                                             std::strerror(errno));
  m_wakeFd.store(w);
  if (m_setupStatus) {
    Status st = m_alarm.open();
    if (!st)
      m_setupStatus = st;
  }
  m_rng.seed(std::random_device{}());
}

FaceImpl::~FaceImpl()
{
  // In a forked child foreign() has already closed the inherited copies, so nothing is left to do.
  if (foreign())
    return;
  m_link.close();
  // The exchange hands the descriptor to one closer only, so it cannot be closed twice.
  int w = m_wakeFd.exchange(-1);
  if (w >= 0)
    ::close(w);
}

Status FaceImpl::getStatus() const
{
  // Has to come before the lock: in a forked child the mutex may have been held by a thread that
  // does not exist there.
  if (inheritedCopy())
    return Status::error(Status::Code::Closed, "face closed after fork");
  std::lock_guard<std::mutex> g(m_mutex);
  return m_status;
}

// ---- connection ----

Status FaceImpl::connect()
{
  if (foreign())
    return Status::error(Status::Code::Closed, "face closed after fork");
  if (!m_configStatus)
    return m_configStatus;
  if (!m_setupStatus)
    return m_setupStatus;
  // Lets one thread connect at a time while m_mutex stays free during open(), so other operations
  // are not held up. A second caller waits here and then finds the face Connected.
  std::lock_guard<std::mutex> cg(m_connectMutex);
  {
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_state == State::Connected)
      return Status::OK();
    // An OK status on a closed face means that it was shut down on request, and the caller gets a
    // Closed error. Otherwise the failure that ended the face is returned again.
    if (m_state == State::Closed)
      return m_status ? Status::error(Status::Code::Closed, "face to " + m_uri + " is shut down") : m_status;
  }
  Status st = m_link.open(m_uri);
  {
    std::lock_guard<std::mutex> g(m_mutex);
    if (!st) {
      // The state is left as it was, so connect() can be tried again. A face closed in the
      // meantime keeps its final status.
      if (m_state != State::Closed)
        m_status = st;
      return st;
    }
    // A shutdown may have come in while open() ran without m_mutex. Closed is final and must not
    // turn back into Connected.
    if (m_state == State::Closed)
      return Status::error(Status::Code::Closed, "face to " + m_uri + " is shut down");
    m_state = State::Connected;
    m_status = Status::OK();
  }
  // A loop that is already polling does not know the new descriptor; waking it makes it go round
  // and add the link.
  wake();
  return Status::OK();
}

bool FaceImpl::ensureConnected()
{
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
  // Unlike a direct connect(), a failure here ends the face for good, because an operation
  // depended on the link.
  closeLink(st);
  return false;
}

// ---- sending ----

bool FaceImpl::onLoopThread() const
{
  // Atomic, so senders can ask without m_mutex. When no loop runs it holds the default id, which
  // equals no running thread's id.
  return m_loopThreadNow.load(std::memory_order_acquire) == std::this_thread::get_id();
}

bool FaceImpl::send(face::SendQueue::Lane lane, const Block* packets, size_t n)
{
  // All sizes are checked before anything is queued, so a list goes out whole or not at all.
  for (size_t i = 0; i < n; ++i) {
    size_t size = packets[i].size();
    if (size > MAX_NDN_PACKET_SIZE) {
      trace("not sending a packet of " + std::to_string(size) + " bytes (limit " + std::to_string(MAX_NDN_PACKET_SIZE) + ")");
      return false;
    }
  }
  if (!ensureConnected())
    return false;
  bool onLoop = onLoopThread();
  // onLoop is tested first because m_batching is used by the loop thread alone.
  if (onLoop && m_batching) {
    for (size_t i = 0; i < n; ++i)
      m_link.queue(lane, packets[i]);   // written with the rest once the read batch is handled
    return true;
  }
  bool left = false;
  // The fourth argument says whether this caller may be made to wait for room in the queue. The
  // loop thread may not, since it is the one that writes the queue out.
  Status st = m_link.send(lane, packets, n, !onLoop, left);
  if (!st) {
    if (!closedNow())
      closeLink(Status::error(Status::Code::IoError, "lost the connection to " + m_uri + ": " + st.message()));
    return false;
  }
  if (left)
    wake();   // the face thread writes the rest when the socket takes it
  return true;
}

void FaceImpl::putData(const Data& data)
{
  if (foreign())
    return;
  const Block& wire = data.wireEncode();
  if (!wire.isValid()) {
    trace("not sending Data " + data.getName().toUri() + ": it does not encode (unsigned?)");
    return;
  }
  // send() would refuse this as well, but only here can the message give the Data's name.
  if (wire.size() > MAX_NDN_PACKET_SIZE) {
    trace("not sending Data " + data.getName().toUri() + " of " + std::to_string(wire.size()) + " bytes (limit " +
          std::to_string(MAX_NDN_PACKET_SIZE) + ")");
    return;
  }
  send(face::SendQueue::DATA, wire);
}

void FaceImpl::putEncodedData(const Block* wires, size_t n)
{
  if (foreign())
    return;
  // Types are checked for the whole list first, so one wrong element keeps all of them from being
  // sent.
  for (size_t i = 0; i < n; ++i) {
    if (wires[i].type() != tlv::Data) {
      trace("not sending a packet of type " + std::to_string(wires[i].type()) + " as Data");
      return;
    }
  }
  send(face::SendQueue::DATA, wires, n);
}

void FaceImpl::setAfterHandlers(std::function<void()> hook)
{
  std::lock_guard<std::mutex> g(m_mutex);
  m_afterHandlers = std::move(hook);
}

bool FaceImpl::inHandlers() const
{
  return onLoopThread() && m_batching;
}

void FaceImpl::runAfterHandlers()
{
  // Copied under the lock and called without it, so the hook may send or replace itself through
  // setAfterHandlers() without a deadlock.
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    hook = m_afterHandlers;
  }
  if (hook)
    guarded("after-handlers", hook);
}

Status FaceImpl::endBatch()
{
  // The hook runs while m_batching is still set, so what it sends joins the batch and leaves with
  // the flush below. Clearing the flag first would send each of its packets separately.
  runAfterHandlers();
  m_batching = false;
  return m_link.flush();
}

void FaceImpl::flushQueued()
{
  if (foreign() || !onLoopThread() || !m_batching)
    return;
  // m_batching stays set, so what the handler sends after this is queued again until endBatch().
  Status st = m_link.flush();
  if (!st && !closedNow())
    closeLink(Status::error(Status::Code::IoError, "lost the connection to " + m_uri + ": " + st.message()));
}

void FaceImpl::putNack(const lp::Nack& nack)
{
  if (foreign())
    return;
  Block wire = lp::encodeNack(nack);
  if (!wire.isValid()) {
    trace("not sending a Nack for " + nack.getInterest().getName().toUri() + ": it does not encode");
    return;
  }
  send(face::SendQueue::INTEREST, wire);
}

void FaceImpl::wake()
{
  int w = m_wakeFd.load();
  if (w < 0)
    return;
  // An eventfd adds up what is written to it, so several wakes before the loop reads count as one.
  uint64_t one = 1;
  ssize_t r = ::write(w, &one, sizeof(one));
  (void)r;   // EAGAIN: the counter is full, so the loop wakes anyway
}

bool FaceImpl::closedNow() const
{
  // Mirrors State::Closed for code that checks between callbacks without taking m_mutex.
  return m_closedNow.load(std::memory_order_acquire);
}

// ---- pending Interests ----

uint64_t FaceImpl::expressInterest(const Interest& interest, DataCallback onData, NackCallback onNack,
                                   TimeoutCallback onTimeout)
{
  if (foreign())
    return 0;
  face::PendingEntry entry;
  // The nonce is set on this copy, so the caller's Interest stays without one and gets a new nonce
  // the next time it is expressed.
  entry.interest = interest;
  // Every expression of a nonce-less Interest is a new one to the forwarder.
  if (!interest.hasNonce())
    entry.interest.refreshNonce();
  const Block& wire = entry.interest.wireEncode();
  if (!wire.isValid()) {
    trace("not expressing Interest " + interest.getName().toUri() + ": it does not encode");
    return 0;
  }
  Block bytes = wire;   // shares the encoding: the pending entry takes the Interest below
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
    // The face may have closed since ensureConnected(). An entry inserted after closeLink()
    // emptied the table would stay there with no loop to expire it.
    if (m_state != State::Connected)
      return 0;
    id = ++m_lastId;
    entry.id = id;
    // The loop may already be asleep until a later deadline; moving the alarm forward wakes it in
    // time for this one.
    m_alarm.armEarlier(entry.deadline);
    m_pending.insert(std::move(entry));
  }
  // The entry is in the table before the packet leaves, so the fastest answer finds it.
  send(face::SendQueue::INTEREST, bytes);
  return id;
}

void FaceImpl::cancelPending(uint64_t id)
{
  if (foreign() || id == 0)
    return;
  face::PendingEntry dropped;   // destroyed after the lock is released
  std::lock_guard<std::mutex> g(m_mutex);
  m_pending.take(id, dropped);
}

size_t FaceImpl::nPending() const
{
  if (inheritedCopy())
    return 0;
  std::lock_guard<std::mutex> g(m_mutex);
  return m_pending.size();
}

void FaceImpl::dataProgress(uint64_t& put, uint64_t& written) const
{
  m_link.dataProgress(put, written);
}

// ---- timers ----

uint64_t FaceImpl::schedule(time::nanoseconds delay, std::function<void()> cb)
{
  if (foreign())
    return 0;
  // A negative delay counts as due now.
  if (delay < time::nanoseconds::zero())
    delay = time::nanoseconds::zero();
  std::lock_guard<std::mutex> g(m_mutex);
  // Only a closed face refuses. Timers need no link, so they can be set before the face connects.
  if (m_state == State::Closed)
    return 0;
  uint64_t id = ++m_lastId;
  Clock::time_point when = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
  m_timers.add(id, when, std::move(cb));
  m_alarm.armEarlier(when);
  return id;
}

void FaceImpl::cancelTimer(uint64_t id)
{
  if (foreign() || id == 0)
    return;
  // Declared before the lock guard and so destroyed after the unlock: objects held by the callback
  // may call back into the face as they go.
  std::function<void()> dropped;
  std::lock_guard<std::mutex> g(m_mutex);
  dropped = m_timers.cancel(id);
}

bool FaceImpl::timerPending(uint64_t id) const
{
  if (inheritedCopy() || id == 0)
    return false;
  std::lock_guard<std::mutex> g(m_mutex);
  return m_timers.pending(id);
}

// ---- shutdown and fork ----

void FaceImpl::shutdown()
{
  if (foreign())
    return;
  // What was handed over before the shutdown still goes out, within a bound.
  m_link.drain(SHUTDOWN_DRAIN);
  // An OK reason leaves m_status alone, so after a requested shutdown getStatus() still shows OK,
  // or an earlier failure.
  closeLink(Status::OK());
}

bool FaceImpl::foreign()
{
  if (m_forked.load())
    return true;
  // The first operation in a forked child notices the changed process id and closes the inherited
  // copies; m_forked then answers for later calls.
  if (util::processId() == m_ownerPid)
    return false;
  closeInheritedAfterFork();
  return true;
}

void FaceImpl::closeInheritedAfterFork()
{
  // The parent's threads do not exist here and may have left the mutexes held: no locks.
  m_forked.store(true);
  m_link.forgetAfterFork();
  m_alarm.forget();
  // Closing affects this process's descriptor only. A wake() instead would write to the counter
  // shared with the parent and stir its loop.
  int w = m_wakeFd.exchange(-1);
  if (w >= 0)
    ::close(w);
}

// Ends the face once; later calls return at the state check, so the first reason stands. The
// tables are moved into locals under the lock, and their callbacks are destroyed without being
// called.
void FaceImpl::closeLink(const Status& reason)
{
  std::map<uint64_t, face::PendingEntry> pending;
  std::map<uint64_t, FilterEntry> filters;
  std::map<uint64_t, std::function<void()>> timers;
  std::map<uint64_t, std::shared_ptr<Registration>> regs;
  bool loopRunning;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_state == State::Closed)
      return;
    m_state = State::Closed;
    // Set before the lock is released, so a handler loop halfway through its callbacks stops at
    // its next check.
    m_closedNow.store(true, std::memory_order_release);
    if (!reason)
      m_status = reason;
    m_pending.clear(pending);
    filters.swap(m_filters);
    m_timers.clear(timers);
    regs.swap(m_registrations);
    // Read under the same lock that sets Closed, which settles who closes the descriptor: a loop
    // running now does it on its way out, and no new loop can start afterwards.
    loopRunning = m_loopRunning;
  }
  if (!reason)
    trace(reason.message());
  // The descriptor is shut down under the link's lock and closed by whoever is sure no one polls
  // it: the loop on its way out, or this call when no loop runs.
  m_link.shutdown();
  wake();
  if (!loopRunning)
    m_link.close();
  // The callbacks dropped here may own objects whose destructors call back into the face:
  // they are destroyed outside the lock.
}

// ---- event loop ----

FaceImpl::Clock::time_point FaceImpl::nextDueLocked()
{
  // m_mutex must be held, so that no thread can add an earlier deadline between reading the tables
  // and setting the alarm.
  Clock::time_point next = std::min(m_pending.nextDeadline(), m_timers.next());
  m_alarm.armAt(next);
  return next;
}

void FaceImpl::processEvents(time::milliseconds timeout, bool keepThread)
{
  if (foreign())
    return;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    // m_loopRunning claims the loop, so a second caller, or a callback that calls this again,
    // returns at once.
    if (m_state == State::Closed || m_loopRunning || !m_setupStatus)
      return;
    m_loopRunning = true;
    m_loopThread = std::this_thread::get_id();
    m_loopThreadNow.store(m_loopThread, std::memory_order_release);
  }
  // A negative timeout counts as no limit, the same as zero.
  const bool bounded = timeout > time::milliseconds::zero();
  const Clock::time_point end = bounded ? Clock::now() + timeout : Clock::time_point::max();

  for (;;) {
    // Runs before the exit checks, so callbacks that are already due get their turn even when the
    // timeout is very short.
    runExpired();
    int fd = -1;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      if (m_state == State::Closed)
        break;
      // A filter counts as work, so a face that answers Interests keeps running without
      // keepThread.
      if (!keepThread && m_pending.empty() && m_timers.empty() && m_filters.empty())
        break;
      nextDueLocked();
      // Until the face is connected fd stays -1, and only the wake-up and alarm descriptors are
      // polled.
      if (m_state == State::Connected)
        fd = m_link.pollFd();
    }
    Clock::time_point now = Clock::now();
    if (bounded && now >= end)
      break;

    // watchOut asks the poll to report when the socket takes more. napMs above zero limits the
    // sleep instead, after which the queue is tried again.
    bool watchOut = false;
    int napMs = 0;
    if (fd >= 0)
      m_link.writeInterest(watchOut, napMs);
    pollfd fds[3];
    int nfds = 0;
    // Slots 0 and 1 are fixed, and the link is slot 2 only when it is open; hence the nfds > 2
    // tests below.
    fds[nfds++] = pollfd{m_wakeFd.load(), POLLIN, 0};
    fds[nfds++] = pollfd{m_alarm.fd(), POLLIN, 0};
    if (fd >= 0)
      fds[nfds++] = pollfd{fd, short(POLLIN | (watchOut ? POLLOUT : 0)), 0};
    timespec ts{};
    timespec* tsp = nullptr;
    // Deadlines arrive through the alarm descriptor, so a time limit is needed only for the
    // caller's timeout or a nap. A null timespec waits without limit.
    if (bounded || napMs > 0) {
      auto wait = bounded ? (end > now ? end - now : Clock::duration::zero()) : Clock::duration::max();
      if (napMs > 0)
        wait = std::min<Clock::duration>(wait, std::chrono::milliseconds(napMs));
      // With 1.5 s left and no nap, ns is 1500000000, which splits into 1 second and 500000000
      // nanoseconds. With a nap of 20 ms the smaller value wins, giving 0 and 20000000.
      auto ns = std::chrono::duration_cast<time::nanoseconds>(wait).count();
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      tsp = &ts;
    }
    int rc = ::ppoll(fds, static_cast<nfds_t>(nfds), tsp, nullptr);
    if (rc < 0) {
      // A signal interrupted the wait. The next round works out the remaining time afresh from
      // end, so the timeout does not grow.
      if (errno == EINTR)
        continue;
      closeLink(Status::error(Status::Code::IoError, std::string("event loop poll failed: ") + std::strerror(errno)));
      break;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      while (::read(fds[0].fd, &v, sizeof(v)) > 0) {
      }
    }
    if (fds[1].revents & POLLIN)
      m_alarm.consume();
    if (nfds > 2 && (fds[2].revents & POLLOUT)) {
      Status st = m_link.flush();
      if (!st)
        closeLink(Status::error(Status::Code::IoError, "lost the connection to " + m_uri + ": " + st.message()));
    } else if (napMs > 0) {
      m_link.flush();
    }
    // Hang-up and error events go to the read as well, which turns them into a status that says
    // why the link ended.
    if (nfds > 2 && (fds[2].revents & ~POLLOUT) != 0)
      readTransport();
  }

  bool closed;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    m_loopRunning = false;
    m_loopThread = std::thread::id();
    m_loopThreadNow.store(std::thread::id(), std::memory_order_release);
    closed = m_state == State::Closed;
  }
  // A loop that ended by timeout or for lack of work leaves the link open for the next
  // processEvents(). Only a closed face has its descriptor closed here, when nobody polls it any
  // more.
  if (closed)
    m_link.close();
}

// Takes expired Interests and due timers out of their tables, in time order, and runs them.
void FaceImpl::runExpired()
{
  // Takes one item per round and looks at the tables again, because each callback may cancel, add
  // or shut down.
  for (;;) {
    face::PendingEntry expired;
    std::function<void()> timerCb;
    bool haveInterest = false, haveTimer = false;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      if (m_state == State::Closed)
        return;
      Clock::time_point now = Clock::now();
      // The earlier deadline goes first, and an Interest wins a tie. With an Interest due at 100,
      // a timer at 90 and the clock at 120, the timer runs first and the Interest in the next
      // round.
      if (m_pending.nextDeadline() <= now && m_pending.nextDeadline() <= m_timers.next())
        haveInterest = m_pending.takeExpired(now, expired);
      else
        haveTimer = m_timers.takeDue(now, timerCb);
      if (!haveInterest && !haveTimer)
        return;
    }
    // What one callback sends goes out together, as a read's answers do (a timer that takes a
    // batch of work from another thread expresses many Interests).
    m_batching = true;
    // The entry has already left the table, so Data arriving later finds nothing, and an Interest
    // does not get both onTimeout and onData.
    if (haveInterest && expired.onTimeout)
      guarded("timeout", [&] { expired.onTimeout(expired.interest); });
    if (haveTimer && timerCb)
      guarded("scheduled event", [&] { timerCb(); });
    Status sent = endBatch();
    if (!sent && !closedNow())
      closeLink(Status::error(Status::Code::IoError, "lost the connection to " + m_uri + ": " + sent.message()));
  }
}

void FaceImpl::readTransport()
{
  // What the handlers send in answer to one read goes out in as few writes as it can.
  m_batching = true;
  Status st = m_link.read([this](const uint8_t* p, size_t n) {
    handleElement(p, n);
    // Returning false stops the read once a handler has shut the face down, so the remaining
    // elements are not dispatched.
    return !closedNow();
  });
  // Needed even after a failed read: it clears m_batching and lets the hook hand over what the
  // handlers collected. If both failed, the read's error is the one reported.
  Status sent = endBatch();
  if (st && !sent)
    st = sent;
  if (!st) {
    if (closedNow())
      return;   // our own shutdown ended the stream
    closeLink(Status::error(st.code() == Status::Code::Closed ? Status::Code::Closed : Status::Code::IoError,
                            "transport " + m_uri + " failed: " + st.message()));
  }
}

void FaceImpl::handleElement(const uint8_t* p, size_t n)
{
  // The bytes get a shared buffer of their own, so packets decoded from it do not depend on the
  // memory behind p.
  auto buf = std::make_shared<Buffer>(p, p + n);
  Block outer;
  Status st = Block::fromBuffer(ConstBufferPtr(buf), 0, outer);
  // An element that cannot be parsed is dropped on its own; the link and the elements after it
  // carry on.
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

void FaceImpl::dispatchData(const Data& data)
{
  std::vector<face::PendingEntry> satisfied;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    // Takes out every matching entry in one step, as one Data can satisfy several Interests. A
    // callback that cancels another Interest from this list therefore comes too late to stop it.
    satisfied = m_pending.takeForData(data);
  }
  for (auto& e : satisfied) {
    if (closedNow())
      return;
    if (e.onData)
      guarded("Data", [&] { e.onData(e.interest, data); });
  }
}

void FaceImpl::dispatchNack(const lp::Nack& nack)
{
  std::vector<face::PendingEntry> nacked;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    nacked = m_pending.takeForNack(nack);
  }
  for (auto& e : nacked) {
    // An earlier callback may have shut the face down; the remaining entries are then dropped
    // without being called.
    if (closedNow())
      return;
    if (e.onNack)
      guarded("Nack", [&] { e.onNack(e.interest, nack); });
  }
}

// ---- handles ----

PendingInterestHandle FaceImpl::makePendingHandle(const std::shared_ptr<FaceImpl>& f, uint64_t id)
{
  PendingInterestHandle h;
  // Id 0 means that nothing was made, and the handle keeps its empty pointer. Otherwise it holds a
  // weak one, so a kept handle does not keep the face alive.
  if (id != 0) {
    h.m_face = f;
    h.m_id = id;
  }
  return h;
}

RegisteredPrefixHandle FaceImpl::makePrefixHandle(const std::shared_ptr<FaceImpl>& f, uint64_t id)
{
  RegisteredPrefixHandle h;
  if (id != 0) {
    h.m_face = f;
    h.m_id = id;
  }
  return h;
}

scheduler::EventId FaceImpl::makeEventId(const std::shared_ptr<FaceImpl>& f, uint64_t id)
{
  scheduler::EventId e;
  if (id != 0) {
    e.m_face = f;
    e.m_id = id;
  }
  return e;
}

void FaceImpl::cancelHandle(const PendingInterestHandle& h)
{
  // lock() also keeps the FaceImpl alive until the call has returned, even if its Face is
  // destroyed meanwhile.
  if (auto f = h.m_face.lock())
    f->cancelPending(h.m_id);
}

void FaceImpl::unregisterHandle(const RegisteredPrefixHandle& h)
{
  if (auto f = h.m_face.lock())
    f->unregisterPrefix(h.m_id);
}

void FaceImpl::cancelEvent(const scheduler::EventId& e)
{
  if (auto f = e.m_face.lock())
    f->cancelTimer(e.m_id);
}

bool FaceImpl::eventPending(const scheduler::EventId& e)
{
  auto f = e.m_face.lock();
  // False as well once the face is gone, so an old EventId can be tested at any time.
  return f && f->timerPending(e.m_id);
}

} // namespace ndn
