#include "server/Socks5Server.h"
#include "server/secure_rendezvous.hpp"
#include "server/process_name.hpp"
#include "server/spare_connection.hpp"
#include "varnel/secure/warm_up.hpp"

#include "server/connection_cap.hpp"
#include "server/connection_watch.hpp"

#include "ndn/name.hpp"
#include "server/socks_request.hpp"
#include "server/open_target.hpp"
#include "server/resolve.hpp"
#include "server/trace.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Ends the process without running static destructors: the face threads are still running and
// the library's globals must stay intact until the kernel takes the process down.
[[noreturn]] void end_process(int status) {
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}

// The trace shows request bytes as the C char they were read into (signed here, so 0x80 and up
// print as ffffff80..ffffffff); fixed explicitly so the output is the same on every platform.
int as_char(uint8_t b) { return static_cast<int>(static_cast<signed char>(b)); }

// Reads exactly n bytes: a field split across messages is completed from the next ones.
// -1 when the socket is closed or the stream ends before the field is complete.
int read_full(Ndn_socket& s, uint8_t* buf, int n) {
  int got = 0;
  while (got < n) {
    int r = s.read(reinterpret_cast<char*>(buf) + got, n - got);
    if (r <= 0) return -1;
    got += r;
  }
  return got;
}

// Sends all of buf; -1 once send fails. MSG_NOSIGNAL: a target that reset its connection must
// end the relay, not the process.
int send_all(int fd, const char* buf, int len) {
  int sent = 0;
  while (sent < len) {
    ssize_t r = send(fd, buf + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    sent += static_cast<int>(r);
  }
  return sent;
}

// Sends what the socket takes of buf now, without waiting: the count (maybe 0), or -1 once send fails.
int send_now(int fd, const char* buf, int len) {
  int sent = 0;
  while (sent < len) {
    ssize_t r = send(fd, buf + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return -1;
    }
    sent += static_cast<int>(r);
  }
  return sent;
}

// The method reply's code when no offered method is acceptable.
constexpr uint8_t kNoAcceptableMethod = 0xFF;

// How long the connection prefix may wait for the client's first fetch before the trace says so.
constexpr int kFirstFetchWaitMs = 5000;


// What the two relay threads share. The target descriptor is closed by whichever thread ends
// last, so that neither can call recv or send on a descriptor number the other has closed.
// An abortive ending on either side is passed on as one: a reset of the target connection (its
// last close with SO_LINGER 0), a reset signal on the NDN stream.
struct RelayLink {
  Ndn_socket* ndn_socket;
  int remote_sockfd;
  ConnectionWatch* watch = nullptr;
  std::atomic<int> users{2};
  std::atomic<bool> ndn_closed{false};
  std::atomic<bool> reset_target{false};

  void close_ndn() {
    ndn_closed.store(true);
    ndn_socket->close();
  }
  // The client's side ended abortively: the target gets a reset, and relay thread 2 stops
  // reading it (SHUT_RD wakes its recv and sends nothing).
  void abort_target() {
    reset_target.store(true);
    shutdown(remote_sockfd, SHUT_RD);
  }
  void release_target() {
    if (users.fetch_sub(1) != 1) return;
    if (reset_target.load()) {
      linger lg{1, 0};
      setsockopt(remote_sockfd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    ::close(remote_sockfd);
  }
  void moved() {
    if (watch != nullptr) watch->activity();
  }
};

// Did the stream end abortively (not by our own close)? Then the client must not be waited for.
bool stream_aborted(const RelayLink& link) {
  return !link.ndn_closed.load() && stream_end_is_abort(link.ndn_socket->ending());
}

// Writes the empty message that tells a peer which knows it that no more data follows; peers
// that don't know it ignore it.
void write_end_of_stream(Ndn_socket& s) {
  static const char none = 0;
  s.write(&none, 0);
}

// The connection socket holds an 8 MB ring: on the heap, never on a stack.
Ndn_socket* new_connection_socket() { return new Ndn_socket(); }

// Ends a connection process: closes the socket (waiting for its last Interests) and joins its
// face thread by destroying it, once nothing else uses it.
// The connection process's time limits; stopped before its socket goes.
ConnectionWatch* g_watch = nullptr;

[[noreturn]] void end_connection(Ndn_socket* s) {
  if (g_watch != nullptr) g_watch->stop();
  s->close();
  delete s;
  end_process(0);
}

// Reads DST.ADDR and DST.PORT after the 4 header bytes in request, field by field, with a
// trace line for each; false (after a trace line) when the stream ends first.
bool read_target_fields(Ndn_socket& s, uint8_t* request, uint8_t atyp) {
  uint8_t* p = request + 4;
  if (atyp == kAtypIpv4) {
    if (read_full(s, p, 4) < 0) {
      trace("cannot get the ipv4\n\n");
      return false;
    }
    trace("ipv4: %d %d %d %d\n", p[0], p[1], p[2], p[3]);
    p += 4;
  } else if (atyp == kAtypIpv6) {
    if (read_full(s, p, 16) < 0) {
      trace("cannot get the ipv6\n\n");
      return false;
    }
    char text[INET6_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET6, p, text, sizeof text);
    trace("ipv6: %s\n", text);
    p += 16;
  } else {
    if (read_full(s, p, 1) < 0 || (p[0] > 0 && read_full(s, p + 1, p[0]) < 0)) {
      trace("cannot get the domain name\n\n");
      return false;
    }
    // Printed as read; a name is at most 255 bytes.
    trace("domain: %.*s\n", p[0], reinterpret_cast<const char*>(p + 1));
    p += 1 + p[0];
  }
  if (read_full(s, p, 2) < 0) {
    trace("cannot get the port\n\n");
    return false;
  }
  trace("port: %d %d\n", p[0], p[1]);
  return true;
}

// The success reply: BND.ADDR and BND.PORT are the local end of the target connection, in its
// own family (ATYP 1 or 4). Returns its length (10 or 22).
int build_success_reply(int fd, uint8_t version, uint8_t zero, uint8_t* reply) {
  sockaddr_storage local;
  memset(&local, 0, sizeof local);
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) < 0) {
    // The reply still goes out, with 0.0.0.0:0.
    memset(&local, 0, sizeof local);
    local.ss_family = AF_INET;
  }
  reply[0] = version;
  reply[1] = zero;
  reply[2] = zero;
  int alen = 4;
  const uint8_t* addr = nullptr;
  const uint8_t* port = nullptr;
  if (local.ss_family == AF_INET6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&local);
    reply[3] = kAtypIpv6;
    alen = 16;
    addr = a6->sin6_addr.s6_addr;
    port = reinterpret_cast<const uint8_t*>(&a6->sin6_port);
    trace("Current connection:%s\n", endpoint_text(reinterpret_cast<sockaddr*>(&local)).c_str());
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&local);
    reply[3] = kAtypIpv4;
    addr = reinterpret_cast<const uint8_t*>(&a4->sin_addr.s_addr);
    port = reinterpret_cast<const uint8_t*>(&a4->sin_port);
    trace("Current connection:%s:%d\n", inet_ntoa(a4->sin_addr), ntohs(a4->sin_port));
  }
  memcpy(reply + 4, addr, alen);
  memcpy(reply + 4 + alen, port, 2);
  std::string ip;
  for (int i = 0; i < alen; ++i) ip += std::to_string(reply[4 + i]) + " ";
  trace("the reply ip:%s\n", ip.c_str());
  trace("the reply port:%d %d \n", reply[4 + alen], reply[5 + alen]);
  return 4 + alen + 2;
}

} // namespace

