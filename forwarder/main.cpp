// ndn-forwarder: the local NDN forwarder that applications reach over a Unix stream socket.
#include "forwarder/core/io-threads.hpp"
#include "forwarder/core/logger.hpp"
#include "forwarder/face/stream-listener.hpp"
#include "forwarder/face/threaded-stream-transport.hpp"
#include "forwarder/face/transport.hpp"
#include "forwarder/face/face-system.hpp"
#include "forwarder/face/startup-config.hpp"
#include "forwarder/fw/forwarder.hpp"

#include <fcntl.h>
#include <sched.h>
#include <malloc.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

using namespace fwd;

namespace {

const char* DEFAULT_SOCKET = "/run/nfd/nfd.sock";
constexpr size_t MAX_THREADS = 64;

// Half the cores, 2 to 4: the forwarding thread plus up to three face I/O threads, which is
// what one forwarding thread keeps busy, while the applications keep the other cores.
size_t defaultThreads()
{
  // The cores this process may run on (a container or taskset gives it fewer than the machine's).
  cpu_set_t set;
  size_t cores = sched_getaffinity(0, sizeof set, &set) == 0 ? size_t(CPU_COUNT(&set))
                                                              : std::thread::hardware_concurrency();
  if (cores < 2)
    return 1;
  return std::max<size_t>(2, std::min<size_t>(4, cores / 2));
}

// Forwarding shards: one (the pipelines on the forwarding thread) until the tunnel is known to
// be indifferent to what shards change: packets of different names from one face may leave in
// another order, and the SOCKS end-to-end suite on shards leaves server connection processes
// behind at its end in most runs. --shards turns them on.
size_t defaultShards(size_t)
{
  return 1;
}

void usage(FILE* out)
{
  std::fprintf(out,
               "usage: ndn-forwarder [options]\n"
               "  --socket PATH          Unix socket to listen on (default %s)\n"
               "  --cs-policy POLICY     unsolicited Data: drop-all | admit-local | admit-network | admit-all\n"
               "                         (default admit-local)\n"
               "  --cs-max-packets N     content store capacity in packets (default 65536)\n"
               "  --cs-max-bytes N       content store capacity in bytes (default 512M)\n"
               "  --cs-idle-lifetime MS  served Data not asked for this long leaves the content store and\n"
               "                         its memory goes back to the system; 0 keeps it (default 10000)\n"
               "  --send-queue-max BYTES bound of each face's send queue; beyond it packets are dropped\n"
               "                         (default 256M)\n"
               "  --listen URI           also accept network faces on tcp4://ADDR:PORT, tcp6://[ADDR]:PORT,\n"
               "                         udp4://ADDR:PORT or udp6://[ADDR]:PORT (repeatable; 6363 is NFD's port)\n"
               "  --face URI             keep a permanent face to a remote forwarder (repeatable); TCP faces\n"
               "                         reconnect after a lost connection\n"
               "  --route PREFIX=URI[,cost=N]\n"
               "                         a static route to the face of URI (made if no --face names it)\n"
               "  --config FILE          listeners, faces and routes, one per line: 'listen URI', 'face URI',\n"
               "                         'route PREFIX URI [cost N]'; '#' starts a comment\n"
               "  --net-send-queue-max BYTES\n"
               "                         bound of each network face's send queue (default 4M)\n"
               "  --udp-mtu BYTES        largest datagram a UDP face sends; bigger packets go in NDNLPv2\n"
               "                         fragments (64..8800, default 8800)\n"
               "  --udp-idle-timeout S   an on-demand UDP face with no packet for S to 2*S seconds closes\n"
               "                         (default 600)\n"
               "  --threads N            threads: the forwarding thread and N-1 face I/O threads that\n"
               "                         read, decode and write the applications' faces; 1 does it all\n"
               "                         on one thread (default %zu: half the cores it may run on, 2 to 4)\n"
               "  --shards N             forwarding shards: threads that each run the pipelines and the\n"
               "                         PIT of a share of the names; 1 runs them on the forwarding thread\n"
               "                         (default %zu; 2 to 4 on a many-core machine; --threads 1 makes it 1)\n"
               "  -v                     trace every packet\n"
               "  --help                 this text\n"
               "Sizes take an optional K, M or G suffix (powers of 1024).\n",
               DEFAULT_SOCKET, defaultThreads(), defaultShards(defaultThreads()));
}

// Reads a decimal number with an optional suffix; `out` is written only on success, so a caller's
// value survives a bad text.
bool parseSize(const char* text, size_t& out)
{
  char* end = nullptr;
  // strtoull reports overflow through errno but does not clear it on success, so an old error
  // would look like a new one.
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || text[0] == '-')
    return false;
  unsigned long long mult = 1;
  if (*end == 'K' || *end == 'k')
    mult = 1ULL << 10;
  else if (*end == 'M' || *end == 'm')
    mult = 1ULL << 20;
  else if (*end == 'G' || *end == 'g')
    mult = 1ULL << 30;
  else if (*end != '\0')
    return false;
  // Nothing may follow the suffix: "8M" passes, "8MB" fails. Without a suffix the chain above has
  // already made sure that the text ended.
  if (mult != 1 && end[1] != '\0')
    return false;
  // Dividing the limit instead of multiplying v keeps the test itself from overflowing: with G the
  // largest v accepted is 2^34 - 1.
  if (v > (~0ULL) / mult)
    return false;
  out = static_cast<size_t>(v * mult);
  return true;
}

