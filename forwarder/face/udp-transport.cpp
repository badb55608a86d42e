/*
 * Carries packets to and from one remote over a channel's shared socket. send() cuts a packet into
 * datagrams, queues them and signs up with the channel, which calls flushTo() when it is this
 * transport's turn. Incoming datagrams enter at receiveDatagram(), are checked and if need be
 * reassembled, and reach the face through deliver(), or wait in held_ while reading is paused. One
 * timer expires partial packets, another closes an idle on-demand transport; close() cancels both,
 * since their handlers capture this.
 */
#include "forwarder/face/udp-transport.hpp"
#include "forwarder/core/logger.hpp"

#include "ndn/tlv.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace fwd {

namespace {
// Largest UDP payload of one IP packet: 65535 - IP header (60 for IPv4 with options, 0 extra
// for IPv6 whose payload length excludes its header) - UDP header (8).
constexpr size_t TRANSPORT_MTU_V4 = 65535 - 60 - 8;
// These come to 65467 bytes for IPv4 and 65527 for IPv6.
constexpr size_t TRANSPORT_MTU_V6 = 65535 - 8;

ndn::lp::Reassembler::Limits reassemblyLimits()
{
  ndn::lp::Reassembler::Limits l;
  l.timeout = std::chrono::milliseconds(500);
  return l;
}

// Missing fields count as index 0 and count 1, a whole packet. Index 0 with count 3 is a fragment,
// and so is any packet with an unreadable field.
bool isFragment(const ndn::Block& lp)
{
  const ndn::Block* index = lp.find(ndn::lp::tlv::FragIndex);
  const ndn::Block* count = lp.find(ndn::lp::tlv::FragCount);
  uint64_t i = 0, c = 1;
  if (index && !ndn::encoding::readNonNegativeInteger(*index, i))
    return true;  // the reassembler says why it is dropped
  if (count && !ndn::encoding::readNonNegativeInteger(*count, c))
    return true;
  return !(i == 0 && c == 1);
}
} // namespace

UdpTransport::UdpTransport(EventLoop& loop, std::shared_ptr<UdpChannel> channel, FaceUri remote,
                           FacePersistency persistency, Options options)
  : NetTransport(std::move(remote)), loop_(loop), channel_(channel), opt_(options),
    fragmenter_(ndn::lp::Fragmenter::Options{}), reassembler_(reassemblyLimits()),
    alive_(std::make_shared<bool>(true))
{
  persistency_ = persistency;
  fragmenter_.setMtu(mtu());
  // The channel can hand us datagrams from here on. It must not be null, and only a weak reference
  // to it is kept.
  channel->attach(this);
  if (persistency_ == FacePersistency::OnDemand)
    startIdleTimer();
}

UdpTransport::~UdpTransport()
{
  *alive_ = false;
  close();
}

std::string UdpTransport::describe() const
{
  return remote_.toString() + " local " + localUri() + " " + persistencyName(persistency_);
}

std::string UdpTransport::localUri() const
{
  auto ch = channel_.lock();
  return ch ? ch->localUri().toString() : "";
}

size_t UdpTransport::mtu() const
{
  size_t transport = remote_.isV6() ? TRANSPORT_MTU_V6 : TRANSPORT_MTU_V4;
  // The override wins over the configured value, but neither passes the protocol's limit: an
  // override of 70000 gives 65467 on IPv4.
  return std::min(mtuOverride_.value_or(opt_.mtu), transport);
}

bool UdpTransport::setMtu(size_t mtu)
{
  if (mtu < MIN_MTU)
    return false;
  mtuOverride_ = mtu;
  // Affects packets sent from now on; datagrams already queued keep their size.
  fragmenter_.setMtu(this->mtu());
  return true;
}

bool UdpTransport::setPersistency(FacePersistency p)
{
  FacePersistency before = persistency_;
  persistency_ = p;
  // Setting OnDemand again does not restart the running period.
  if (p == FacePersistency::OnDemand && before != p)
    startIdleTimer();
  if (p != FacePersistency::OnDemand && idleTimer_ != 0) {
    loop_.cancel(idleTimer_);
    idleTimer_ = 0;
  }
  return true;
}