Socks5Server::Socks5Server(const ServerOptions& options_)
    : port(9011), socks_vision(5), ui0(0), ui5(5), mndn_socket(new Ndn_socket()), listen_prefix(options_.prefix),
      base_listen_prefix(options_.prefix + "_base"), p_port_seq(0), options(options_) {}

Socks5Server::Socks5Server(const ServerOptions& options_, ConnectionRole)
    : port(9011), socks_vision(5), ui0(0), ui5(5), listen_prefix(options_.prefix),
      base_listen_prefix(options_.prefix + "_base"), p_port_seq(0), options(options_) {}

Socks5Server::~Socks5Server() = default;

void Socks5Server::start() {
  ndn::Status face = mndn_socket->face_status();
  if (!face.ok()) {
    fprintf(stderr, "server: cannot reach the NDN forwarder: %s\n", face.toString().c_str());
    end_process(1);
  }
  ndn_listen_local(base_listen_prefix);
  // Waiting for clients on a prefix the forwarder never routed to us would wait for ever.
  ndn::Status reg = mndn_socket->wait_registered(10000);
  if (!reg.ok()) {
    fprintf(stderr, "server: the base prefix %s is not registered with the forwarder: %s\n",
            base_listen_prefix.c_str(), reg.toString().c_str());
    end_process(1);
  }
  // The crypto's first use costs milliseconds: spent once here, and the connection processes
  // forked from this one start warm.
  if (options.secure != secure::Mode::Off) secure::warmUp();
  // Ended connection processes are reaped by the cap's own thread: no zombies, and no signal
  // handler that could interrupt the face thread's calls.
  m_cap.reset(new ConnectionCap(static_cast<size_t>(options.max_connections)));
  ndn_forever();
}

