#include "client/local_greeting.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace client {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kSocksVersion = 5;
constexpr char kMethodNone = 0;

// Appends up to n bytes to out before the deadline; false when the peer ends, fails or is late
// (what came is kept).
bool read_more(int fd, std::string& out, size_t n, Clock::time_point deadline)
{
  char buf[256];
  while (n > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return false;
    ssize_t k = ::recv(fd, buf, n < sizeof buf ? n : sizeof buf, 0);
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      return false;
    out.append(buf, static_cast<size_t>(k));
    n -= static_cast<size_t>(k);
  }
  return true;
}

} // namespace

GreetingOutcome take_greeting(int fd, int timeout_ms, std::string& bytes)
{
  bytes.clear();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  if (!read_more(fd, bytes, 2, deadline) || bytes[0] != kSocksVersion || bytes[1] == 0)
    return GreetingOutcome::Forward;
  size_t nmethods = static_cast<uint8_t>(bytes[1]);
  if (!read_more(fd, bytes, nmethods, deadline) || bytes.find(kMethodNone, 2) == std::string::npos)
    return GreetingOutcome::Forward;
  static const char reply[2] = {kSocksVersion, kMethodNone};
  ssize_t n;
  do {
    n = ::send(fd, reply, sizeof reply, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // An application gone already sees nothing either way; the server still gets its greeting.
  return GreetingOutcome::Answered;
}

} // namespace client
