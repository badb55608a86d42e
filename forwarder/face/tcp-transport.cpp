/*
 * Runs a TCP face over a succession of connections, holding at most one stream at a time. attach()
 * wraps a connected socket in a stream and forwards its callbacks; when that stream closes, a
 * permanent face goes through connectNow() and onConnected() back to attach(), while other faces
 * report closure to their owner. A null stream_ means the link is down, and closed_ ends the cycle
 * for good. Objects that may be inside their own callback are released through a posted task.
 */
#include "forwarder/face/tcp-transport.hpp"
#include "forwarder/core/logger.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace fwd {

namespace {
constexpr Clock::duration FIRST_WAIT = std::chrono::seconds(1);
constexpr Clock::duration MAX_WAIT = std::chrono::minutes(5);

FaceUri localEndpoint(int fd)
{
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return FaceUri::fromSockaddr(FaceProtocol::Tcp, reinterpret_cast<sockaddr*>(&ss), len);
}
} // namespace

const char* persistencyName(FacePersistency p)
{
  switch (p) {
  case FacePersistency::Persistent:
    return "persistent";
  case FacePersistency::OnDemand:
    return "on-demand";
  case FacePersistency::Permanent:
    return "permanent";
  }
  return "?";
}

// The descriptor must already be connected, since attach() reads its local address and starts a
// stream on it at once.
TcpTransport::TcpTransport(EventLoop& loop, int fd, FaceUri remote, FacePersistency persistency, Options options)
  : NetTransport(std::move(remote)), loop_(loop), opt_(options), wait_(FIRST_WAIT),
    alive_(std::make_shared<bool>(true))
{
  persistency_ = persistency;
  attach(fd);
}

TcpTransport::TcpTransport(EventLoop& loop, FaceUri remote, Options options)
  : NetTransport(std::move(remote)), loop_(loop), opt_(options), wait_(FIRST_WAIT),
    alive_(std::make_shared<bool>(true))
{
  persistency_ = FacePersistency::Permanent;
  // The connector reports from the event loop, so the owner can still set callbacks after
  // construction.
  connectNow();
}

TcpTransport::~TcpTransport()
{
  *alive_ = false;
  close();
}

void TcpTransport::attach(int fd)
{
  configureTcpSocket(fd);
  FaceUri local = localEndpoint(fd);
  localUri_ = local.toString();
  // as NFD's default whitelist: local only when both ends are loopback addresses
  local_ = local.isLoopback() && remote_.isLoopback();
  // localUri_ has to be set by now, because describe() puts it into the stream's description.
  stream_ = std::make_unique<StreamTransport>(loop_, fd, describe(), local_, opt_.maxSendQueue);
  Callbacks inner;
  // cb_ is looked up on each call, since attach() can run in the constructor before
  // setCallbacks().
  inner.onReceive = [this](const uint8_t* b, size_t n) {
    if (cb_.onReceive)
      cb_.onReceive(b, n);
  };
  inner.onClosed = [this](const std::string& why) { onStreamClosed(why); };
  inner.onReleased = [this](const SendReceipt& r) {
    if (cb_.onReleased)
      cb_.onReleased(r);
  };
  stream_->setCallbacks(std::move(inner));
  // A pause requested while down, or on the previous connection, carries over to the new stream.
  if (readPaused_)
    stream_->setReadPaused(true);
}

std::string TcpTransport::describe() const
{
  std::string s = remote_.toString();
  if (!localUri_.empty())
    s += " local " + localUri_;
  return s + " " + persistencyName(persistency_);
}

bool TcpTransport::send(SharedBuffer packet, SendReceipt receipt)
{
  if (!stream_)
    return false;  // down: dropped until it reconnects
  return stream_->send(std::move(packet), receipt);
}

void TcpTransport::setReadPaused(bool paused)
{
  readPaused_ = paused;
  if (stream_)
    stream_->setReadPaused(paused);
}

void TcpTransport::close()
{
  if (closed_)
    return;
  closed_ = true;
  // Dropping the connector cancels a connect in progress without calling back.
  connector_.reset();
  if (retryTimer_ != 0)
    loop_.cancel(retryTimer_);
  retryTimer_ = 0;
  if (stream_)
    stream_->close();
}

bool TcpTransport::setPersistency(FacePersistency p)
{
  persistency_ = p;
  // a face that stops being permanent while down has nothing left to be
  if (p != FacePersistency::Permanent && !stream_ && !closed_) {
    // The posted task may run after this object is destroyed, so it checks the flag before
    // touching any member, then checks the state again because it may have changed meanwhile.
    std::weak_ptr<bool> alive = alive_;
    loop_.post([this, alive] {
      auto a = alive.lock();
      if (a && *a && !stream_ && !closed_ && cb_.onClosed) {
        close();
        cb_.onClosed("down and no longer permanent");
      }
    });
  }
  return true;
}

// Once stream_ is moved out, isUp() is false and send() refuses packets, while localUri_ keeps the
// old address until the next attach().
void TcpTransport::onStreamClosed(const std::string& reason)
{
  if (persistency_ != FacePersistency::Permanent) {
    closed_ = true;
    if (cb_.onClosed)
      cb_.onClosed(reason);
    return;
  }
  Logger::info("%s: connection lost (%s); reconnecting", remote_.toString().c_str(), reason.c_str());
  // the old stream is inside its own callback: it goes after the current event
  std::shared_ptr<StreamTransport> old(std::move(stream_));
  loop_.post([old] {});
  if (cb_.onRestarted)
    cb_.onRestarted();
  connectNow();
}

void TcpTransport::connectNow()
{
  retryTimer_ = 0;
  attemptStart_ = loop_.now();
  // wait_ is also the connect deadline: the first attempt gets 1 s, the next 2 s.
  connector_ = std::make_unique<TcpConnector>(loop_, remote_, wait_,
                                              [this](int fd, const std::string& err) { onConnected(fd, err); });
}

void TcpTransport::onConnected(int fd, const std::string& error)
{
  // the connector is in its own callback: it goes after the current event
  std::shared_ptr<TcpConnector> done(std::move(connector_));
  loop_.post([done] {});
  if (closed_) {
    if (fd >= 0)
      ::close(fd);
    return;
  }
  if (fd >= 0) {
    wait_ = FIRST_WAIT;
    attach(fd);
    Logger::info("%s: connected (local %s)", remote_.toString().c_str(), localUri_.c_str());
    return;
  }
  // Waits are counted from the start of the attempt: a refusal after 50 ms with a 1 s wait leaves
  // 950 ms, while a timeout that used up the whole second retries at once.
  Clock::duration next = attemptStart_ + wait_ - loop_.now();
  if (next < Clock::duration::zero())
    next = Clock::duration::zero();
  // Doubling gives 1, 2, 4 and so on up to 256 s, then 300 s instead of 512.
  wait_ = std::min(wait_ * 2, MAX_WAIT);
  Logger::limited("%s: %s; next attempt in %lld ms", remote_.toString().c_str(), error.c_str(),
                  static_cast<long long>(std::chrono::duration_cast<milliseconds>(next).count()));
  retryTimer_ = loop_.schedule(next, [this] { connectNow(); });
}

} // namespace fwd
