// Test harness for the server program: runs the real `server` binary with its trace in a file,
// TCP targets on loopback, and a client peer made of Ndn_socket.
#pragma once

#include "varnel/ndn_socket.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef SERVER_PATH
#error "SERVER_PATH must name the server binary"
#endif

namespace h5 {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Pids whose parent is `parent`, with their state letter from /proc/<pid>/stat.
inline std::vector<std::pair<pid_t, char>> children_of(pid_t parent) {
  std::vector<std::pair<pid_t, char>> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    std::string stat = slurp("/proc/" + std::string(e->d_name) + "/stat");
    size_t rp = stat.rfind(')');
    if (rp == std::string::npos || rp + 4 > stat.size()) continue;
    char state = stat[rp + 2];
    long ppid = strtol(stat.c_str() + rp + 4, nullptr, 10);
    if (ppid == parent) out.push_back({static_cast<pid_t>(pid), state});
  }
  closedir(d);
  return out;
}

// How many children of `parent` certainly existed at one same moment. One pass over /proc is not
// a snapshot: while it reads, a child it has counted can be reaped and a new one forked further
// on, and both are counted. So each child seen is looked at again once the pass is over, by pid
// and start time; those still there were all alive together when the first pass ended.
inline size_t children_alive_together(pid_t parent) {
  auto start_of = [](pid_t pid, long& ppid) -> std::string {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t rp = stat.rfind(')');
    if (rp == std::string::npos || rp + 4 > stat.size()) return "";
    ppid = strtol(stat.c_str() + rp + 4, nullptr, 10);
    // fields after the name: state ppid ... starttime is the 20th
    size_t pos = rp + 2;
    for (int f = 0; f < 19 && pos != std::string::npos; ++f) pos = stat.find(' ', pos + 1);
    return pos == std::string::npos ? "" : stat.substr(pos + 1, stat.find(' ', pos + 1) - pos - 1);
  };
  std::vector<std::pair<pid_t, std::string>> seen;
  for (auto& c : children_of(parent)) {
    long ppid = 0;
    std::string start = start_of(c.first, ppid);
    if (ppid == parent && !start.empty()) seen.push_back({c.first, start});
  }
  size_t n = 0;
  for (auto& s : seen) {
    long ppid = 0;
    if (start_of(s.first, ppid) == s.second && ppid == parent) ++n;
  }
  return n;
}

// The children of a server that are connection processes, zombies included: started for a
// client, or a spare that has been given one. A spare still waiting for its client (command line
// "server: spare connection N") is not, nor a child that is not in its own image yet (it still
// has the server's command line).
inline std::vector<std::pair<pid_t, char>> connection_children_of(pid_t parent) {
  std::vector<std::pair<pid_t, char>> out;
  const std::string server_cmdline = slurp("/proc/" + std::to_string(parent) + "/cmdline");
  const std::string spare = "server: spare connection ";
  for (auto& c : children_of(parent)) {
    std::string cmdline = slurp("/proc/" + std::to_string(c.first) + "/cmdline");
    if (c.second != 'Z' && (cmdline.compare(0, spare.size(), spare) == 0 || cmdline == server_cmdline)) continue;
    out.push_back(c);
  }
  return out;
}

// The real server binary. stdout and stderr go to files (O_APPEND, so the connection processes
// share them); the destructor ends the connection processes and then the server, by pid.
class ServerProcess {
public:
  explicit ServerProcess(const std::vector<std::string>& args,
                         const std::vector<std::string>& extra_env = {}) {
    char tmpl[] = "/tmp/h5server-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    out_path_ = dir_ + "/stdout";
    err_path_ = dir_ + "/stderr";

    std::vector<std::string> argv_s{SERVER_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      bool overridden = false;
      for (const auto& x : extra_env)
        if (kv.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) overridden = true;
      if (!overridden) env_s.push_back(kv);
    }
    env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
    // A TSan-built server forks while its face thread runs, then starts threads in the child.
    bool has_tsan = false;
    for (auto& kv : env_s)
      if (kv.rfind("TSAN_OPTIONS=", 0) == 0) {
        kv += ":die_after_fork=0";
        has_tsan = true;
      }
    if (!has_tsan) env_s.push_back("TSAN_OPTIONS=die_after_fork=0");

    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out_fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    int err_fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (out_fd < 0 || err_fd < 0) return;
    pid_t child = fork();
    if (child == 0) {
      // A test killed by its timeout must not leave the server behind.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out_fd, STDOUT_FILENO);
      dup2(err_fd, STDERR_FILENO);
      int nul = open("/dev/null", O_RDONLY);
      if (nul >= 0) dup2(nul, STDIN_FILENO);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out_fd);
    close(err_fd);
    if (child > 0) pid_ = child;
  }

