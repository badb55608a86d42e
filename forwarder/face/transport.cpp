/*
 * Drives one connected stream socket from an event loop. Packets queue in send() and leave through
 * flush(), which is posted or run on EPOLLOUT, while a readable socket gives one read per event,
 * handed on as raw bytes. queue_, queuedBytes_, headOffset_ and queuedSet_ describe the same
 * backlog and must change together. updateInterest() then asks epoll for just what can make
 * progress, and fail() is the one path that closes and reports it through onClosed.
 */
#include "forwarder/face/transport.hpp"
#include "forwarder/core/logger.hpp"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fwd {

namespace {
// One read per wake-up at most this much, so that one busy face cannot starve the others.
constexpr size_t READ_CHUNK = 64 * 1024;
constexpr int MAX_IOV = 64;
constexpr size_t TRACK_FROM = 1 << 20;
constexpr Clock::duration KERNEL_QUEUE_SAMPLE = std::chrono::milliseconds(1);

unsigned long kernelQueueRequestFor(int fd)
{
  // Starts as Unix, so a failed getsockopt leads to SIOCOUTQ.
  int domain = AF_UNIX;
  socklen_t len = sizeof(domain);
  ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len);
  return domain == AF_INET || domain == AF_INET6 ? SIOCOUTQNSD : SIOCOUTQ;
}
} // namespace

StreamTransport::StreamTransport(EventLoop& loop, int fd, std::string description, bool local,
                                 size_t maxSendQueue)
  : loop_(loop), fd_(fd), description_(std::move(description)), local_(local),
    kernelQueueRequest_(kernelQueueRequestFor(fd)), maxSendQueue_(maxSendQueue), readBuf_(READ_CHUNK), alive_(std::make_shared<bool>(true))
{
  events_ = EPOLLIN | EPOLLRDHUP;
  ioId_ = loop_.addFd(fd_, events_, [this](uint32_t ev) { onEvents(ev); });
}

StreamTransport::~StreamTransport()
{
  *alive_ = false;
  close();
}

void StreamTransport::close()
{
  if (closed_)
    return;
  // Set before discardQueue() runs callbacks: a send() or close() from one of them returns at
  // once.
  closed_ = true;
  // The loop forgets the descriptor before it is closed, since its number can be reused at once.
  if (ioId_ != 0)
    loop_.removeFd(ioId_);
  ioId_ = 0;
  ::close(fd_);
  fd_ = -1;
  discardQueue();
}

size_t StreamTransport::congestionQueueBytes() const
{
  TimePoint now = Clock::now();
  // Calls at 0, 0.4 and 1.1 ms ask the kernel at the first and third; the second adds the
  // remembered count to the current queuedBytes_.
  if (now - kernelQueuedAt_ >= KERNEL_QUEUE_SAMPLE) {
    kernelQueuedAt_ = now;
    int inKernel = 0;
    if (closed_ || ::ioctl(fd_, kernelQueueRequest_, &inKernel) != 0 || inKernel < 0)
      inKernel = 0;
    kernelQueued_ = static_cast<size_t>(inKernel);
  }
  return queuedBytes_ + kernelQueued_;
}

void StreamTransport::discardQueue()
{
  // The queue is emptied and the counters zeroed before any callback, so a callback sees an empty
  // queue and cannot disturb the loop below.
  std::deque<Queued> gone;
  gone.swap(queue_);
  queuedSet_.clear();
  queuedBytes_ = 0;
  headOffset_ = 0;
  if (cb_.onReleased)
    for (auto& q : gone)
      if (q.receipt.owner != 0)
        cb_.onReleased(q.receipt);
}

void StreamTransport::fail(const std::string& reason)
{
  if (closed_)
    return;
  // Closing first reports the discarded receipts before onClosed. Nothing here touches a member
  // after onClosed.
  close();
  if (cb_.onClosed)
    cb_.onClosed(reason);
}

bool StreamTransport::send(SharedBuffer packet, SendReceipt receipt)
{
  if (closed_)
    return false;
  if (ioId_ == 0 || writeClosed_)
    return false;  // peer hung up
  // Checked before anything changes. With a bound of 1000 and 900 bytes queued, 100 more fit and
  // 101 are refused.
  if (queuedBytes_ + packet->size() > maxSendQueue_)
    return false;
  // Judged by the bytes ahead of this packet and kept in its entry, so that flush() lowers only
  // counts that were raised here.
  bool track = queuedBytes_ >= TRACK_FROM;
  if (track)
    ++queuedSet_[packet.get()];
  queuedBytes_ += packet->size();
  queue_.push_back(Queued{std::move(packet), receipt, track});
  // A longer queue already has a posted flush, a running one or EPOLLOUT to drain it.
  if (queue_.size() == 1 && !flushPosted_) {
    // written after the current event: what one read chunk produces goes out in few calls
    flushPosted_ = true;
    std::weak_ptr<bool> alive = alive_;
    loop_.post([this, alive] {
      auto a = alive.lock();
      if (!a || !*a)
        return;
      flushPosted_ = false;
      flush();
    });
  }
  return true;
}