void Socks5Server::ndn_listen_local(std::string prefix) {
  mndn_socket->set_inline_messages(true);
  mndn_socket->listen(prefix.c_str());
  trace("listen on : %s\n", prefix.c_str());
}

void Socks5Server::ndn_forever() {
  for (;;) {
    uint32_t n = p_port_seq++;
    std::string new_prefix = listen_prefix + std::to_string(n);
    // A spare for this number already holds its slot.
    bool spare = !m_spares.empty() && m_spares.front().number == n;
    // At the cap, rendezvous messages wait in the rendezvous socket until a process ends.
    if (!spare && m_cap) m_cap->wait_for_slot();
    std::string client_prefix = ndn_accept_local(new_prefix);
    if (!use_spare(n, client_prefix)) {
      // A spare that is gone frees its own slot when it is reaped.
      if (spare && m_cap) m_cap->wait_for_slot();
      ndn_transData(new_prefix, client_prefix);
    }
    make_spares();
  }
}

std::string Socks5Server::ndn_accept_local(std::string /*new_prefix*/) {
  for (;;) {
    trace("Waitting connection [socks5-server] ...\n");
    // One whole client message per pass: concurrent clients never run together or split.
    std::string msg;
    int read_n = mndn_socket->read_message(msg);
    if (read_n < 0) {
      // The rendezvous socket is closed only when its link to the forwarder is gone; nothing
      // can arrive any more.
      fprintf(stderr, "server: the rendezvous socket on %s is closed; exiting\n",
              base_listen_prefix.c_str());
      end_spares();
      end_process(1);
    }
    if (msg.empty()) {
      // An empty message carries no prefix: it is another peer's end-of-stream mark.
      trace("Ignored an empty client message [socks5-server]\n");
      continue;
    }
    if (msg.size() > static_cast<size_t>(kAcceptBufSize)) {
      trace("Refused a client message of %zu bytes (a client prefix has at most %d) [socks5-server]\n",
            msg.size(), kAcceptBufSize);
      continue;
    }
    RendezvousRequest request;
    std::string why;
    if (!admit_rendezvous(options, msg, request, why)) {
      trace("Refused a rendezvous from %s: %s [socks5-server]\n", request.client_prefix.c_str(), why.c_str());
      continue;
    }
    if (!request.note.empty()) trace("%s\n", request.note.c_str());
    trace("Acceptted a connection [socks5-server]\n");
    std::string client_prefix = request.client_prefix;
    m_helloHex = request.hello_hex;
    m_ahead = request.ahead;
    trace("client_prefix : %s\n", client_prefix.c_str());
    return client_prefix;
  }
}

void Socks5Server::ndn_transData(std::string new_prefix, std::string client_prefix) {
  start_connection_process(new_prefix, client_prefix, -1, true, -1);
}

bool Socks5Server::use_spare(uint32_t n, const std::string& client_prefix) {
  if (m_spares.empty() || m_spares.front().number != n) return false;
  int channel = m_spares.front().channel;
  m_spares.pop_front();
  return spare_connection::hand_over(channel, client_prefix, m_helloHex, m_ahead);
}

void Socks5Server::make_spares() {
  while (m_spares.size() < static_cast<size_t>(options.spare_connections)) {
    uint32_t n = m_spares.empty() ? p_port_seq : m_spares.back().number + 1;
    if (!make_spare(n)) return;
  }
}

bool Socks5Server::make_spare(uint32_t n) {
  if (!m_cap || !m_cap->try_take_slot()) return false;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0) {
    m_cap->failed();
    return false;
  }
  pid_t pid = start_connection_process(listen_prefix + std::to_string(n), "", pair[1], false, pair[0]);
  ::close(pair[1]);
  if (pid < 0) {
    // The next clients get processes of their own, as without spares.
    m_cap->failed();
    ::close(pair[0]);
    return false;
  }
  m_spares.push_back(Spare{n, pair[0], pid});
  return true;
}

void Socks5Server::end_spares() {
  for (const Spare& s : m_spares) {
    kill(s.pid, SIGKILL);
    ::close(s.channel);
    // The cap's reaper may have taken it first.
    waitpid(s.pid, nullptr, 0);
  }
  m_spares.clear();
}

