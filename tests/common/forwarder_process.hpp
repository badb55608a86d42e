// Test fixture: runs the real ndn-forwarder daemon on a private socket under /tmp.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef NDN_FORWARDER_PATH
#error "link against test_common to get NDN_FORWARDER_PATH"
#endif

// Starts the real ndn-forwarder on a fresh socket path under /tmp, waits until it accepts
// connections, and stops it by pid (SIGTERM, then SIGKILL after a grace period) on destruction.
class ForwarderProcess {
public:
  explicit ForwarderProcess(std::vector<std::string> extraArgs = {})
  {
    char dirTemplate[] = "/tmp/ndnfwd-XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr)
      return;
    dir_ = dirTemplate;
    socketPath_ = dir_ + "/nfd.sock";
    logPath_ = dir_ + "/forwarder.log";
    // For debugging a test: NDN_FORWARDER_LOG=<file> keeps the daemon's stderr there (appended),
    // NDN_FORWARDER_EXTRA_ARGS="-v ..." adds flags to every daemon the tests start.
    if (const char* keep = std::getenv("NDN_FORWARDER_LOG")) {
      logPath_ = keep;
      keepLog_ = true;
    }

    std::vector<std::string> args{NDN_FORWARDER_PATH, "--socket", socketPath_};
    if (const char* extra = std::getenv("NDN_FORWARDER_EXTRA_ARGS")) {
      std::istringstream words(extra);
      for (std::string w; words >> w;)
        args.push_back(w);
    }
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);

    int logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (keepLog_ ? O_APPEND : O_TRUNC), 0644);
    if (logFd < 0)
      return;
    pid_t child = ::fork();
    if (child == 0) {
      // only async-signal-safe calls between fork and exec
      ::dup2(logFd, STDERR_FILENO);
      int devNull = ::open("/dev/null", O_RDWR);
      if (devNull >= 0) {
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(logFd);
    if (child < 0)
      return;
    pid_ = child;

    // sanitizer builds start slowly; give the daemon up to 15 s to accept
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (reapIfExited())
        return;
      if (canConnect()) {
        ok_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  ~ForwarderProcess()
  {
    stop();
    if (!dir_.empty()) {
      ::unlink(socketPath_.c_str());
      if (!keepLog_)
        ::unlink(logPath_.c_str());
      ::rmdir(dir_.c_str());
    }
  }

  ForwarderProcess(const ForwarderProcess&) = delete;
  ForwarderProcess& operator=(const ForwarderProcess&) = delete;

  bool ok() const { return ok_; }
  const std::string& socketPath() const { return socketPath_; }
  std::string transportUri() const { return "unix://" + socketPath_; }
  void exportTransport() const { ::setenv("NDN_CLIENT_TRANSPORT", transportUri().c_str(), 1); }
  pid_t pid() const { return pid_; }

  // What the daemon wrote on stderr so far.
  std::string log() const
  {
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // True while the daemon process is alive.
  bool running() { return pid_ > 0 && !reapIfExited(); }

  // Stops the daemon (SIGTERM, SIGKILL after the grace period) and returns its wait status,
  // or -1 when it was not running. Safe to call more than once.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000))
  {
    if (pid_ <= 0)
      return status_;
    if (!reapIfExited()) {
      ::kill(pid_, SIGTERM);
      auto deadline = std::chrono::steady_clock::now() + grace;
      while (std::chrono::steady_clock::now() < deadline) {
        if (reapIfExited())
          return status_;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ::kill(pid_, SIGKILL);
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      status_ = st;
      pid_ = -1;
    }
    return status_;
  }

private:
  // Reaps the child if it has exited; keeps its status.
  bool reapIfExited()
  {
    if (pid_ <= 0)
      return true;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      pid_ = -1;
      return true;
    }
    return false;
  }

  bool canConnect() const
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath_.c_str(), sizeof(addr.sun_path) - 1);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return connected;
  }

  std::string dir_;
  std::string socketPath_;
  std::string logPath_;
  pid_t pid_ = -1;
  int status_ = -1;
  bool ok_ = false;
  bool keepLog_ = false;
};

// One forwarder for a whole test or bench executable, started on first use; its transport is
// exported for every Face made afterwards.
inline ForwarderProcess& sharedForwarder()
{
  static ForwarderProcess fwd;
  static bool exported = [] {
    fwd.exportTransport();
    return true;
  }();
  (void)exported;
  return fwd;
}
