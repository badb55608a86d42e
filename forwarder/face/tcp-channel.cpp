/*
 * Creates a listening TCP socket and turns each accepted connection into a descriptor plus the
 * peer's FaceUri for the owner's callback. open() binds, listens and starts the watcher in that
 * order, and returns false with a reason at the first step that fails. After a failed open() the
 * descriptor stays in fd_ until the destructor closes it.
 */
#include "forwarder/face/tcp-channel.hpp"
#include "forwarder/core/logger.hpp"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fwd {

int bindSocket(int type, FaceUri& local, std::string& error)
{
  int fd = ::socket(local.family(), type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // V6-only leaves the same port free for a separate IPv4 socket.
  if (local.isV6())
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  if (::bind(fd, local.sockaddrPtr(), local.sockaddrLen()) != 0) {
    // The message is built before close(), which may overwrite errno.
    error = "bind " + local.toString() + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  // With port 0 requested, local now carries the port the kernel picked; if the query fails, it
  // keeps the requested address.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    local = FaceUri::fromSockaddr(local.protocol(), reinterpret_cast<sockaddr*>(&ss), len);
  return fd;
}

TcpChannel::TcpChannel(EventLoop& loop, FaceUri local, OnAccepted onAccepted)
  : loop_(loop), local_(std::move(local)), onAccepted_(std::move(onAccepted))
{
}

TcpChannel::~TcpChannel()
{
  // The listener must stop watching before the descriptor is closed.
  listener_.reset();
  if (fd_ >= 0)
    ::close(fd_);
}

bool TcpChannel::open(std::string& error)
{
  fd_ = bindSocket(SOCK_STREAM, local_, error);
  if (fd_ < 0)
    return false;
  if (::listen(fd_, 128) != 0) {
    error = "listen " + local_.toString() + ": " + std::strerror(errno);
    return false;
  }
  listener_ = std::make_unique<StreamListener>(
    loop_, fd_, local_.toString(), [this](int fd, const sockaddr_storage& peer, socklen_t len) {
      onAccepted_(fd, FaceUri::fromSockaddr(FaceProtocol::Tcp, reinterpret_cast<const sockaddr*>(&peer), len));
    });
  if (!listener_->start()) {
    error = "cannot watch the listening socket";
    return false;
  }
  return true;
}

} // namespace fwd
