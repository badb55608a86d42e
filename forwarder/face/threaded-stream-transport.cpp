#include "forwarder/face/threaded-stream-transport.hpp"

#include "ndn/transport/stream-transport.hpp"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace fwd {

namespace {
// As StreamTransport: one read per wake-up at most this much, so one busy face cannot starve
// the others of its I/O thread.
constexpr size_t READ_CHUNK = 64 * 1024;
constexpr int MAX_IOV = 64;
// Reads of at most this many packets run the pipelines on the I/O thread (see handleRead).
constexpr size_t INLINE_FRAMES = 4;
constexpr size_t TRACK_FROM = 1 << 20;
constexpr Clock::duration KERNEL_QUEUE_SAMPLE = std::chrono::milliseconds(1);

// What one read takes in. The bytes are cut into packets of their own (an incomplete one stays
// in the face's FrameReader) before the next read, so every face of an I/O thread reads into
// that thread's one buffer: 64 KB per face, allocated on the forwarding thread, was most of the
// forwarder's heap under many connections and stayed scattered through it after they closed.
uint8_t* ioReadBuffer()
{
  thread_local std::vector<uint8_t> buf(READ_CHUNK);
  return buf.data();
}
} // namespace

struct ThreadedStreamTransport::Link : std::enable_shared_from_this<Link> {
  struct Queued {
    SharedBuffer packet;
    SendReceipt receipt;
    bool tracked;
  };

  Link(EventLoop& h, EventLoop& i, int f, std::string d, bool l, size_t max)
    : home(h), io(i), fd(f), description(std::move(d)), local(l), maxSendQueue(max),
      frames(description)
  {
  }
  ~Link()
  {
    if (!fdClosed)
      ::close(fd);  // the I/O loop stopped before it got to close it
  }

  // ---- forwarding thread ----
  bool send(SharedBuffer packet, SendReceipt receipt);
  size_t congestionQueueBytes() const;
  void setReadPaused(bool paused);
  void closeHome();
  void failHome(const std::string& reason);
  void discardHome();
  void ackHome();
  // The face takes the batch's packets; true when reading, stopped for the backlog, may go on.
  bool handOverHome(DecodedBatch& batch);
  void deliverHome(std::shared_ptr<DecodedBatch> batch);
  void release(std::deque<Queued>& gone);

  // ---- I/O thread ----
  void start(const std::string& frameSource);
  void onEvents(uint32_t ev);
  void handleRead();
  void flush();
  void updateInterest();
  void shutdownIo();
  void failIo(const std::string& reason);
  void ackOrPost();

  // ---- under m ----
  bool canReadLocked() const { return !closed && !readPaused && unhandledBytes < MAX_UNHANDLED; }
  std::deque<Queued> takeQueueLocked();
  void untrackLocked(Queued& q);

  EventLoop& home;
  EventLoop& io;
  const int fd;
  const std::string description;
  const bool local;
  const size_t maxSendQueue;

  // forwarding thread only (homeClosed is also read by a shard's send, and kernelQueued by
  // whoever holds the face's send lock)
  Callbacks cb;
  std::atomic<bool> homeClosed{false};
  bool started = false;
  mutable size_t kernelQueued = 0;
  mutable TimePoint kernelQueuedAt{};

  // I/O thread only (fdClosed is also read by the destructor, after the last owner let go)
  EventLoop::IoId ioId = 0;
  uint32_t events = 0;
  bool broken = false;      // a read or write failed, or framing broke: the face is going
  bool hupRemoved = false;  // out of epoll after a hang-up seen while not reading
  bool fdClosed = false;
  ndn::transport::FrameReader frames;
  // Batches posted to the forwarding thread and not yet handed over there: while there are
  // any, the next one is posted too (run inline it would overtake them).
  std::atomic<size_t> postedBatches{0};

