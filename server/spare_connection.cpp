#include "server/spare_connection.hpp"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace spare_connection {
namespace {

// One byte ahead of the prefix, so that an empty client prefix is a message and not the end
// (the second tag: a rendezvous made ahead of its application); a zero byte between the prefix
// (which has none) and the hello.
constexpr char kClientTag = 'C';
constexpr char kAheadTag = 'A';
// A rendezvous message has at most 1000 bytes: prefix and hello (twice as long in hex) fit.
constexpr size_t kMaxMessage = 1 + 1000 + 1 + 2000;
// How often a waiting spare looks whether it is still of use.
constexpr int kLookEveryMs = 200;

}  // namespace

bool hand_over(int channel, const std::string& client_prefix, const std::string& hello_hex, bool ahead) {
  std::string msg(1, ahead ? kAheadTag : kClientTag);
  msg += client_prefix;
  msg += '\0';
  msg += hello_hex;
  ssize_t n;
  do {
    n = send(channel, msg.data(), msg.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  close(channel);
  return n == static_cast<ssize_t>(msg.size());
}

bool wait_for_client(int channel, std::string& client_prefix, std::string& hello_hex, bool& ahead,
                     const std::function<bool()>& usable) {
  for (;;) {
    pollfd p{channel, POLLIN, 0};
    int r = poll(&p, 1, kLookEveryMs);
    if (r > 0) break;
    if ((r < 0 && errno != EINTR) || !usable()) {
      close(channel);
      return false;
    }
  }
  // One byte more than the longest message: a longer one shows as truncated and is refused.
  std::vector<char> buf(kMaxMessage + 1);
  ssize_t n;
  do {
    n = recv(channel, buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  close(channel);
  if (n < 1 || static_cast<size_t>(n) > kMaxMessage || (buf[0] != kClientTag && buf[0] != kAheadTag)) return false;
  ahead = buf[0] == kAheadTag;
  std::string body(buf.data() + 1, static_cast<size_t>(n) - 1);
  size_t zero = body.find('\0');
  if (zero == std::string::npos) return false;
  client_prefix = body.substr(0, zero);
  hello_hex = body.substr(zero + 1);
  return true;
}

void name_as_spare() { prctl(PR_SET_NAME, kSpareName, 0, 0, 0); }

}  // namespace spare_connection
