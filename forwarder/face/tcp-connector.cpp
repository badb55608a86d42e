#include "forwarder/face/tcp-connector.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fwd {

void configureTcpSocket(int fd)
{
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  // a peer silent for 30 s is probed every 10 s and given up after 3 probes
  int idle = 30, interval = 10, count = 3;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
  // data unacknowledged for 60 s ends the connection even while we keep sending
  unsigned userTimeout = 60000;
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof(userTimeout));
}

TcpConnector::TcpConnector(EventLoop& loop, const FaceUri& remote, Clock::duration timeout, Done done)
  : loop_(loop), done_(std::move(done))
{
  fd_ = ::socket(remote.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    std::string why = std::string("socket: ") + std::strerror(errno);
    // reported from the loop, never from inside the constructor
    timer_ = loop_.schedule(Clock::duration::zero(), [this, why] { finish(-1, why); });
    return;
  }
  configureTcpSocket(fd_);
  int r = ::connect(fd_, remote.sockaddrPtr(), remote.sockaddrLen());
  if (r != 0 && errno != EINPROGRESS) {
    std::string why = std::string("Connection failed: ") + std::strerror(errno);
    timer_ = loop_.schedule(Clock::duration::zero(), [this, why] { finish(-1, why); });
    return;
  }
  ioId_ = loop_.addFd(fd_, EPOLLOUT, [this](uint32_t) { onWritable(); });
  timer_ = loop_.schedule(timeout, [this] {
    timer_ = 0;
    finish(-1, "Connection timed out");
  });
}

TcpConnector::~TcpConnector()
{
  done_ = nullptr;
  cleanup();
  if (fd_ >= 0)
    ::close(fd_);
}

void TcpConnector::cleanup()
{
  if (ioId_ != 0)
    loop_.removeFd(ioId_);
  ioId_ = 0;
  if (timer_ != 0)
    loop_.cancel(timer_);
  timer_ = 0;
}

void TcpConnector::onWritable()
{
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
    err = errno;
  if (err != 0) {
    finish(-1, std::string("Connection failed: ") + std::strerror(err));
    return;
  }
  int fd = fd_;
  fd_ = -1;
  finish(fd, "");
}

void TcpConnector::finish(int fd, const std::string& error)
{
  cleanup();
  if (fd < 0 && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  Done done = std::move(done_);
  done_ = nullptr;
  // the callee may destroy this connector: nothing of it is touched after this call
  if (done)
    done(fd, error);
  else if (fd >= 0)
    ::close(fd);
}

} // namespace fwd
