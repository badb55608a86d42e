#include "server/connect_attempt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

// Waits until the connect on fd has finished; its errno, or ETIMEDOUT.
int wait_connected(int fd, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Worked out anew each round, so signals cannot stretch the timeout. The cast drops fractions:
    // 0.6 ms left counts as 0 and ends the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    // poll wakes for a failed connect as well as a finished one; SO_ERROR tells them apart.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
    return err;
  }
}

} // namespace

ConnectAttempt connect_with_timeout(const sockaddr* addr, socklen_t len, int timeout_ms) {
  ConnectAttempt a;
  int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    a.err = errno;
    a.no_socket = true;
    return a;
  }
  int err = 0;
  if (connect(fd, addr, len) < 0) {
    err = errno == EINPROGRESS ? wait_connected(fd, timeout_ms) : errno;
  }
  if (err == 0) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) err = errno;
  }
  if (err != 0) {
    close(fd);
    a.err = err;
    return a;
  }
  a.fd = fd;
  return a;
}
