/*
 * Shares one bound UDP socket among the transports of many remotes. Incoming datagrams are matched
 * to a transport by the text of the sender's URI; an unknown sender may get a new one through
 * onNewRemote_. Outgoing data stays in the transports, which line up in ready_ through wantWrite()
 * and are drained by flush(). faces_ and ready_ hold raw pointers, so a transport must call
 * detach() before it dies. open() has to succeed before any traffic flows.
 */
#include "forwarder/face/udp-channel.hpp"
#include "forwarder/face/tcp-channel.hpp"
#include "forwarder/face/udp-transport.hpp"
#include "forwarder/core/logger.hpp"

#include "ndn/block.hpp"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fwd {

namespace {
// The 16-bit UDP length ends at 65535, so an ordinary datagram is not cut short by this buffer.
constexpr size_t MAX_DATAGRAM = 65536;
// Bounds the time one wake-up can take from other descriptors; what is left waits in the kernel.
constexpr int READS_PER_WAKEUP = 64;
constexpr int SOCKET_BUFFER = 4 << 20;

void setBuffer(int fd, int opt, int force)
{
  int size = SOCKET_BUFFER;
  // as root the system's maximum does not apply
  if (::setsockopt(fd, SOL_SOCKET, force, &size, sizeof(size)) != 0)
    ::setsockopt(fd, SOL_SOCKET, opt, &size, sizeof(size));
}
} // namespace

UdpChannel::UdpChannel(EventLoop& loop, FaceUri local, bool accepting, OnNewRemote onNewRemote)
  : loop_(loop), local_(std::move(local)), accepting_(accepting), onNewRemote_(std::move(onNewRemote)),
    readBuf_(MAX_DATAGRAM), alive_(std::make_shared<bool>(true))
{
}

UdpChannel::~UdpChannel()
{
  *alive_ = false;
  if (ioId_ != 0)
    loop_.removeFd(ioId_);
  if (fd_ >= 0)
    ::close(fd_);
}

bool UdpChannel::open(std::string& error)
{
  fd_ = bindSocket(SOCK_DGRAM, local_, error);
  if (fd_ < 0)
    return false;
  // large datagrams are fragmented by IP rather than refused (NFD does the same)
  int dont = local_.isV6() ? IPV6_PMTUDISC_DONT : IP_PMTUDISC_DONT;
  if (local_.isV6())
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &dont, sizeof(dont));
  else
    ::setsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &dont, sizeof(dont));
  setBuffer(fd_, SO_RCVBUF, SO_RCVBUFFORCE);
  setBuffer(fd_, SO_SNDBUF, SO_SNDBUFFORCE);
  events_ = EPOLLIN;
  ioId_ = loop_.addFd(fd_, events_, [this](uint32_t ev) { onEvents(ev); });
  // fd_ stays set here, and the destructor closes it.
  if (ioId_ == 0) {
    error = "cannot watch the UDP socket";
    return false;
  }
  return true;
}

// Goes through FaceUri so that the text equals what attach() and has() use as key; a difference in
// form would make a known remote look new.
std::string UdpChannel::key(const sockaddr* sa, socklen_t len)
{
  FaceUri u = FaceUri::fromSockaddr(FaceProtocol::Udp, sa, len);
  return u.toString();
}

void UdpChannel::attach(UdpTransport* t) { faces_[t->remoteUri()] = t; }

void UdpChannel::detach(UdpTransport* t)
{
  // Another transport may have attached for the same remote since, so the entry goes only if it is
  // still ours. Leaving t in ready_ would give flush() a dangling pointer.
  auto it = faces_.find(t->remoteUri());
  if (it != faces_.end() && it->second == t)
    faces_.erase(it);
  ready_.erase(std::remove(ready_.begin(), ready_.end(), t), ready_.end());
}

bool UdpChannel::has(const FaceUri& remote) const { return faces_.count(remote.toString()) != 0; }