void StreamTransport::flush()
{
  while (!queue_.empty() && !closed_) {
    iovec iov[MAX_IOV];
    int n = 0;
    // Only the first packet can be partly written, so the offset applies to it alone and is zero
    // for the rest.
    size_t off = headOffset_;
    for (auto it = queue_.begin(); it != queue_.end() && n < MAX_IOV; ++it) {
      iov[n].iov_base = const_cast<uint8_t*>(it->packet->data()) + off;
      iov[n].iov_len = it->packet->size() - off;
      off = 0;
      ++n;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR)
        continue;
      // The kernel buffer is full: updateInterest() below asks for EPOLLOUT, which brings us back.
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        break;
      if (errno == EPIPE || errno == ECONNRESET) {
        // the peer stopped reading, but what it wrote before may still wait in the kernel: keep
        // reading until end of stream, send nothing more
        writeClosed_ = true;
        discardQueue();
        break;
      }
      fail(std::string("send: ") + std::strerror(errno));
      return;
    }
    size_t left = static_cast<size_t>(w);
    // Settles w bytes against the queue. For packets of 100, 200 and 300 bytes, headOffset_ 40 and
    // w = 310, the first takes 60, the second 200, and the third stays with headOffset_ 50.
    queuedBytes_ -= left;
    while (left > 0 && !queue_.empty()) {
      size_t rest = queue_.front().packet->size() - headOffset_;
      if (left >= rest) {
        left -= rest;
        // Copied out because the callback runs after the pop, when the entry is gone and the queue
        // is consistent again.
        SendReceipt done = queue_.front().receipt;
        if (queue_.front().tracked) {
          auto seen = queuedSet_.find(queue_.front().packet.get());
          if (seen != queuedSet_.end() && --seen->second == 0)
            queuedSet_.erase(seen);
        }
        queue_.pop_front();
        headOffset_ = 0;
        if (done.owner != 0 && cb_.onReleased)
          cb_.onReleased(done);
      } else {
        headOffset_ += left;
        left = 0;
      }
    }
  }
  updateInterest();
}

void StreamTransport::setReadPaused(bool paused)
{
  if (readPaused_ == paused)
    return;
  readPaused_ = paused;
  updateInterest();
}

void StreamTransport::updateInterest()
{
  if (closed_)
    return;
  if (ioId_ == 0) {
    if (readPaused_)
      return;
    // resumed after a hang-up while paused: read what the kernel still holds
    events_ = EPOLLIN | EPOLLRDHUP;
    ioId_ = loop_.addFd(fd_, events_, [this](uint32_t ev) { onEvents(ev); });
    if (ioId_ == 0)
      fail("cannot watch socket");
    return;
  }
  uint32_t ev = 0;
  if (!readPaused_)
    ev |= EPOLLIN | EPOLLRDHUP;  // RDHUP is level-triggered: ask for it only when we will read
  if (!queue_.empty())
    ev |= EPOLLOUT;
  if (ev != events_) {
    events_ = ev;
    loop_.modifyFd(ioId_, ev);
  }
}

void StreamTransport::onEvents(uint32_t events)
{
  // This copy keeps the flag readable even if a callback in flush() destroys the transport.
  auto alive = alive_;
  if (events & EPOLLOUT)
    flush();
  if (!*alive || closed_)
    return;
  // Hang-up and error also go through read(), so bytes still in the kernel are delivered before
  // the end or the error is reported.
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !readPaused_) {
    handleRead();
    return;
  }
  if (events & EPOLLERR) {
    fail("connection error");
    return;
  }
  if (events & EPOLLHUP) {
    // peer gone while we are paused: its last packets still sit in the kernel buffer, so stop
    // watching (HUP cannot be masked) and read them once resumed
    discardQueue();
    // ioId_ 0 while closed_ is false marks this state: send() refuses, and updateInterest()
    // registers the socket again on resume.
    loop_.removeFd(ioId_);
    ioId_ = 0;
  }
}

void StreamTransport::handleRead()
{
  ssize_t r;
  do {
    r = ::read(fd_, readBuf_.data(), readBuf_.size());
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return;
    fail(std::string("read: ") + std::strerror(errno));
    return;
  }
  if (r == 0) {
    fail("peer closed");
    return;
  }
  if (cb_.onReceive)
    cb_.onReceive(readBuf_.data(), static_cast<size_t>(r));
}

} // namespace fwd