void UdpTransport::close()
{
  if (closed_)
    return;
  // Set first, so that a release callback cannot queue new packets or enter close() again.
  closed_ = true;
  if (auto ch = channel_.lock())
    ch->detach(this);
  if (reassemblyTimer_ != 0)
    loop_.cancel(reassemblyTimer_);
  if (idleTimer_ != 0)
    loop_.cancel(idleTimer_);
  reassemblyTimer_ = idleTimer_ = 0;
  held_.clear();
  heldBytes_ = 0;
  discardQueue();
}

void UdpTransport::discardQueue()
{
  std::deque<Datagram> gone;
  gone.swap(queue_);
  queuedBytes_ = 0;
  if (cb_.onReleased)
    for (auto& d : gone)
      if (d.receipt.owner != 0)
        cb_.onReleased(d.receipt);
}

bool UdpTransport::send(SharedBuffer packet, SendReceipt receipt)
{
  auto ch = channel_.lock();
  if (closed_ || !ch)
    return false;
  std::vector<ndn::Buffer> datagrams;
  // Cut before the bound is checked, because the queue is measured in datagram bytes, headers
  // included.
  ndn::Status st = fragmenter_.fragment(packet->data(), packet->size(), datagrams);
  if (!st) {
    Logger::limited("%s: packet of %zu bytes not sent: %s", remote_.toString().c_str(), packet->size(),
                    st.message().c_str());
    return false;
  }
  size_t total = 0;
  for (auto& d : datagrams)
    total += d.size();
  // All fragments or none: a part of a packet is useless to the peer. With a bound of 10000 and
  // 9000 queued, fragments of 800 and 300 bytes are both refused.
  if (queuedBytes_ + total > opt_.maxSendQueue)
    return false;
  for (size_t i = 0; i < datagrams.size(); ++i) {
    // The receipt rides on the last datagram. The queue is first in, first out, so it is reported
    // once, after the whole packet has left.
    queuedBytes_ += datagrams[i].size();
    queue_.push_back(Datagram{std::move(datagrams[i]), i + 1 == datagrams.size() ? receipt : SendReceipt{}});
  }
  ch->wantWrite(this);
  return true;
}

// False means the socket is full and the transport wants to keep its turn; true means it has
// nothing more to write, also when it was closed or destroyed meanwhile.
bool UdpTransport::flushTo(int fd)
{
  auto alive = alive_;
  while (!queue_.empty() && !closed_) {
    Datagram& d = queue_.front();
    ssize_t w = ::sendto(fd, d.bytes.data(), d.bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, remote_.sockaddrPtr(),
                         remote_.sockaddrLen());
    if (w < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
        return false;
      // datagrams are not retried: the consumer's retransmission covers the loss
      Logger::limited("%s: sendto: %s", remote_.toString().c_str(), std::strerror(errno));
    }
    // Reached after a success and after a failed send alike: both take the datagram off the queue
    // and report its receipt. It is copied because d dies with the pop.
    SendReceipt done = d.receipt;
    queuedBytes_ -= d.bytes.size();
    queue_.pop_front();
    if (done.owner != 0 && cb_.onReleased) {
      cb_.onReleased(done);
      // The callback may have destroyed this transport, so no member may be touched before this
      // check.
      if (!*alive)
        return true;
    }
  }
  return true;
}

void UdpTransport::setReadPaused(bool paused)
{
  if (readPaused_ == paused)
    return;
  readPaused_ = paused;
  auto alive = alive_;
  // The flag is read again each round, since a callback may pause anew; the remaining packets then
  // stay held in order.
  while (!readPaused_ && !held_.empty() && !closed_) {
    // Moved out first, so that a close() from the callback, which clears held_, cannot free the
    // bytes being read.
    ndn::Buffer b = std::move(held_.front());
    held_.pop_front();
    heldBytes_ -= b.size();
    if (cb_.onReceive)
      cb_.onReceive(b.data(), b.size());
    if (!*alive)
      return;
  }
}