  // shared, under m
  mutable std::mutex m;
  std::deque<Queued> queue;
  size_t written = 0;     // entries at the front written out, waiting for the forwarding thread
  size_t headOffset = 0;  // bytes of queue[written] already written
  size_t queuedBytes = 0; // bytes not yet written
  std::unordered_map<const void*, uint32_t> queuedSet;  // as StreamTransport's
  uint64_t generation = 0;  // changes when the queue is discarded
  bool closed = false;
  bool writeClosed = false;  // peer stopped reading or hung up: nothing more is sent
  bool readPaused = false;
  size_t unhandledBytes = 0;  // read and not yet handled by the forwarding thread
  bool readStopped = false;  // the I/O thread stopped watching for input; a change must wake it
  bool flushPosted = false;
  bool writeArmed = false;   // the I/O thread waits for EPOLLOUT by itself
  bool ackPosted = false;
};

// ---------------- forwarding thread ----------------

bool ThreadedStreamTransport::Link::send(SharedBuffer packet, SendReceipt receipt)
{
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(m);
    if (closed || writeClosed)
      return false;
    if (queuedBytes + packet->size() > maxSendQueue)
      return false;
    bool track = queuedBytes >= TRACK_FROM;
    if (track)
      ++queuedSet[packet.get()];
    queuedBytes += packet->size();
    queue.push_back(Queued{std::move(packet), receipt, track});
    post = !flushPosted && !writeArmed;
    if (post)
      flushPosted = true;
  }
  if (post) {
    // handed over after the current event of the sending thread (the forwarding thread or a
    // shard): what one batch produces goes out in few calls
    auto self = shared_from_this();
    EventLoop* here = EventLoop::current();
    auto handOver = [self] {
      // sent from the face's own I/O thread (its pipelines ran inline there): written after
      // the current event, no wake-up
      if (self->io.onItsThread())
        self->io.post([self] { self->flush(); });
      else
        self->io.postFromAnyThread([self] { self->flush(); });
    };
    if (here != nullptr)
      here->post(handOver);
    else
      handOver();
  }
  return true;
}

size_t ThreadedStreamTransport::Link::congestionQueueBytes() const
{
  TimePoint now = Clock::now();
  if (now - kernelQueuedAt >= KERNEL_QUEUE_SAMPLE) {
    kernelQueuedAt = now;
    int inKernel = 0;
    // the descriptor stays open until the I/O thread closes it after closeHome
    if (homeClosed || ::ioctl(fd, SIOCOUTQ, &inKernel) != 0 || inKernel < 0)
      inKernel = 0;
    kernelQueued = static_cast<size_t>(inKernel);
  }
  std::lock_guard<std::mutex> lock(m);
  return queuedBytes + kernelQueued;
}

void ThreadedStreamTransport::Link::setReadPaused(bool paused)
{
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(m);
    if (readPaused == paused)
      return;
    readPaused = paused;
    // a pause is seen by the I/O thread before its next read; a resume must wake it
    wake = readStopped && canReadLocked();
    if (wake)
      readStopped = false;
  }
  if (wake) {
    auto self = shared_from_this();
    io.postFromAnyThread([self] { self->updateInterest(); });
  }
}

std::deque<ThreadedStreamTransport::Link::Queued> ThreadedStreamTransport::Link::takeQueueLocked()
{
  std::deque<Queued> gone;
  gone.swap(queue);
  queuedSet.clear();
  queuedBytes = 0;
  written = 0;
  headOffset = 0;
  ++generation;
  return gone;
}

void ThreadedStreamTransport::Link::release(std::deque<Queued>& gone)
{
  if (!cb.onReleased)
    return;
  for (auto& q : gone)
    if (q.receipt.owner != 0)
      cb.onReleased(q.receipt);
}

void ThreadedStreamTransport::Link::closeHome()
{
  if (homeClosed)
    return;
  homeClosed = true;
  std::deque<Queued> gone;
  {
    std::lock_guard<std::mutex> lock(m);
    closed = true;
    gone = takeQueueLocked();
  }
  auto self = shared_from_this();
  io.postFromAnyThread([self] { self->shutdownIo(); });
  release(gone);
}

void ThreadedStreamTransport::Link::failHome(const std::string& reason)
{
  if (homeClosed)
    return;
  closeHome();
  if (cb.onClosed)
    cb.onClosed(reason);
}