void UdpChannel::wantWrite(UdpTransport* t)
{
  // A transport stands in line once, however many packets it queues.
  if (std::find(ready_.begin(), ready_.end(), t) == ready_.end())
    ready_.push_back(t);
  // With EPOLLOUT watched, the next writable event runs flush() anyway.
  if (flushPosted_ || (events_ & EPOLLOUT))
    return;
  // written after the current event, so that what it produced goes out together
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

void UdpChannel::flush()
{
  while (!ready_.empty()) {
    UdpTransport* t = ready_.front();
    // A transport that filled the socket keeps its place at the front and goes on from there next
    // time.
    if (!t->flushTo(fd_))
      break;  // the socket is full: wait until it takes more
    // Callbacks inside flushTo() can detach t, which already removes it from the list; popping
    // blindly would then drop the next transport's turn.
    if (!ready_.empty() && ready_.front() == t)
      ready_.pop_front();
  }
  updateEvents();
}

void UdpChannel::updateEvents()
{
  // Reading is never switched off here, because a pause concerns one remote and the socket serves
  // them all.
  uint32_t ev = EPOLLIN | (ready_.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
  if (ev != events_ && ioId_ != 0) {
    events_ = ev;
    loop_.modifyFd(ioId_, ev);
  }
}

void UdpChannel::onEvents(uint32_t events)
{
  auto alive = alive_;
  if (events & EPOLLOUT)
    flush();
  if (*alive && (events & (EPOLLIN | EPOLLERR)))
    readSome();
}

void UdpChannel::readSome()
{
  for (int i = 0; i < READS_PER_WAKEUP; ++i) {
    sockaddr_storage from{};
    socklen_t len = sizeof(from);
    ssize_t n = ::recvfrom(fd_, readBuf_.data(), readBuf_.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                           &len);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        Logger::limited("%s: recvfrom: %s", local_.toString().c_str(), std::strerror(errno));
      return;
    }
    // Zero bytes is an empty datagram, not an end of stream, so it is passed on like the others.
    receive(readBuf_.data(), static_cast<size_t>(n), from, len);
  }
}

void UdpChannel::receive(const uint8_t* data, size_t size, const sockaddr_storage& from, socklen_t len)
{
  auto alive = alive_;
  std::string k = key(reinterpret_cast<const sockaddr*>(&from), len);
  auto it = faces_.find(k);
  // A known remote skips the checks below; its transport makes its own.
  if (it != faces_.end()) {
    it->second->receiveDatagram(data, size);
    return;
  }
  if (!accepting_)
    return;
  // a face is made only for a datagram that is one packet of a known type
  ndn::Block b;
  // The numbers are the NDN types Interest (5), Data (6) and LpPacket (100).
  if (!ndn::Block::fromBuffer(data, size, b) ||
      (b.type() != 5 && b.type() != 6 && b.type() != 100)) {
    Logger::limited("%s: dropped a datagram from unknown %s that is not one NDN packet", local_.toString().c_str(),
                    k.c_str());
    return;
  }
  // Counts every transport attached to this channel, however it was made: with 1023 one more is
  // possible, with 1024 none. Known remotes are still served.
  if (faces_.size() >= MAX_ON_DEMAND_FACES) {
    Logger::limited("%s: %zu UDP faces already; datagram from %s dropped", local_.toString().c_str(), faces_.size(),
                    k.c_str());
    return;
  }
  FaceUri remote = FaceUri::fromSockaddr(FaceProtocol::Udp, reinterpret_cast<const sockaddr*>(&from), len);
  // The datagram that caused the new transport is handed to it as well, or the first packet would
  // be lost. The callback may also destroy the channel, hence the check of alive.
  UdpTransport* t = onNewRemote_ ? onNewRemote_(*this, remote) : nullptr;
  if (t != nullptr && *alive)
    t->receiveDatagram(data, size);
}

} // namespace fwd