void UdpTransport::receiveDatagram(const uint8_t* data, size_t size)
{
  if (closed_)
    return;
  ndn::Block outer;
  ndn::Status st = ndn::Block::fromBuffer(data, size, outer);
  if (!st || (outer.type() != ndn::tlv::Interest && outer.type() != ndn::tlv::Data &&
              outer.type() != ndn::lp::tlv::LpPacket)) {
    Logger::limited("%s: dropped a datagram of %zu bytes that is not exactly one packet", remote_.toString().c_str(),
                    size);
    return;
  }
  // Set after the check above, so that malformed datagrams do not keep an on-demand transport
  // alive.
  active_ = true;
  // parse() must come before isFragment(), which looks up child fields. An LpPacket that does not
  // parse is delivered as it is.
  if (outer.type() == ndn::lp::tlv::LpPacket && outer.parse() && isFragment(outer)) {
    ndn::Buffer whole;
    std::string why;
    auto r = reassembler_.receive(outer, loop_.now(), whole, why);
    if (r == ndn::lp::Reassembler::Result::Dropped) {
      Logger::limited("%s: fragment dropped: %s", remote_.toString().c_str(), why.c_str());
    } else if (r == ndn::lp::Reassembler::Result::Complete) {
      // Returns without touching the timer, since the callback may have destroyed this transport.
      deliver(whole.data(), whole.size());
      return;
    }
    scheduleReassemblyTimer();
    return;
  }
  if (size > ndn::MAX_NDN_PACKET_SIZE) {
    Logger::limited("%s: dropped a packet of %zu bytes (more than %zu)", remote_.toString().c_str(), size,
                    ndn::MAX_NDN_PACKET_SIZE);
    return;
  }
  deliver(data, size);
}

void UdpTransport::deliver(const uint8_t* data, size_t size)
{
  if (readPaused_) {
    // The shared socket is read on during a pause, so packets are held here up to a bound and
    // dropped beyond it.
    if (heldBytes_ + size > opt_.maxHeld) {
      Logger::limited("%s: paused and %zu bytes held: packet dropped", remote_.toString().c_str(), heldBytes_);
      return;
    }
    // A copy is needed: the bytes belong to the caller's buffer, which does not outlive this call
    // unchanged.
    held_.emplace_back(data, data + size);
    heldBytes_ += size;
    return;
  }
  if (cb_.onReceive)
    cb_.onReceive(data, size);
}

void UdpTransport::scheduleReassemblyTimer()
{
  // One timer serves all partial packets; it is set for the earliest expiry and set again while
  // any remain.
  if (reassemblyTimer_ != 0 || reassembler_.partialCount() == 0)
    return;
  auto when = reassembler_.nextExpiry();
  reassemblyTimer_ = loop_.schedule(when - loop_.now(), [this] {
    // Cleared first, or the call at the end would take the timer for still running and do nothing.
    reassemblyTimer_ = 0;
    size_t n = reassembler_.expire(loop_.now());
    if (n > 0)
      FWD_TRACE("%s: %zu partial packet(s) timed out", remote_.toString().c_str(), n);
    scheduleReassemblyTimer();
  });
}

void UdpTransport::startIdleTimer()
{
  if (idleTimer_ != 0)
    loop_.cancel(idleTimer_);
  active_ = false;
  idleCheckAt_ = loop_.now() + opt_.idleTimeout;
  idleTimer_ = loop_.schedule(opt_.idleTimeout, [this] { onIdleCheck(); });
}

void UdpTransport::onIdleCheck()
{
  idleTimer_ = 0;
  if (closed_)
    return;
  // Activity is only a flag, so receiving a packet costs no timer change. With a timeout of 600 s
  // and the last packet at 10 s, the check at 600 s starts another period and the one at 1200 s
  // closes.
  if (active_) {
    active_ = false;
    idleCheckAt_ = loop_.now() + opt_.idleTimeout;
    idleTimer_ = loop_.schedule(opt_.idleTimeout, [this] { onIdleCheck(); });
    return;
  }
  close();
  if (cb_.onClosed)
    cb_.onClosed("idle");
}

std::optional<Clock::duration> UdpTransport::expiresIn() const
{
  if (persistency_ != FacePersistency::OnDemand || idleTimer_ == 0)
    return std::nullopt;
  Clock::duration left = idleCheckAt_ - loop_.now();
  // The next check will grant one more period: at 10 s with a timeout of 600 s, 590 + 600 = 1190 s
  // are left.
  if (active_)
    left += opt_.idleTimeout;
  // A check that runs late would otherwise give a negative time.
  return std::max(left, Clock::duration::zero());
}

} // namespace fwd
