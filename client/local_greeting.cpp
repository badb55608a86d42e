#include "client/local_greeting.hpp"
#include "client/read_before.hpp"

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
  size_t old = out.size();
  out.resize(old + n);
  size_t got = read_before(fd, &out[old], n, deadline);
  out.resize(old + got);
  return got == n;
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

std::string server_refusal(const std::string& bytes)
{
  if (bytes.size() < 2 || bytes[0] != kSocksVersion)
    return "";
  size_t nmethods = static_cast<uint8_t>(bytes[1]);
  if (nmethods != 0 && bytes.size() < 2 + nmethods)
    return "";
  return std::string{kSocksVersion, static_cast<char>(0xFF)};
}

} // namespace client