void ThreadedStreamTransport::Link::discardHome()
{
  if (homeClosed)
    return;
  std::deque<Queued> gone;
  {
    std::lock_guard<std::mutex> lock(m);
    gone = takeQueueLocked();
  }
  release(gone);
}

void ThreadedStreamTransport::Link::ackHome()
{
  std::deque<Queued> done;
  {
    std::lock_guard<std::mutex> lock(m);
    ackPosted = false;
    for (; written > 0; --written) {
      done.push_back(std::move(queue.front()));
      queue.pop_front();
    }
  }
  if (!homeClosed)
    release(done);
}

bool ThreadedStreamTransport::Link::handOverHome(DecodedBatch& batch)
{
  if (!homeClosed && cb.onDecoded)
    cb.onDecoded(batch);
  std::lock_guard<std::mutex> lock(m);
  unhandledBytes -= batch.bytes;
  // handled: a pause it caused is already in place, so the next read sees it
  bool wake = readStopped && canReadLocked();
  if (wake)
    readStopped = false;
  return wake;
}

void ThreadedStreamTransport::Link::deliverHome(std::shared_ptr<DecodedBatch> batch)
{
  bool wake = handOverHome(*batch);
  postedBatches.fetch_sub(1, std::memory_order_release);
  auto self = shared_from_this();
  // The packets were allocated on the I/O thread: freeing them there keeps that work (a third of
  // the forwarding thread's time under many faces) and the freed pages with the I/O thread.
  io.postFromAnyThread([self, wake, gone = std::move(batch)]() mutable {
    gone.reset();
    if (wake)
      self->updateInterest();
  });
}

void ThreadedStreamTransport::Link::ackOrPost()
{
  // written packets leave the queue (and their receipts are reported) right here when the
  // forwarding thread's place is free, else on that thread
  if (home.runInline([this] { ackHome(); }))
    return;
  auto self = shared_from_this();
  home.postFromAnyThread([self] { self->ackHome(); });
}

// ---------------- I/O thread ----------------

void ThreadedStreamTransport::Link::start(const std::string& frameSource)
{
  frames = ndn::transport::FrameReader(frameSource);
  {
    std::lock_guard<std::mutex> lock(m);
    if (closed)
      return;
  }
  auto self = shared_from_this();
  events = EPOLLIN | EPOLLRDHUP;
  ioId = io.addFd(fd, events, [self](uint32_t ev) { self->onEvents(ev); });
  if (ioId == 0)
    failIo("cannot watch socket");
}

void ThreadedStreamTransport::Link::shutdownIo()
{
  if (fdClosed)
    return;
  if (ioId != 0)
    io.removeFd(ioId);
  ioId = 0;
  ::close(fd);
  fdClosed = true;
}

void ThreadedStreamTransport::Link::failIo(const std::string& reason)
{
  if (broken)
    return;
  broken = true;
  if (ioId != 0)
    io.removeFd(ioId);  // nothing more from it: its hang-up must not keep waking us
  ioId = 0;
  auto self = shared_from_this();
  home.postFromAnyThread([self, reason] { self->failHome(reason); });
}

void ThreadedStreamTransport::Link::onEvents(uint32_t ev)
{
  if (ev & EPOLLOUT)
    flush();
  if (broken || fdClosed)
    return;
  bool canRead = false;
  {
    std::lock_guard<std::mutex> lock(m);
    canRead = canReadLocked();
  }
  if ((ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) && canRead) {
    handleRead();
    updateInterest();
    return;
  }
  if (ev & EPOLLERR) {
    failIo("connection error");
    return;
  }
  if (ev & EPOLLHUP) {
    // peer gone while we do not read: its last packets still sit in the kernel buffer, so stop
    // watching (HUP cannot be masked) and read them once reading goes on
    {
      std::lock_guard<std::mutex> lock(m);
      writeClosed = true;
      readStopped = true;
    }
    io.removeFd(ioId);
    ioId = 0;
    hupRemoved = true;
    auto self = shared_from_this();
    home.postFromAnyThread([self] { self->discardHome(); });
    return;
  }
  updateInterest();
}

