// client: a local SOCKS5 proxy whose every connection goes to the server over NDN. The server
// answers the application's SOCKS5 request; a greeting that offers no authentication is
// answered here at once (the server's answer to it is known), any other goes to the server.
#include "client/memory_return.hpp"
#include "client/options.hpp"
#include "client/prefix_nonce.hpp"
#include "client/ready_sockets.hpp"
#include "client/trace.hpp"
#include "client/tunnel.hpp"
#include "client/tunnel_cap.hpp"
#include "ndn/face.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

using namespace client;

namespace {

int open_listener(const Options& o)
{
  const sockaddr* sa = reinterpret_cast<const sockaddr*>(&o.listen_addr);
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error(std::string("client: socket: ") + std::strerror(errno));
    return -1;
  }
  // Allows a restarted client to bind its port while connections of the previous run are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, sa, o.listen_len) < 0 || ::listen(fd, 256) < 0) {
    error("client: cannot listen on " + o.listen_text + ": " + std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

// Each tunnel holds two descriptors (the application's and its face's): use all that we may.
void raise_descriptor_limit()
{
  rlimit rl{};
  // Raises the soft limit to the hard one, which needs no privilege. A failure is ignored: the
  // client then runs with the limit it has.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

} // namespace

int main(int argc, char** argv)
{
  // Sends to applications use MSG_NOSIGNAL; this covers any other write to a closed peer.
  std::signal(SIGPIPE, SIG_IGN);
  keep_big_blocks_mapped();
  bound_arenas();

  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(help_text(), stdout);
      return 0;
    }
  Options opts;
  ndn::Status st = parse_options(std::vector<std::string>(argv + 1, argv + argc), opts);
  if (!st) {
    std::fprintf(stderr, "client: %s\n%s\n", st.message().c_str(), usage_line());
    return 2;
  }
  set_quiet(opts.quiet);
  set_timestamps(opts.timestamps);
  raise_descriptor_limit();
  ClientTrust trust;
  st = load_client_trust(opts, trust);
  if (!st) {
    error("client: " + st.message());
    return 2;
  }

  // Fail at start rather than on the first application connection.
  {
    ndn::Face probe;
    st = probe.connect();
    probe.shutdown();
    if (!st) {
      error("client: cannot reach the NDN forwarder: " + st.message());
      return 1;
    }
  }

  int lfd = open_listener(opts);
  if (lfd < 0)
    return 1;
  sockaddr_storage bound{};
  socklen_t blen = sizeof(bound);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&bound), &blen);
  const std::string server_base = opts.server_prefix + "_base";
  if (opts.users.empty() && !is_loopback(reinterpret_cast<sockaddr*>(&bound)))
    error("client: listening on " + address_text(reinterpret_cast<sockaddr*>(&bound)) +
          " beyond loopback with no username/password (-u, -U): anyone who can reach it can use the tunnel");
  notice("listen on : " + address_text(reinterpret_cast<sockaddr*>(&bound)));
  notice("server : " + server_base);

  const std::string prefix_root = opts.client_prefix + "/" + std::to_string(::getpid()) + "/";
  uint64_t next_id = 0;
  static TunnelCap cap(static_cast<size_t>(opts.max_tunnels));
  // What every tunnel shares.
  TunnelParams shared;
  shared.server_base = server_base;
  shared.users = opts.users.empty() ? nullptr : &opts.users;
  shared.server_prefix = opts.server_prefix;
  shared.secure = opts.secure;
  shared.require_secure = opts.require_secure;
  shared.identity = trust.identity;
  shared.pin = trust.pin;
  // Never destroyed: tunnel threads may still take from it when main returns.
  static ReadySockets* ready = new ReadySockets(shared, prefix_root, static_cast<size_t>(opts.ready_sockets),
                                                   opts.rendezvous_ahead);
  shared.ready = ready;
  for (;;) {
    cap.acquire();
    sockaddr_storage peer{};
    socklen_t plen = sizeof(peer);
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == ECONNABORTED) {
        cap.release();
        continue;
      }
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        trace(std::string("accept: ") + std::strerror(e) + ", retrying");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cap.release();
        continue;
      }
      error(std::string("client: accept: ") + std::strerror(e));
      return 1;
    }
    TunnelParams p = shared;
    p.app_fd = fd;
    p.id = next_id++;
    p.peer = address_text(reinterpret_cast<sockaddr*>(&peer));
    std::string nonce;
    if (!prefix_nonce(nonce)) {
      trace("[" + std::to_string(p.id) + "] no random bytes for a client prefix: " + std::strerror(errno));
      ::close(fd);
      cap.release();
      continue;
    }
    // The number keeps the prefixes apart; the random part makes them unguessable.
    p.client_prefix = prefix_root + std::to_string(p.id) + "-" + nonce;
    try {
      std::thread([p] {
        run_tunnel(p);
        cap.release();
        return_freed_memory(cap.running());
      }).detach();
    } catch (const std::system_error& e) {
      trace("[" + std::to_string(p.id) + "] cannot start a thread: " + e.what());
      ::close(fd);
      cap.release();
    }
  }
}