// Creates each missing folder above `path`, outermost first. For /run/nfd/nfd.sock that is /run,
// then /run/nfd; the last part, the socket itself, is left to bind().
bool makeParentDirs(const std::string& path)
{
  auto slash = path.rfind('/');
  // A bare file name lies in the current folder and "/x" in the root, so there is nothing to
  // create.
  if (slash == std::string::npos || slash == 0)
    return true;
  std::string dir = path.substr(0, slash);
  // Starts at 1 so that the leading slash of an absolute path does not yield an empty folder name;
  // pos == dir.size() handles the last folder, which has no slash behind it.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      std::string part = dir.substr(0, pos);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    }
  }
  return true;
}

// Listening socket; -1 with a message on failure.
int openListener(const std::string& path)
{
  sockaddr_un addr{};
  // `>=` keeps one byte for the terminating zero, which the memcpy below copies along with the
  // path.
  if (path.size() >= sizeof(addr.sun_path)) {
    Logger::error("socket path too long: %s", path.c_str());
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (!makeParentDirs(path)) {
    Logger::error("cannot create the folder of %s: %s", path.c_str(), std::strerror(errno));
    return -1;
  }
  struct stat st{};
  // lstat does not follow a symbolic link, so a link at this path counts as "not a socket" and is
  // left alone, even if it points to one.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      Logger::error("%s exists and is not a socket; not touching it", path.c_str());
      return -1;
    }
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket file outlives its process, so its existence proves nothing; a connection that
    // succeeds shows that someone still listens. The old file has to go before bind(), which fails
    // on an existing path.
    bool answered = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    if (probe >= 0)
      ::close(probe);
    if (answered) {
      Logger::error("another forwarder is already listening on %s", path.c_str());
      return -1;
    }
    ::unlink(path.c_str());  // stale file of a forwarder that died
  }
  // Non-blocking because the event loop's thread accepts on it, and must not get stuck when a
  // waiting client has gone away in the meantime.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Logger::error("socket: %s", std::strerror(errno));
    return -1;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    Logger::error("bind %s: %s", path.c_str(), std::strerror(errno));
    ::close(fd);
    return -1;
  }
  ::chmod(path.c_str(), 0666);  // every local user may connect, as with NFD
  // From here on bind() has created the file, so a failure must remove it as well as close the
  // descriptor.
  if (::listen(fd, 128) != 0) {
    Logger::error("listen %s: %s", path.c_str(), std::strerror(errno));
    ::close(fd);
    ::unlink(path.c_str());
    return -1;
  }
  return fd;
}

} // namespace

// Free memory at the top of each heap that stays with the process. malloc_trim gives back the
// main heap's top and the free blocks inside every heap, but never the top of a thread's heap
// (an I/O thread's, where the packets are): that shrinks only when a large free reaches it and
// it is over this threshold. At 4 MiB each I/O thread's heap kept up to 4 MiB after a load
// (6.7 MiB in two of three, the forwarder at 2.5x its idle size).
constexpr int KEPT_FREE_HEAP = 1 << 20;

