#include "client/read_before.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace client {

size_t read_before(int fd, char* buf, size_t n, std::chrono::steady_clock::time_point deadline)
{
  size_t got = 0;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0)
      break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      break;
    ssize_t k = ::recv(fd, buf + got, n - got, 0);
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      break;
    got += static_cast<size_t>(k);
  }
  return got;
}

} // namespace client