  ~ServerProcess() {
    kill_connections();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (wait_exit(milliseconds(3000)) < 0) {
        kill(pid_, SIGKILL);
        wait_exit(milliseconds(3000));
      }
    }
    if (!dir_.empty()) {
      unlink(out_path_.c_str());
      unlink(err_path_.c_str());
      rmdir(dir_.c_str());
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return slurp(out_path_); }
  std::string err() const { return slurp(err_path_); }
  // stderr without the start-up notice of a server that runs without target rules: what
  // normal operation must leave empty (a sanitizer report would land here).
  std::string unexpected_err() const {
    static const std::string notice = "server: no target rules (--allow, --deny): every destination is allowed\n";
    std::string e = err();
    if (e.compare(0, notice.size(), notice) == 0) e.erase(0, notice.size());
    return e;
  }

  // Waits until stdout holds `text` `count` times.
  bool wait_for(const std::string& text, milliseconds timeout = milliseconds(20000), size_t count = 1) const {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      std::string o = out();
      size_t n = 0;
      for (size_t p = o.find(text); p != std::string::npos; p = o.find(text, p + text.size())) ++n;
      if (n >= count) return true;
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  // The wait status once the server has exited, or -1 after the timeout.
  int wait_exit(milliseconds timeout) {
    if (pid_ <= 0) return status_;
    auto deadline = Clock::now() + timeout;
    for (;;) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        status_ = st;
        return st;
      }
      if (Clock::now() > deadline) return -1;
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

  // Kills the server alone (its connection processes stay).
  void kill_server_only() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait_exit(milliseconds(5000));
    }
  }

  // Waits until the server has no child process left, zombies included.
  bool wait_no_children(milliseconds timeout = milliseconds(10000)) const {
    auto deadline = Clock::now() + timeout;
    while (!connection_children_of(pid_).empty()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
  }

  void kill_connections() {
    if (pid_ <= 0) return;
    for (auto& c : children_of(pid_)) kill(c.first, SIGKILL);
    for (pid_t p : orphans_) kill(p, SIGKILL);
  }
  // Remembers the current connection processes so that the destructor ends them even after the
  // server itself has gone.
  void adopt_children() {
    for (auto& c : children_of(pid_)) orphans_.push_back(c.first);
  }

private:
  std::string dir_, out_path_, err_path_;
  pid_t pid_ = -1;
  int status_ = -1;
  std::vector<pid_t> orphans_;
};

// Lines of `trace` from the line equal to `marker` up to (not including) the next line that
// starts with `next_prefix`.
inline std::vector<std::string> section(const std::string& trace, const std::string& marker,
                                        const std::string& next_prefix = "new_prefix: ") {
  std::vector<std::string> all = split_lines(trace), out;
  bool in = false;
  for (const auto& l : all) {
    if (!in) {
      if (l == marker) {
        in = true;
        out.push_back(l);
      }
      continue;
    }
    if (l.rfind(next_prefix, 0) == 0) break;
    out.push_back(l);
  }
  return out;
}

// Empty when `want` occurs in `lines` in this order (other lines may come between);
// otherwise the first line that was not found.
inline std::string missing_in_order(const std::vector<std::string>& lines,
                                    const std::vector<std::string>& want) {
  size_t i = 0;
  for (const auto& w : want) {
    while (i < lines.size() && lines[i] != w) ++i;
    if (i == lines.size()) return w;
    ++i;
  }
  return {};
}

inline std::string join_lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// ---------------------------------------------------------------------------------------------
// TCP targets on 127.0.0.1.

