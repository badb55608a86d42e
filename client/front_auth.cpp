#include "client/front_auth.hpp"
#include "client/read_before.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>

namespace client {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kSocksVersion = 5;
constexpr uint8_t kMethodUserPassword = 2;
constexpr uint8_t kNoAcceptableMethod = 0xFF;
// The username/password step has a version number of its own, separate from the 5 of SOCKS.
constexpr uint8_t kAuthVersion = 1;

// Reads exactly n bytes before the deadline; false when the peer ends, fails or is late.
bool read_exact(int fd, uint8_t* buf, size_t n, Clock::time_point deadline)
{
  return read_before(fd, reinterpret_cast<char*>(buf), n, deadline) == n;
}

bool send_bytes(int fd, uint8_t a, uint8_t b)
{
  const uint8_t msg[2] = {a, b};
  // MSG_NOSIGNAL turns a closed peer into a failed send, where SIGPIPE could otherwise end the
  // process.
  return ::send(fd, msg, 2, MSG_NOSIGNAL) == 2;
}

// Compares every byte whatever the first difference, so the time taken tells nothing about
// how much of a password was right (only whether its length was).
bool same_secret(const std::string& a, const std::string& b)
{
  if (a.size() != b.size())
    return false;
  unsigned diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned>(static_cast<uint8_t>(a[i]) ^ static_cast<uint8_t>(b[i]));
  return diff == 0;
}

// A length-prefixed field of the subnegotiation (1 to 255 bytes).
bool read_field(int fd, std::string& out, Clock::time_point deadline)
{
  uint8_t len = 0;
  // An empty field is refused, which matches add: no stored name or password is empty.
  if (!read_exact(fd, &len, 1, deadline) || len == 0)
    return false;
  out.resize(len);
  return read_exact(fd, reinterpret_cast<uint8_t*>(&out[0]), len, deadline);
}

} // namespace

ndn::Status FrontUsers::add(const std::string& up)
{
  // The first colon separates the two, so a password may contain colons but a user name may not:
  // "ann:a:b" is user "ann" with password "a:b".
  size_t colon = up.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == up.size())
    return ndn::Status::malformed("-u needs USER:PASSWORD");
  std::string user = up.substr(0, colon), pass = up.substr(colon + 1);
  // The protocol sends each length in one byte, so a longer value could never be matched.
  if (user.size() > 255 || pass.size() > 255)
    return ndn::Status::malformed("a user name or password has at most 255 bytes");
  users_.push_back({user, pass});
  return ndn::Status::OK();
}

ndn::Status FrontUsers::add_file(const std::string& path)
{
  std::ifstream in(path);
  if (!in)
    return ndn::Status::malformed("cannot read the users file " + path);
  std::string line;
  // n also counts blank and comment lines, so the number in an error is the real line in the file.
  // Loading stops at the first bad line, and users added before it remain.
  for (int n = 1; std::getline(in, line); ++n) {
    // getline strips only the newline; without this, a file with CRLF endings would put '\r' at
    // the end of every password.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.empty() || line[0] == '#')
      continue;
    ndn::Status st = add(line);
    if (!st)
      return ndn::Status::malformed(path + ":" + std::to_string(n) + ": " + st.message());
  }
  return ndn::Status::OK();
}

bool FrontUsers::check(const std::string& user, const std::string& password) const
{
  // A name listed twice is accepted with either password, and an empty list refuses everyone.
  bool ok = false;
  for (const auto& u : users_)
    ok |= u.first == user && same_secret(u.second, password);
  return ok;
}

FrontAuthResult authenticate_application(int fd, const FrontUsers& users, int timeout_ms, std::string& user)
{
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  uint8_t head[2];
  if (!read_exact(fd, head, 2, deadline))
    return FrontAuthResult::Failed;
  if (head[0] != kSocksVersion)
    return FrontAuthResult::BadVersion;
  // The count arrives in one byte, so 255 entries are enough for any greeting.
  uint8_t methods[255];
  // The whole list is read even if the wanted method comes first, since leftover bytes would be
  // taken for the next step. A count of 0 reads nothing and ends as NoMethod.
  if (!read_exact(fd, methods, head[1], deadline))
    return FrontAuthResult::Failed;
  bool offered = false;
  for (int i = 0; i < head[1]; ++i)
    offered |= methods[i] == kMethodUserPassword;
  if (!offered) {
    send_bytes(fd, kSocksVersion, kNoAcceptableMethod);
    return FrontAuthResult::NoMethod;
  }
  if (!send_bytes(fd, kSocksVersion, kMethodUserPassword))
    return FrontAuthResult::Failed;
  uint8_t ver = 0;
  if (!read_exact(fd, &ver, 1, deadline))
    return FrontAuthResult::Failed;
  if (ver != kAuthVersion)
    return FrontAuthResult::BadVersion;
  std::string password;
  // user is the caller's string and is filled before the password is checked, so it holds the
  // claimed name after a refusal too; it proves nothing unless the result is Ok.
  if (!read_field(fd, user, deadline) || !read_field(fd, password, deadline))
    return FrontAuthResult::Failed;
  bool ok = users.check(user, password);
  // Status 0 means success. If this reply cannot be sent, the result is Failed even when the
  // password was right.
  if (!send_bytes(fd, kAuthVersion, ok ? 0 : 1))
    return FrontAuthResult::Failed;
  return ok ? FrontAuthResult::Ok : FrontAuthResult::Refused;
}

const char* front_auth_text(FrontAuthResult r)
{
  switch (r) {
  case FrontAuthResult::Ok: return "authenticated";
  case FrontAuthResult::NoMethod: return "offered no username/password method";
  case FrontAuthResult::BadVersion: return "does not speak SOCKS5 username/password";
  case FrontAuthResult::Refused: return "wrong user name or password";
  case FrontAuthResult::Failed: return "ended or stalled during authentication";
  }
  // Reached only by a value outside the enumerators above.
  return "?";
}

} // namespace client