void ThreadedStreamTransport::Link::handleRead()
{
  uint8_t* readBuf = ioReadBuffer();
  ssize_t r;
  do {
    r = ::read(fd, readBuf, READ_CHUNK);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      failIo(std::string("read: ") + std::strerror(errno));
    return;
  }
  if (r == 0) {
    failIo("peer closed");
    return;
  }
  auto batch = std::make_shared<DecodedBatch>();
  batch->bytes = static_cast<size_t>(r);
  batch->frames.reserve(batch->bytes / ndn::MAX_NDN_PACKET_SIZE + 1);  // mostly Data: one move each
  ndn::Status st = frames.feed(readBuf, batch->bytes, [&](const uint8_t* frame, size_t n) {
    batch->frames.push_back(decodeFrame(frame, n));
    return true;
  });
  if (!st) {
    // a stream cannot be resynchronised after a broken header: the face closes on it
    batch->framingError = st.message();
    broken = true;
    if (ioId != 0)
      io.removeFd(ioId);
    ioId = 0;
  }
  {
    std::lock_guard<std::mutex> lock(m);
    unhandledBytes += batch->bytes;
  }
  // Run to completion: the pipelines run here, in the forwarding thread's place, when it is
  // free and no earlier batch of this face waits for it; what they send to a face of this thread
  // is written after this event, without waking another thread. Only a short read: that is where
  // the hand-offs are the time (a set-up's message), while a bulk read goes faster handed over,
  // decoding the next read here while the forwarding thread runs the pipelines for this one.
  if (batch->frames.size() <= INLINE_FRAMES && postedBatches.load(std::memory_order_acquire) == 0) {
    // (onEvents updates what epoll watches after this read)
    if (home.runInline([&] { handOverHome(*batch); })) {
      batch.reset();  // freed here, where it was allocated
      return;
    }
  }
  postedBatches.fetch_add(1, std::memory_order_relaxed);
  auto self = shared_from_this();
  home.postFromAnyThread([self, batch]() mutable { self->deliverHome(std::move(batch)); });
}

void ThreadedStreamTransport::Link::flush()
{
  {
    std::lock_guard<std::mutex> lock(m);
    flushPosted = false;
  }
  for (;;) {
    SharedBuffer hold[MAX_IOV];  // the forwarding thread may discard the queue meanwhile
    iovec iov[MAX_IOV];
    int n = 0;
    uint64_t gen = 0;
    {
      std::lock_guard<std::mutex> lock(m);
      if (closed || writeClosed || broken || fdClosed) {
        writeArmed = false;
        break;
      }
      gen = generation;
      size_t off = headOffset;
      for (size_t i = written; i < queue.size() && n < MAX_IOV; ++i) {
        hold[n] = queue[i].packet;
        iov[n].iov_base = const_cast<uint8_t*>(hold[n]->data()) + off;
        iov[n].iov_len = hold[n]->size() - off;
        off = 0;
        ++n;
      }
      if (n == 0) {
        writeArmed = false;
        break;
      }
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n);
    ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        std::lock_guard<std::mutex> lock(m);
        writeArmed = gen == generation && !closed;
        break;
      }
      if (errno == EPIPE || errno == ECONNRESET) {
        // the peer stopped reading, but what it wrote before may still wait in the kernel: keep
        // reading until end of stream, send nothing more
        {
          std::lock_guard<std::mutex> lock(m);
          writeClosed = true;
          writeArmed = false;
        }
        auto self = shared_from_this();
        home.postFromAnyThread([self] { self->discardHome(); });
        break;
      }
      failIo(std::string("send: ") + std::strerror(errno));
      break;
    }
    bool postAck = false;
    size_t gone = 0;
    {
      std::lock_guard<std::mutex> lock(m);
      if (gen != generation || closed)
        break;  // discarded while we wrote
      size_t left = static_cast<size_t>(w);
      queuedBytes -= std::min(queuedBytes, left);
      while (left > 0 && written < queue.size()) {
        Queued& q = queue[written];
        size_t rest = q.packet->size() - headOffset;
        if (left < rest) {
          headOffset += left;
          break;
        }
        left -= rest;
        untrackLocked(q);
        headOffset = 0;
        if (written == 0 && q.receipt.owner == 0) {
          // nobody waits for it: it leaves the queue here, and is let go of below, on this
          // thread (not the forwarding thread's work)
          hold[gone++] = std::move(q.packet);
          queue.pop_front();
          continue;
        }
        ++written;
        if (!ackPosted) {
          ackPosted = true;
          postAck = true;
        }
      }
    }
    for (size_t i = 0; i < gone; ++i)
      hold[i].reset();
    if (postAck)
      ackOrPost();
  }
  updateInterest();
}