class TcpTarget {
public:
  enum class Mode {
    Echo,         // echoes every byte; closes when the peer has finished sending
    CloseAtOnce,  // closes each connection as soon as it is accepted
    Send,         // sends `payload` and closes
    Sink,         // keeps what it receives; on the peer's end of data answers "got <n>" and closes
    Reset,        // takes the first bytes that come, then resets the connection (RST)
  };

  explicit TcpTarget(Mode mode, std::string payload = {}) : mode_(mode), payload_(std::move(payload)) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd_, 64);
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~TcpTarget() {
    stopping_ = true;
    shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    close(lfd_);
  }

  uint16_t port() const { return port_; }

  // Peer addresses of the accepted connections, in accept order.
  std::vector<sockaddr_in> peers() const {
    std::lock_guard<std::mutex> lk(mu_);
    return peers_;
  }
  size_t accepted() const {
    std::lock_guard<std::mutex> lk(mu_);
    return peers_.size();
  }
  // The accept thread records a connection a moment after the kernel took it (and the server
  // may have answered its client already): waits up to timeout for n.
  size_t wait_accepted(size_t n, milliseconds timeout = milliseconds(2000)) const {
    auto deadline = Clock::now() + timeout;
    while (accepted() < n && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
    return accepted();
  }
  // Bytes received by the Sink, per connection, once that connection has finished.
  std::vector<std::string> received() const {
    std::lock_guard<std::mutex> lk(mu_);
    return received_;
  }
  bool wait_received(size_t n, milliseconds timeout) const {
    auto deadline = Clock::now() + timeout;
    while (received().size() < n) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
  }

private:
  void accept_loop() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = accept4(lfd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard<std::mutex> lk(mu_);
      peers_.push_back(peer);
      if (mode_ == Mode::CloseAtOnce) {
        close(fd);
        continue;
      }
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  void serve(int fd) {
    std::vector<char> buf(1 << 20);
    if (mode_ == Mode::Echo) {
      for (;;) {
        ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || !send_all(fd, buf.data(), static_cast<size_t>(r))) break;
      }
    } else if (mode_ == Mode::Send) {
      send_all(fd, payload_.data(), payload_.size());
    } else if (mode_ == Mode::Reset) {
      ssize_t r;
      do r = recv(fd, buf.data(), buf.size(), 0);
      while (r < 0 && errno == EINTR);
      linger lg{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    } else if (mode_ == Mode::Sink) {
      std::string got;
      for (;;) {
        ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got.append(buf.data(), static_cast<size_t>(r));
      }
      std::string answer = "got " + std::to_string(got.size());
      send_all(fd, answer.data(), answer.size());
      std::lock_guard<std::mutex> lk(mu_);
      received_.push_back(std::move(got));
    }
    std::lock_guard<std::mutex> lk(mu_);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    close(fd);
  }

  Mode mode_;
  std::string payload_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
  std::vector<sockaddr_in> peers_;
  std::vector<std::string> received_;
};

// A port on 127.0.0.1 where nothing listens.
inline uint16_t closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Bytes of a SOCKS5 CONNECT request for 127.0.0.1:port.
inline std::string connect_request(uint16_t port, uint8_t cmd = 1, uint8_t rsv = 0) {
  return std::string{5, static_cast<char>(cmd), static_cast<char>(rsv), 1, 127, 0, 0, 1,
                     static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

// Deterministic bytes for the relay tests.
inline std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// The client peer, made of Ndn_socket: listens on its own prefix, writes it to the server's
// base prefix, takes the connection prefix from the first message and then speaks SOCKS5.
// Every blocking call has a deadline: a watchdog closes the socket when it passes, which makes
// the blocked read return -1.

class TestClient {
public:
  explicit TestClient(std::string own_prefix) : own_(std::move(own_prefix)), sock_(new Ndn_socket()) {
    watchdog_ = std::thread([this] { watch(); });
  }
  ~TestClient() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
    sock_.reset();  // closes the socket and joins its face thread
  }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  Ndn_socket& sock() { return *sock_; }
  bool timed_out() const { return timed_out_; }
  const std::string& conn_prefix() const { return conn_; }

  // Registers the own prefix and sends `message` (normally the own prefix) to <server>_base.
  bool announce(const std::string& server_prefix, const std::string& message) {
    if (!sock_->face_status().ok()) return false;
    sock_->listen(own_.c_str());
    if (!sock_->wait_registered(10000).ok()) return false;
    sock_->set_daddr((server_prefix + "_base").c_str());
    sock_->write(message);
    return true;
  }

  // Reads the first message (the connection prefix) and makes it the destination.
  bool take_connection(milliseconds timeout = milliseconds(20000)) {
    arm(timeout);
    int n = sock_->read_message(conn_);
    disarm();
    if (n <= 0) return false;
    sock_->set_daddr(conn_.c_str());
    return true;
  }

  bool rendezvous(const std::string& server_prefix, milliseconds timeout = milliseconds(20000)) {
    return announce(server_prefix, own_) && take_connection(timeout);
  }

  int write(const std::string& bytes) { return sock_->write(bytes.data(), static_cast<int>(bytes.size())); }
  int write_end() {
    static const char none = 0;
    return sock_->write(&none, 0);
  }

  // Reads exactly n bytes into out. Returns n, 0 when the stream ended first (out holds what
  // came), -1 on a closed socket or timeout.
  int read_exact(std::string& out, size_t n, milliseconds timeout = milliseconds(20000)) {
    out.clear();
    std::vector<char> buf(std::max<size_t>(n, 1));
    arm(timeout);
    int result = static_cast<int>(n);
    while (out.size() < n) {
      int r = sock_->read(buf.data(), static_cast<int>(n - out.size()));
      if (r <= 0) {
        result = r;
        break;
      }
      out.append(buf.data(), static_cast<size_t>(r));
    }
    disarm();
    return result;
  }

  // Reads until the end of stream. True when it came; false on close or timeout.
  bool read_to_end(std::string& out, milliseconds timeout = milliseconds(20000)) {
    out.clear();
    std::vector<char> buf(1 << 20);
    arm(timeout);
    bool ended = false;
    for (;;) {
      int r = sock_->read(buf.data(), static_cast<int>(buf.size()));
      if (r == 0) {
        ended = true;
        break;
      }
      if (r < 0) break;
      out.append(buf.data(), static_cast<size_t>(r));
    }
    disarm();
    return ended;
  }

  // The whole handshake: greeting 5,1,0 and a CONNECT for 127.0.0.1:port. The 10 reply bytes.
  bool socks_connect(uint16_t port, std::string& reply) {
    std::string m;
    if (write(std::string{5, 1, 0}) != 3 || read_exact(m, 2) != 2 || m != std::string{5, 0}) return false;
    write(connect_request(port));
    return read_exact(reply, 10) == 10;
  }
  // As a client paired ahead does it (it answered the application's greeting itself): the
  // greeting and the request at once, then one message from the server, its method reply (5, 0)
  // followed by the CONNECT reply, which goes to reply.
  bool socks_connect_paired_ahead(uint16_t port, std::string& reply) {
    if (write(std::string{5, 1, 0}) != 3) return false;
    write(connect_request(port));
    std::string m;
    if (sock_->read_message(m, 20000) != 12 || m.compare(0, 2, std::string{5, 0}) != 0) return false;
    reply = m.substr(2);
    return true;
  }

private:
  void arm(milliseconds t) {
    std::lock_guard<std::mutex> lk(mu_);
    deadline_ = Clock::now() + t;
    armed_ = true;
    cv_.notify_all();
  }
  void disarm() {
    std::lock_guard<std::mutex> lk(mu_);
    armed_ = false;
  }
  void watch() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!quit_) {
      if (armed_ && Clock::now() >= deadline_) {
        armed_ = false;
        timed_out_ = true;
        lk.unlock();
        sock_->close();
        lk.lock();
        continue;
      }
      cv_.wait_for(lk, milliseconds(20));
    }
  }

  std::string own_;
  std::unique_ptr<Ndn_socket> sock_;
  std::string conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  bool armed_ = false;
  std::atomic<bool> timed_out_{false};
  Clock::time_point deadline_;
  std::thread watchdog_;
};

}  // namespace h5