int main(int argc, char** argv)
{
  // Packets are allocated on a face I/O thread and freed on the forwarding thread: with the
  // default threshold every burst grew and shrank the I/O thread's heap (page faults, mprotect).
  // What stays freed is handed back by the content store's malloc_trim.
  ::mallopt(M_TRIM_THRESHOLD, KEPT_FREE_HEAP);
  std::string socketPath = DEFAULT_SOCKET;
  ForwarderOptions opt;
  StartupConfig net;
  FaceSystem::Options netOpt;
  size_t threads = defaultThreads();
  size_t shards = 0;  // 0: the default for the threads given
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* flag) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "ndn-forwarder: %s needs a value\n", flag);
        std::exit(2);
      }
      return argv[++i];
    };
    auto sizeValue = [&](const char* flag) {
      const char* v = value(flag);
      size_t n = 0;
      if (!parseSize(v, n)) {
        std::fprintf(stderr, "ndn-forwarder: bad value for %s: %s\n", flag, v);
        std::exit(2);
      }
      return n;
    };
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "-v" || a == "--verbose") {
      Logger::setVerbose(true);
    } else if (a == "--socket") {
      socketPath = value("--socket");
    } else if (a == "--cs-policy") {
      std::string p = value("--cs-policy");
      if (p == "drop-all")
        opt.policy = UnsolicitedPolicy::DropAll;
      else if (p == "admit-local")
        opt.policy = UnsolicitedPolicy::AdmitLocal;
      else if (p == "admit-network")
        opt.policy = UnsolicitedPolicy::AdmitNetwork;
      else if (p == "admit-all")
        opt.policy = UnsolicitedPolicy::AdmitAll;
      else {
        std::fprintf(stderr, "ndn-forwarder: unknown --cs-policy %s\n", p.c_str());
        return 2;
      }
    } else if (a == "--cs-max-packets") {
      opt.csMaxPackets = sizeValue("--cs-max-packets");
    } else if (a == "--cs-max-bytes") {
      opt.csMaxBytes = sizeValue("--cs-max-bytes");
    } else if (a == "--cs-idle-lifetime") {
      opt.csIdleLifetime = std::chrono::milliseconds(sizeValue("--cs-idle-lifetime"));
    } else if (a == "--send-queue-max") {
      opt.sendQueueMax = sizeValue("--send-queue-max");
    } else if (a == "--listen" || a == "--face" || a == "--route" || a == "--config") {
      std::string v = value(a.c_str()), error;
      bool ok = a == "--listen" ? net.addListen(v, error)
                : a == "--face"  ? net.addFace(v, error)
                : a == "--route" ? net.addRouteFlag(v, error)
                                 : net.loadFile(v, error);
      if (!ok) {
        std::fprintf(stderr, "ndn-forwarder: %s\n", error.c_str());
        return 2;
      }
    } else if (a == "--threads") {
      threads = sizeValue("--threads");
      if (threads == 0 || threads > MAX_THREADS) {
        std::fprintf(stderr, "ndn-forwarder: --threads must be 1..%zu\n", MAX_THREADS);
        return 2;
      }
    } else if (a == "--shards") {
      shards = sizeValue("--shards");
      if (shards == 0 || shards > MAX_THREADS) {
        std::fprintf(stderr, "ndn-forwarder: --shards must be 1..%zu\n", MAX_THREADS);
        return 2;
      }
    } else if (a == "--net-send-queue-max") {
      netOpt.sendQueueMax = sizeValue("--net-send-queue-max");
    } else if (a == "--udp-mtu") {
      netOpt.udpMtu = sizeValue("--udp-mtu");
      if (netOpt.udpMtu < 64 || netOpt.udpMtu > 8800) {
        std::fprintf(stderr, "ndn-forwarder: --udp-mtu must be 64..8800\n");
        return 2;
      }
    } else if (a == "--udp-idle-timeout") {
      size_t seconds = sizeValue("--udp-idle-timeout");
      if (seconds == 0 || seconds > 86400) {
        std::fprintf(stderr, "ndn-forwarder: --udp-idle-timeout must be 1..86400 seconds\n");
        return 2;
      }
      netOpt.udpIdleTimeout = std::chrono::seconds(seconds);
    } else {
      std::fprintf(stderr, "ndn-forwarder: unknown option %s\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }

  if (shards == 0)
    shards = defaultShards(threads);
  if (threads == 1)
    shards = 1;  // one thread does everything
  opt.shards = shards;

  ::signal(SIGPIPE, SIG_IGN);
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGUSR1);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  int sigfd = ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);

  EventLoop loop;
  if (!loop.ok() || sigfd < 0) {
    Logger::error("cannot set up the event loop");
    return 1;
  }
  int exitCode = 0;
  int listenFd = -1;
  if (threads > 1)
    loop.shareWithOtherThreads();  // face I/O threads run the pipelines in its place when it is free
  {
    // created before the forwarder and gone after it: its faces' last calls run on these loops
    std::unique_ptr<IoThreads> ioThreads;
    if (threads > 1) {
      ioThreads = std::make_unique<IoThreads>(threads - 1);
      if (!ioThreads->ok()) {
        Logger::error("cannot set up the face I/O threads");
        return 1;
      }
    }
    Forwarder forwarder(loop, opt);
    if (!forwarder.ok()) {
      Logger::error("cannot set up the forwarding shards");
      return 1;
    }
    FaceSystem faceSystem(loop, netOpt,
                          FaceSystem::Hooks{[&](std::unique_ptr<Transport> t) { return forwarder.addFace(std::move(t)); },
                                            [&](FaceId id, const std::string& why) { forwarder.closeFace(id, why); }});
    std::string netError;
    if (!net.apply(faceSystem, forwarder.rib(), netError)) {
      Logger::error("%s", netError.c_str());
      return 1;
    }
    // Last: once the socket takes connections, everything else is set up, so an application
    // that got in may at once ask for a face toward a peer of --listen or --face.
    listenFd = openListener(socketPath);
    if (listenFd < 0)
      return 1;
    forwarder.setFaceSystem(&faceSystem);
    forwarder.addChannel("unix://" + socketPath);
    StreamListener listener(loop, listenFd, "unix://" + socketPath, [&](int fd, const sockaddr_storage&, socklen_t) {
      std::string name = "unix://" + socketPath + " fd " + std::to_string(fd);
      std::unique_ptr<Transport> t;
      if (ioThreads)
        t = std::make_unique<ThreadedStreamTransport>(loop, ioThreads->next(), fd, name, true, opt.sendQueueMax);
      else
        t = std::make_unique<StreamTransport>(loop, fd, name, true, opt.sendQueueMax);
      FaceProperties props;   // an application's face: on-demand, named by its descriptor as NFD does
      props.remoteUri = "fd://" + std::to_string(fd);
      props.localUri = "unix://" + socketPath;
      forwarder.addFace(std::move(t), std::move(props));
    });
    if (!listener.start()) {
      Logger::error("cannot watch the listening socket");
      ::close(listenFd);
      ::unlink(socketPath.c_str());
      return 1;
    }
    loop.addFd(sigfd, EPOLLIN, [&](uint32_t) {
      signalfd_siginfo si{};
      while (::read(sigfd, &si, sizeof(si)) == static_cast<ssize_t>(sizeof(si))) {
        if (si.ssi_signo == SIGUSR1) {
          Logger::info("%s", forwarder.countersReport().c_str());
        } else {
          Logger::info("signal %u: shutting down", si.ssi_signo);
          loop.stop();
        }
      }
    });
    Logger::info("ndn-forwarder listening on %s (cs-policy %s, cs-max-packets %zu, cs-max-bytes %zu, "
                 "send-queue-max %zu, threads %zu, shards %zu)",
                 socketPath.c_str(), policyName(opt.policy), opt.csMaxPackets, opt.csMaxBytes, opt.sendQueueMax,
                 threads, shards);
    loop.run();
    Logger::info("%s", forwarder.countersReport().c_str());
    forwarder.closeAllFaces();
  }
  ::close(listenFd);
  ::unlink(socketPath.c_str());
  ::close(sigfd);
  return exitCode;
}