void ThreadedStreamTransport::Link::untrackLocked(Queued& q)
{
  if (!q.tracked)
    return;
  q.tracked = false;
  auto seen = queuedSet.find(q.packet.get());
  if (seen != queuedSet.end() && --seen->second == 0)
    queuedSet.erase(seen);
}

void ThreadedStreamTransport::Link::updateInterest()
{
  if (broken || fdClosed)
    return;
  bool wantRead = false, wantWrite = false;
  {
    std::lock_guard<std::mutex> lock(m);
    wantRead = canReadLocked();
    if (!wantRead)
      readStopped = true;
    wantWrite = writeArmed;
  }
  if (ioId == 0) {
    if (!hupRemoved || !wantRead)
      return;
    // reading goes on after a hang-up: what the kernel still holds is read, then end of stream
    hupRemoved = false;
    events = EPOLLIN | EPOLLRDHUP;
    auto self = shared_from_this();
    ioId = io.addFd(fd, events, [self](uint32_t e) { self->onEvents(e); });
    if (ioId == 0)
      failIo("cannot watch socket");
    return;
  }
  uint32_t ev = 0;
  if (wantRead)
    ev |= EPOLLIN | EPOLLRDHUP;  // RDHUP is level-triggered: ask for it only when we will read
  if (wantWrite)
    ev |= EPOLLOUT;
  if (ev != events) {
    events = ev;
    io.modifyFd(ioId, ev);
  }
}

// ---------------- the transport ----------------

ThreadedStreamTransport::ThreadedStreamTransport(EventLoop& home, EventLoop& io, int fd, std::string description,
                                                 bool local, size_t maxSendQueue)
  : link_(std::make_shared<Link>(home, io, fd, std::move(description), local, maxSendQueue))
{
}

ThreadedStreamTransport::~ThreadedStreamTransport()
{
  link_->closeHome();
  link_->cb = Callbacks{};  // calls still on their way must not reach the face that owned us
}

void ThreadedStreamTransport::setCallbacks(Callbacks cb)
{
  std::string source = cb.frameSource.empty() ? link_->description : cb.frameSource;
  link_->cb = std::move(cb);
  if (link_->started)
    return;
  // reading starts once someone listens
  link_->started = true;
  auto link = link_;
  link_->io.postFromAnyThread([link, source] { link->start(source); });
}

bool ThreadedStreamTransport::send(SharedBuffer packet, SendReceipt receipt)
{
  return link_->send(std::move(packet), receipt);
}

size_t ThreadedStreamTransport::sendQueueBytes() const
{
  std::lock_guard<std::mutex> lock(link_->m);
  return link_->queuedBytes;
}

size_t ThreadedStreamTransport::congestionQueueBytes() const { return link_->congestionQueueBytes(); }

bool ThreadedStreamTransport::isQueued(const SharedBuffer& packet) const
{
  std::lock_guard<std::mutex> lock(link_->m);
  return link_->queuedSet.count(packet.get()) != 0;
}

void ThreadedStreamTransport::setReadPaused(bool paused) { link_->setReadPaused(paused); }

void ThreadedStreamTransport::close() { link_->closeHome(); }

std::string ThreadedStreamTransport::describe() const { return link_->description; }

bool ThreadedStreamTransport::isLocal() const { return link_->local; }

EventLoop* ThreadedStreamTransport::heapLoop() const { return &link_->io; }

} // namespace fwd