bool Socks5Server::go_on_as_copy(const std::string& number, int server_end) {
#if defined(__SANITIZE_THREAD__)
  // TSan cannot follow a forked copy of a threaded process.
  (void)number;
  (void)server_end;
  return false;
#else
  if (!Ndn_socket::fork_was_quiet() || !set_command_line(spare_command_name(number))) return false;
  // The server's ends of the spares' channels: a spare must see its own close when the server
  // goes, so no other process may hold them.
  for (const Spare& s : m_spares) ::close(s.channel);
  if (server_end >= 0) ::close(server_end);
  m_serverPid = getppid();
  return true;
#endif
}

pid_t Socks5Server::start_connection_process(const std::string& new_prefix, const std::string& client_prefix,
                                             int spare_channel, bool retry, int server_end) {
  // A connection process is a fresh image of this program: a forked copy of a threaded process
  // may only make async-signal-safe calls, since the face thread can hold a lock (of the
  // allocator, of stdio) at the moment of the fork. Everything exec needs is built before it.
  // A spare may go on as the copy when the fork found the face threads parked (go_on_as_copy).
  std::string self = "/proc/self/exe";
  const std::string number = new_prefix.substr(listen_prefix.size());
  std::vector<std::string> args{spare_channel >= 0 || m_ahead ? spare_command_name(number) : connection_command_name(number)};
  for (const std::string& a : connection_args(options)) args.push_back(a);
  const std::string conn_var = std::string(kEnvConnPrefix) + "=";
  const std::string client_var = std::string(kEnvClientPrefix) + "=";
  const std::string spare_var = std::string(kEnvSpareChannel) + "=";
  // The variables below are this connection's own; what the server inherited of them is dropped.
  auto is_ours = [](const char* entry) {
    for (const char* name : {kEnvConnPrefix, kEnvClientPrefix, kEnvSpareChannel, kEnvServerPid, kEnvClientHello, kEnvAhead}) {
      size_t n = strlen(name);
      if (strncmp(entry, name, n) == 0 && entry[n] == '=')
        return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (!is_ours(*e))
      env.push_back(*e);
  env.push_back(conn_var + new_prefix);
  if (spare_channel >= 0)
    env.push_back(spare_var + std::to_string(spare_channel));
  else
    env.push_back(client_var + client_prefix);
  env.push_back(std::string(kEnvServerPid) + "=" + std::to_string(getpid()));
  if (spare_channel < 0 && !m_helloHex.empty()) env.push_back(std::string(kEnvClientHello) + "=" + m_helloHex);
  if (spare_channel < 0 && m_ahead) env.push_back(std::string(kEnvAhead) + "=1");
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  fflush(stdout);
  pid_t fpid1;
  while ((fpid1 = fork()) < 0) {
    if (!retry) return -1;
    trace("create child process failled. Retry...\n");
    usleep(100 * 1000);
  }
  if (fpid1 > 0) return fpid1;

  // Our copy of the server's link would keep the server's face (and the base prefix's route)
  // alive in the forwarder for as long as this process runs. Lock-free, so safe here.
  mndn_socket->forget_after_fork();
  if (spare_channel >= 0 && go_on_as_copy(number, server_end)) run_connection(new_prefix, client_prefix, spare_channel);
  // The spare's end of its channel outlives the exec (fcntl is async-signal-safe).
  if (spare_channel >= 0) fcntl(spare_channel, F_SETFD, 0);
  execve(self.c_str(), argv.data(), envp.data());
  // No fresh image: say why (one write, no stdio lock in a forked child), then go on in this
  // copy, which works as long as no lock was held at the fork.
  char line[256];
  int n = snprintf(line, sizeof line, "server: cannot start a fresh connection process (execve %s: %s); going on in the forked copy\n",
                   self.c_str(), strerror(errno));
  if (n > 0) {
    ssize_t w = write(STDERR_FILENO, line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);
    (void)w;
  }
  // As a fresh image would be: named as a connection process (the command line exec would have
  // given it, so that it is told from the server), and ending its connection when the server goes.
  set_command_line(args[0]);
  m_serverPid = getppid();
  run_connection(new_prefix, client_prefix, spare_channel);
}

void Socks5Server::run_if_connection_process(const ServerOptions& options) {
  const char* conn = getenv(kEnvConnPrefix);
  const char* client = getenv(kEnvClientPrefix);
  const char* spare = getenv(kEnvSpareChannel);
  if (conn == nullptr || (client == nullptr && spare == nullptr)) return;
  std::string new_prefix = conn, client_prefix = client != nullptr ? client : "";
  int spare_channel = client == nullptr ? atoi(spare) : -1;
  Socks5Server* conn_server = new Socks5Server(options, ConnectionRole{});
  unsetenv(kEnvConnPrefix);
  unsetenv(kEnvClientPrefix);
  unsetenv(kEnvSpareChannel);
  const char* server_pid = getenv(kEnvServerPid);
  conn_server->m_serverPid = server_pid != nullptr ? static_cast<pid_t>(atol(server_pid)) : 0;
  unsetenv(kEnvServerPid);
  const char* hello = getenv(kEnvClientHello);
  conn_server->m_helloHex = hello != nullptr ? hello : "";
  unsetenv(kEnvClientHello);
  conn_server->m_ahead = getenv(kEnvAhead) != nullptr;
  unsetenv(kEnvAhead);
  conn_server->run_connection(new_prefix, client_prefix, spare_channel);
}

namespace {

// A client prefix the connection can answer; otherwise a trace line says why.
bool usable_client_prefix(const std::string& client_prefix) {
  ndn::Name client_name;
  ndn::Status parsed = ndn::Name::fromUri(client_prefix, client_name);
  if (parsed.ok() && !client_name.empty()) return true;
  trace("client_prefix \"%s\" is not a usable NDN name (%s); connection dropped\n",
        client_prefix.c_str(), parsed.ok() ? "no name components" : parsed.toString().c_str());
  return false;
}

}  // namespace

void Socks5Server::run_connection(const std::string& new_prefix, std::string client_prefix, int spare_channel) {
  const std::string number = new_prefix.substr(listen_prefix.size());
  const bool spare = spare_channel >= 0;
  // A connection paired ahead is nobody's until its application's first bytes come: named as a
  // spare until then.
  if (spare || m_ahead)
    spare_connection::name_as_spare();
  else
    set_connection_process_name(number);
  set_trace_connection(number);
  // The server reaps its children itself; this process keeps the default.
  signal(SIGCHLD, SIG_DFL);

  if (!spare) {
    trace("child process beginning: \n");
    if (!usable_client_prefix(client_prefix)) end_process(0);
  }

  Ndn_socket& ndn_socket = *new_connection_socket();
  ndn_socket.set_inline_messages(true);
  // A spare's socket takes nobody's messages before its client is known.
  if (spare) ndn_socket.refuse_until_peer();
  // Deadlines, and the end of the server: the connection is reset at both ends.
  RelayLink* relay = new RelayLink();
  std::atomic<RelayLink*> relaying{nullptr};
  auto on_expire = [&ndn_socket, &relaying](const std::string& why) {
    trace("connection reset: %s\n", why.c_str());
    // The stream first, so that no relay thread takes the target's end for a clean one.
    ndn_socket.abort();
    if (RelayLink* l = relaying.load()) l->abort_target();
  };
  // Paired ahead, the handshake's time starts with the application's first bytes; until then the
  // wait for them has a limit of its own.
  auto start_watch = [&] {
    if (m_ahead)
      g_watch = new ConnectionWatch(std::chrono::milliseconds(options.ahead_wait_ms),
                                    std::chrono::milliseconds(options.idle_timeout_ms), m_serverPid, on_expire,
                                    "no application came to the connection paired ahead within " +
                                        std::to_string(options.ahead_wait_ms / 1000) + " s");
    else
      g_watch = new ConnectionWatch(std::chrono::milliseconds(options.handshake_timeout_ms),
                                    std::chrono::milliseconds(options.idle_timeout_ms), m_serverPid, on_expire);
  };
  // A spare's time limits start with its client.
  if (!spare) start_watch();
  ndn::Status face = ndn_socket.face_status();
  if (!face.ok()) {
    trace("connection socket cannot reach the forwarder: %s\n", face.toString().c_str());
    end_connection(&ndn_socket);
  }
  ndn_socket.listen(new_prefix.c_str());
  // The client addresses its greeting to the connection prefix as soon as it has read it: the
  // route has to be in place before the prefix is handed out.
  ndn::Status reg = ndn_socket.wait_registered(10000);
  if (!reg.ok()) {
    trace("cannot register %s: %s\n", new_prefix.c_str(), reg.toString().c_str());
    end_connection(&ndn_socket);
  }
  ServerSigner signer;
  if (spare) {
    signer = load_server_signer(options);
    // Ready: from here on the spare is the process that a client of this number gets.
    // A spare whose socket ended (the forwarder went away) is of no use to a client.
    auto usable = [&ndn_socket] { return ndn_socket.ending() == StreamEnd::Open; };
    if (!spare_connection::wait_for_client(spare_channel, client_prefix, m_helloHex, m_ahead, usable))
      end_connection(&ndn_socket);
    if (!m_ahead) {
      set_connection_process_name(number);
      become_connection_command(number);
    }
    ndn_socket.restamp();
    trace("child process beginning: \n");
    start_watch();
    if (!usable_client_prefix(client_prefix)) end_connection(&ndn_socket);
  }
  ndn_socket.set_daddr(client_prefix.c_str());
  trace("new server ndnsocket's daddr :%s\n", ndn_socket.get_daddr().c_str());
  trace("new_prefix: %s\n", new_prefix.c_str());
  if (!answer_rendezvous(ndn_socket, options, new_prefix, RendezvousRequest{client_prefix, m_helloHex, ""}, &signer))
    end_connection(&ndn_socket);
  // The client fetches the connection prefix at once; say so when nothing does.
  if (!ndn_socket.wait_fetched(kFirstFetchWaitMs))
    trace("the client has not fetched the connection prefix within %d s: check that its forwarder routes "
          "%s to this server's forwarder\n", kFirstFetchWaitMs / 1000, new_prefix.c_str());

  int first = -1;
  if (m_ahead) {
    uint8_t b = 0;
    if (ndn_socket.read(reinterpret_cast<char*>(&b), 1) <= 0) {
      trace("the connection paired ahead ended before an application came: %s\n", stream_end_text(ndn_socket.ending()));
      end_connection(&ndn_socket);
    }
    first = b;
    // The handshake's deadline runs from here, on the same watch: no thread is made on the way.
    g_watch->restart_handshake(std::chrono::milliseconds(options.handshake_timeout_ms));
    set_connection_process_name(number);
    become_connection_command(number);
    m_ahead = false;
    m_holdMethodReply = true;
  }
  ConnectionWatch* watch = g_watch;

  if (ndn_negotShake(ndn_socket, first) > 0) {
    trace("negotShake error\n");
    write_end_of_stream(ndn_socket);
    end_connection(&ndn_socket);
  }
  std::pair<int, int> pairval = ndn_connShake(ndn_socket);
  if (pairval.second > 0) {
    trace("connShake error\n");
    if (pairval.first >= 0) ::close(pairval.first);
    flush_method_reply(ndn_socket);
    write_end_of_stream(ndn_socket);
    end_connection(&ndn_socket);
  }
  int remote_sockfd = pairval.first;
  trace("Data transmission is beginning.\n");

  RelayLink& link = *relay;
  link.ndn_socket = &ndn_socket;
  link.remote_sockfd = remote_sockfd;
  link.watch = watch;
  relaying.store(relay);
  watch->handshake_done();

  pthread_t ptid1, ptid2;
  if (pthread_create(&ptid1, nullptr, &Socks5Server::ndn_thread1, &link) != 0) {
    trace("cannot start relay thread 1\n");
    write_end_of_stream(ndn_socket);
    ::close(remote_sockfd);
    end_connection(&ndn_socket);
  }
  if (pthread_create(&ptid2, nullptr, &Socks5Server::ndn_thread2, &link) != 0) {
    trace("cannot start relay thread 2\n");
    // Relay thread 1 ends on the closed socket and gives up its share of the target.
    write_end_of_stream(ndn_socket);
    link.close_ndn();
    pthread_join(ptid1, nullptr);
    ::close(remote_sockfd);
    end_connection(&ndn_socket);
  }
  pthread_join(ptid1, nullptr);
  pthread_join(ptid2, nullptr);
  trace("child process exit()\n");
  end_connection(&ndn_socket);
}

int Socks5Server::ndn_negotShake(Ndn_socket& ndn_socket, int first) {
  trace("ndn_negotShake before read\n");
  uint8_t buf2[2];
  if (first >= 0) buf2[0] = static_cast<uint8_t>(first);
  if (read_full(ndn_socket, buf2 + (first >= 0 ? 1 : 0), first >= 0 ? 1 : 2) < 0) {
    trace("cannot get version-nmethod\n");
    return 1;
  }
  int v = as_char(buf2[0]), nm = as_char(buf2[1]);
  if (buf2[0] != socks_vision) {
    // Not a SOCKS5 client: it would not understand a SOCKS5 reply, so none is sent.
    trace("socks version is wrong\n");
    trace("version-nmethod: %x--%c %x--%c \n", v, v, nm, nm);
    return 1;
  }
  if (buf2[1] == 0) {
    trace("nmethod is wrong\n");
    trace("version-nmethod: %x--%c %x--%c \n", v, v, nm, nm);
    uint8_t refuse[2] = {socks_vision, kNoAcceptableMethod};
    ndn_socket.write(refuse, 2);
    return 1;
  }
  trace("version-nmethod: %x %x \n", v, nm);

  int nmethods = buf2[1];
  uint8_t methods[255];
  if (read_full(ndn_socket, methods, nmethods) < 0) {
    trace("cannot get the methods\n");
    return 1;
  }
  int m_flag = 0;
  for (int i = 0; i < nmethods; ++i) {
    if (methods[i] == 0) m_flag = 1;
    trace("nmethods: %x\n", as_char(methods[i]));
  }
  if (m_flag == 0) {
    trace("methods donot have 0\n");
    uint8_t refuse[2] = {socks_vision, kNoAcceptableMethod};
    ndn_socket.write(refuse, 2);
    return 1;
  }
  if (m_holdMethodReply) {
    m_methodReplyHeld = true;   // goes with the CONNECT reply
    return 0;
  }
  uint8_t msg2[2] = {socks_vision, ui0};
  if (ndn_socket.write(msg2, 2) < 0) {
    trace("cannot send socks-methond-reply\n");
    return 1;
  }
  return 0;
}

int Socks5Server::write_reply(Ndn_socket& ndn_socket, const uint8_t* reply, int len) {
  if (!m_methodReplyHeld) return ndn_socket.write(reply, len) < 0 ? -1 : len;
  m_methodReplyHeld = false;
  uint8_t both[2 + 4 + 16 + 2];
  if (len < 0 || len > static_cast<int>(sizeof both) - 2) return -1;
  both[0] = socks_vision;
  both[1] = ui0;
  memcpy(both + 2, reply, static_cast<size_t>(len));
  return ndn_socket.write(both, len + 2) < 0 ? -1 : len;
}

// Over this tunnel a client learns that its request failed only from a reply: the layout is
// that of the success reply with ATYP 1 and a zero address and port.
void Socks5Server::write_failure_reply(Ndn_socket& ndn_socket, uint8_t code) {
  uint8_t rep[10] = {socks_vision, code, 0, 1, 0, 0, 0, 0, 0, 0};
  write_reply(ndn_socket, rep, static_cast<int>(sizeof rep));
}

void Socks5Server::flush_method_reply(Ndn_socket& ndn_socket) {
  if (!m_methodReplyHeld) return;
  m_methodReplyHeld = false;
  uint8_t msg[2] = {socks_vision, ui0};
  ndn_socket.write(msg, 2);
}

std::pair<int, int> Socks5Server::ndn_connShake(Ndn_socket& ndn_socket) {
  int flag = 0;
  uint8_t buf4[4];
  if (read_full(ndn_socket, buf4, 4) < 0) {
    trace("cannot get version-cmd-_-addressType\n");
    return {-1, 1};
  }
  int ver = as_char(buf4[0]), cmdc = as_char(buf4[1]), atyp = as_char(buf4[3]);
  trace("version-cmd-_-addressType: %x %x %x \n", ver, cmdc, atyp);
  if (buf4[0] != socks_vision) {
    trace("version is wrong. version-cmd-_-addressType: %x %x %x \n", ver, cmdc, atyp);
    // The client spoke SOCKS5 in its greeting, so it can read a SOCKS5 failure reply.
    write_failure_reply(ndn_socket, socks_reply::kGeneralFailure);
    return {-1, 1};
  }
  uint8_t cmd = buf4[1];
  if (cmd != 1) {
    trace("cmd is not 1\n");
    write_failure_reply(ndn_socket, socks_reply::kCommandNotSupported);
    return {-1, 1};
  }
  uint8_t addressType = buf4[3];
  uint8_t request[4 + 1 + 255 + 2] = {};
  memcpy(request, buf4, 4);
  SocksTarget target;
  RequestParse parsed = parse_connect_request(request, 4, target);
  if (parsed.check == RequestCheck::BadAddressType) {
    trace("address is not ipv4, ipv6 or a domain name\n");
    write_failure_reply(ndn_socket, socks_reply::kAddressTypeNotSupported);
    return {-1, 1};
  }
  if (!read_target_fields(ndn_socket, request, addressType)) return {-1, 1};
  parsed = parse_connect_request(request, sizeof request, target);
  if (parsed.check != RequestCheck::Complete) {
    trace("domain name is empty or holds a zero byte\n");
    write_failure_reply(ndn_socket, socks_reply::kHostUnreachable);
    return {-1, 1};
  }

  int remote_sockfd = -1;
  try {
    OpenedTarget opened = open_target(target, options.rules, options.connect_timeout_ms);
    remote_sockfd = opened.fd;
    if (opened.fd < 0) {
      write_failure_reply(ndn_socket, opened.rep);
      return {remote_sockfd, 1};
    }
    uint8_t connRrt[4 + 16 + 2];
    int reply_len = build_success_reply(remote_sockfd, socks_vision, ui0, connRrt);
    if (write_reply(ndn_socket, connRrt, reply_len) < 0) {
      trace("cannot send url-reply\n");
      return {remote_sockfd, 1};
    }
  } catch (const std::exception&) {
    // Always the IPv4 layout: 10 bytes are a well-formed reply only with ATYP 1.
    uint8_t err[10] = {socks_vision, ui5, ui0, kAtypIpv4, ui0, ui0, ui0, ui0, ui0, ui0};
    if (write_reply(ndn_socket, err, 10) < 0) {
      trace("cannot send url-err-reply\n");
      return {remote_sockfd, 1};
    }
    flag = 1;
    return {remote_sockfd, flag};
  }
  return {remote_sockfd, flag};
}

void* Socks5Server::ndn_thread1(void* val) {
  RelayLink* link = static_cast<RelayLink*>(val);
  Ndn_socket* ndn_socketp = link->ndn_socket;
  int remote_sockfd = link->remote_sockfd;
  bool end_of_stream = false;
  // Sent to the target straight from the socket's ring: no copy on the way. A small message goes
  // out from the socket's face thread as it arrives (what the target's socket does not take at
  // once is left to this thread), so that it does not wait for this thread to wake.
  const std::function<int(const char*, int)> sink = [remote_sockfd](const char* p, int n) {
    return send_all(remote_sockfd, p, n);
  };
  const std::function<int(const char*, int)> direct = [remote_sockfd](const char* p, int n) {
    return send_now(remote_sockfd, p, n);
  };
  for (;;) {
    int datalen = ndn_socketp->read_with(kRelayBufSize, sink, &direct);
    trace_message("**************recv from ndn_socket datalen = %d\n", datalen);
    if (datalen == 0) {
      end_of_stream = true;
      break;
    }
    if (datalen < 0 && datalen != R_Queue::TAKE_SINK_FAILED) break;
    int send_len = datalen == R_Queue::TAKE_SINK_FAILED ? -1 : datalen;
    trace_message("****************send to remote_sockfd len = %d\n", send_len);
    if (send_len < 0) {
      if (!link->reset_target.load()) {
        // The target reset its connection: the client sees a reset too.
        trace("the target reset the connection; resetting the stream\n");
        link->ndn_closed.store(true);
        ndn_socketp->abort();
      }
      break;
    }
    link->moved();
  }
  trace(">>>>>>>>>>>>>>>>>>>>thread1 end\n");
  if (end_of_stream) {
    // The client is done sending; the target may still answer, and relay thread 2 carries that
    // answer and closes the socket. A reset or a vanished client still ends it all.
    shutdown(remote_sockfd, SHUT_WR);
    ndn_socketp->wait_end();
  }
  if (stream_aborted(*link)) {
    trace("the client's stream ended: %s; resetting the target\n", stream_end_text(ndn_socketp->ending()));
    link->abort_target();
  } else if (!end_of_stream) {
    link->close_ndn();
    // Wakes relay thread 2 if the target has not closed yet (after a failed send).
    shutdown(remote_sockfd, SHUT_RDWR);
  }
  link->release_target();
  return nullptr;
}

void* Socks5Server::ndn_thread2(void* val) {
  RelayLink* link = static_cast<RelayLink*>(val);
  Ndn_socket* ndn_socketp = link->ndn_socket;
  int remote_sockfd = link->remote_sockfd;
  char* data = static_cast<char*>(malloc(kRelayBufSize));
  if (data == nullptr) {
    trace("relay thread 2: cannot allocate its buffer\n");
  } else {
    for (;;) {
      ssize_t got = recv(remote_sockfd, data, kRelayBufSize, 0);
      if (got < 0 && errno == EINTR) continue;
      int datalen = static_cast<int>(got);
      trace_message("************recv from remote_sock datalen = %d\n", datalen);
      if (datalen <= 0) {
        if (datalen < 0 && (errno == ECONNRESET || errno == EPIPE) && !link->reset_target.load()) {
          // The target reset its connection: the client sees a reset too, not an end of stream.
          trace("the target reset the connection; resetting the stream\n");
          link->ndn_closed.store(true);
          ndn_socketp->abort();
        }
        break;
      }
      int send_len = ndn_socketp->write(data, datalen);
      trace_message("**************send to ndn_socket len = %d\n", send_len);
      if (send_len < 0) break;  // the stream failed: nobody takes the target's bytes
      link->moved();
    }
  }
  if (!link->ndn_closed.load() && !stream_aborted(*link)) write_end_of_stream(*ndn_socketp);
  trace(">>>>>>>>>>>>>>>>>>>>thread2 end\n");
  free(data);
  link->close_ndn();
  link->release_target();
  return nullptr;
}
