#include "client/tunnel.hpp"

#include "client/trace.hpp"
#include "client/keyed_rendezvous.hpp"
#include "client/local_greeting.hpp"
#include "client/ready_sockets.hpp"
#include "varnel/ndn_socket.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace client {
namespace {

// The largest message the server's relay writes: it always fits an empty ring whole.
constexpr int kMaxMessage = 7290880;
constexpr int kRegisterTimeoutMs = 5000;
// The server answers a rendezvous from a freshly forked process, which may take up to 10 s for its
// own registration; a lost answer must not keep the application waiting for ever, and an answer
// that comes after we gave up leaves a server process waiting for our greeting.
constexpr auto kRendezvousTimeout = std::chrono::seconds(30);
// How long the rendezvous message may wait for its first fetch before the trace says so.
constexpr int kFirstFetchWaitMs = 5000;
// After the server's end of stream the application gets this long to close before we stop
// reading from it (closing with unread input would reset the connection and could cost it the
// last bytes of the answer).
constexpr auto kDrainTimeout = std::chrono::seconds(5);
// The server reads a rendezvous message into 1000 bytes; a connection prefix is no longer.
constexpr size_t kMaxPrefixLen = 1000;
// An application that connects and does not authenticate in this time is dropped.
constexpr int kAuthTimeoutMs = 30000;
// The greeting a connection sends the server when it answered the application's itself.
constexpr char kOwnGreeting[3] = {5, 1, 0};
// The longest the server's greeting waits for the application's first bytes to go with.
constexpr int kHoldGreetingMs = 1000;

bool usable_prefix(const std::string& p)
{
  if (p.empty() || p.size() > kMaxPrefixLen || p[0] != '/')
    return false;
  for (unsigned char c : p)
    if (c < 0x21 || c == 0x7f)
      return false;
  return true;
}

// Is base (the segment base the answer came from, "{prefix}/{stamp}/") that of prefix?
bool is_sender_prefix(const std::string& prefix, const std::string& base)
{
  if (base.size() <= prefix.size() + 1 || base.compare(0, prefix.size(), prefix) != 0 || base[prefix.size()] != '/')
    return false;
  return base.find('/', prefix.size() + 1) == base.size() - 1;
}

// send() until every byte is out; false on error (the application is gone).
bool send_all(int fd, const char* data, size_t len, int& err)
{
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      err = errno;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// send() without waiting: the bytes the socket took now (maybe 0), or -1 on error.
ssize_t send_now(int fd, const char* data, size_t len, int& err)
{
  size_t sent = 0;
  while (sent < len) {
    ssize_t n = ::send(fd, data + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        break;
      err = errno;
      return -1;
    }
    sent += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(sent);
}

class Tunnel {
public:
  explicit Tunnel(const TunnelParams& p)
    : m_p(p), m_tag("[" + std::to_string(p.id) + "] ")
  {
  }

  void run();

private:
  void up();           // application -> server
  void relay_down();   // server -> application
  // The second thread: reads the rendezvous answer, then takes one relay direction (see run).
  void rendezvous_answer();
  // Whoever of the two threads is done last with its part of the set-up (the greeting, the
  // answer) writes the server's greeting and relays up; the other relays down, so that the
  // greeting never waits for a thread to wake.
  void start_up();
  // Paired ahead, for a greeting not answered here: the application gets what the server would
  // have answered, the server an end of stream.
  void refuse_greeting(const std::string& greeting);
  // Writes the server's greeting held for the application's first bytes, if it is still held.
  void send_held_greeting();
  // The answer's checks and trace lines (n, keyed, why: what reading it gave); true when its
  // connection prefix is taken.
  bool check_answer(int n, bool keyed, const std::string& prefix, const std::string& why, const std::string& note);
  // The rest of run() for a socket whose answer came ahead (m_answered): everything is known, so
  // no thread stands between the application's greeting, the server's and the request.
  void run_answered();
  void log(const std::string& s) const { trace(m_tag + s); }
  void end_socket();
  // The tunnel's last steps, once both directions are done: socket, application, trace line.
  void finish();
  // Starts `fn` on thread `t`; when no thread can be made, says so and ends the socket and the
  // application's connection (false).
  bool spawn(std::thread& t, void (Tunnel::*fn)());
  // The application's side ended abortively (reset, or gone while we wrote): so does the stream.
  void abort_stream(const std::string& why);
  void close_app();
  bool authenticate();       // RFC 1929 with the application, before any NDN traffic
  // Whether the server's answer to the greeting sent for the application is 5, 0 (relay_down()
  // drops it from the first bytes the server sends).
  static bool method_accepted(const char reply[2]);
  // The socket, registered on the client prefix, and the rendezvous message: the one made ahead
  // for this connection, or made now. False (traced) when there is none.
  bool open_socket(std::unique_ptr<ReadySocket> ready, std::string& rendezvous);

  TunnelParams m_p;
  std::string m_tag;
  // The socket owns an 8 MB ring that stays untouched (unmapped) until data arrives, so an idle
  // connection costs little; it lives on the heap for that reason.
  std::unique_ptr<Ndn_socket> m_sock;
  KeyedRendezvous m_keyed;
  // The rendezvous went ahead (ReadySocket::ahead): its connection process waits for our first
  // bytes, which are the greeting of method 0 sent as soon as the answer is read; the
  // application's greeting is answered here, whatever it offers, as the server would.
  bool m_ahead = false;
  // Its answer was read and checked ahead as well (ReadySocket::answered).
  bool m_answered = false;
  std::string m_answer_note;

  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_have_prefix = false;   // rendezvous_answer() got the connection prefix
  bool m_rdv_failed = false;    // rendezvous_answer() got no usable answer
  bool m_greeting_done = false; // run() has the greeting (m_greeting) or answered it
  std::string m_greeting;       // the application's greeting, to go to the server as it is
  bool m_up_done = false;
  // The greeting was answered here: the server's method reply is dropped. Set before the
  // server's greeting is written, read once the server's first bytes came.
  std::atomic<bool> m_local_greeting{false};
  std::string m_conn_prefix;
  // The greeting of method 0 for the server, written in front of the application's first bytes
  // (start_up sets it, up or refuse_greeting sends it; the thread that runs up() after the other
  // made it, under m_mutex).
  std::string m_held_greeting;

  std::atomic<bool> m_aborting{false};      // one side failed: stop both directions
  std::atomic<bool> m_reset_app{false};     // the stream ended abortively: reset the application
  std::atomic<bool> m_server_ended{false};  // the server's stream ended
  uint64_t m_bytes_up = 0;                  // written by up() only
  uint64_t m_bytes_down = 0;                // written by down() only
};

void Tunnel::end_socket()
{
  if (m_sock)
    m_sock->close();
}

void Tunnel::finish()
{
  end_socket();
  close_app();
  log("connection closed (" + std::to_string(m_bytes_up) + " bytes up, " +
      std::to_string(m_bytes_down) + " bytes down)");
}

bool Tunnel::spawn(std::thread& t, void (Tunnel::*fn)())
{
  try {
    t = std::thread(fn, this);
    return true;
  } catch (const std::system_error& e) {
    log(std::string("cannot start a relay thread: ") + e.what());
    end_socket();
    ::close(m_p.app_fd);
    return false;
  }
}

void Tunnel::abort_stream(const std::string& why)
{
  log("resetting the stream: " + why);
  m_aborting = true;
  if (m_sock)
    m_sock->abort();
}

void Tunnel::close_app()
{
  if (m_reset_app) {
    // SO_LINGER 0: the application sees a reset, not an end of stream.
    linger lg{1, 0};
    ::setsockopt(m_p.app_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  ::close(m_p.app_fd);
}

bool Tunnel::authenticate()
{
  std::string user;
  FrontAuthResult r = authenticate_application(m_p.app_fd, *m_p.users, kAuthTimeoutMs, user);
  if (r != FrontAuthResult::Ok) {
    log(std::string("application ") + front_auth_text(r) + (user.empty() ? "" : " (user \"" + user + "\")"));
    return false;
  }
  log("application authenticated as \"" + user + "\"");
  return true;
}

bool Tunnel::method_accepted(const char reply[2]) { return reply[0] == 5 && reply[1] == 0; }

bool Tunnel::open_socket(std::unique_ptr<ReadySocket> ready, std::string& rendezvous)
{
  if (ready) {
    m_sock = std::move(ready->socket);
    m_keyed = std::move(ready->keyed);
    rendezvous = std::move(ready->rendezvous);
    m_ahead = ready->ahead;
    m_answered = ready->answered;
    m_conn_prefix = std::move(ready->connection_prefix);
    m_answer_note = std::move(ready->note);
    log("client prefix : " + m_p.client_prefix);
    return true;
  }
  m_sock.reset(new (std::nothrow) Ndn_socket());
  if (!m_sock) {
    log("cannot allocate a socket");
    return false;
  }
  ndn::Status st = m_sock->face_status();
  if (!st) {
    log("cannot reach the forwarder: " + st.message());
    error("client: cannot reach the NDN forwarder: " + st.message());
    error("client: check that ndn-forwarder (or NFD) runs, and that NDN_CLIENT_TRANSPORT or "
          "~/.ndn/client.conf names its socket");
    return false;
  }
  m_sock->set_inline_messages(true);
  m_sock->listen(m_p.client_prefix.c_str());
  st = m_sock->wait_registered(kRegisterTimeoutMs);
  if (!st) {
    log("registration of " + m_p.client_prefix + " failed: " + st.message());
    log("the forwarder must accept a route for " + m_p.client_prefix +
        " from this program: check its rules for prefix registrations (rib/register)");
    end_socket();
    return false;
  }
  log("client prefix : " + m_p.client_prefix);
  std::string why;
  if (!m_keyed.start(m_p, rendezvous, why)) {
    log(why);
    end_socket();
    return false;
  }
  return true;
}

void Tunnel::run()
{
  log("accepted connection from " + m_p.peer);
  // Each relayed message goes out at once: no small write waits for the ACK of the one before.
  int one = 1;
  ::setsockopt(m_p.app_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Taken first, also by a connection that goes no further: the pool waits for every number.
  std::unique_ptr<ReadySocket> ready = m_p.ready ? m_p.ready->take(m_p.id) : nullptr;
  if (ready)
    m_p.client_prefix = ready->client_prefix;
  if (m_p.users && !authenticate()) {
    ::close(m_p.app_fd);
    log("connection closed");
    return;
  }
  std::string rendezvous;
  if (!open_socket(std::move(ready), rendezvous)) {
    ::close(m_p.app_fd);
    return;
  }
  if (m_answered) {
    log("rendezvous sent to : " + m_p.server_base);
    run_answered();
    return;
  }
  if (!m_ahead) {
    m_sock->set_daddr(m_p.server_base.c_str());
    m_sock->write(rendezvous);
  } else {
    m_local_greeting = true;   // the server gets method 0's greeting from us
  }
  log("rendezvous sent to : " + m_p.server_base);
  // A server fetches the rendezvous message at once; a message nobody asks for means nobody
  // listens on the base prefix through this forwarder.
  if (!m_ahead && !m_sock->wait_fetched(kFirstFetchWaitMs) && m_sock->ending() == StreamEnd::Open)
    log("nothing has fetched the rendezvous message within " + std::to_string(kFirstFetchWaitMs / 1000) +
        " s: check that a server runs with -s " + m_p.server_base + " and that this forwarder routes " +
        m_p.server_base + " to it");

  std::thread other;
  if (!spawn(other, &Tunnel::rendezvous_answer))
    return;
  // The greeting is answered here while the rendezvous travels (with -u, authenticate() did).
  // rendezvous_answer() ends this wait when the rendezvous fails first.
  std::string greeting;
  bool answered_here = true;
  if (!m_p.users)
    answered_here = take_greeting(m_p.app_fd, kAuthTimeoutMs, greeting) == GreetingOutcome::Answered;
  if (!m_ahead)
    m_local_greeting = answered_here;
  m_bytes_up += greeting.size();

  bool answered, refused, writer;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_greeting = std::move(greeting);
    m_greeting_done = true;
    writer = m_have_prefix;   // the answer came first: the greeting goes from here
    m_cv.wait_for(lock, kRendezvousTimeout, [this] { return m_have_prefix || m_rdv_failed; });
    answered = m_have_prefix;
    refused = m_rdv_failed;
  }
  if (!answered) {
    if (!refused) {
      log("no connection prefix from the server within " +
          std::to_string(std::chrono::seconds(kRendezvousTimeout).count()) + " s");
      if (m_sock->send_unfetched_bytes() == 0)
        log("the server fetched the rendezvous message but its answer never came: check that its "
            "forwarder reaches " + m_p.client_prefix + " and that this one reaches the server's "
            "connection prefixes under " + m_p.server_base);
    } else if (stream_end_is_abort(m_sock->ending())) {
      log(std::string("no server: ") + stream_end_text(m_sock->ending()));
    }
    m_aborting = true;
    end_socket();   // wakes rendezvous_answer() if it still waits
    other.join();
    ::close(m_p.app_fd);
    log("connection closed");
    return;
  }
  if (m_ahead) {
    // The answer's thread sent the server its greeting and relays down.
    if (answered_here)
      up();
    else
      refuse_greeting(m_greeting);
  } else if (writer) {
    start_up();
    up();
  } else {
    relay_down();
  }
  other.join();
  finish();
}

void Tunnel::start_up()
{
  m_sock->set_daddr(m_conn_prefix.c_str());
  log("connection prefix : " + m_conn_prefix);
  if (m_local_greeting) {
    // The application's greeting was answered here; the server gets one of its own, in front of
    // the application's request (up): one message, and no write before the request's.
    m_held_greeting.assign(kOwnGreeting, sizeof kOwnGreeting);
  } else if (!m_greeting.empty()) {
    m_sock->write(m_greeting);   // as the application sent it: the server answers
  }
}

void Tunnel::send_held_greeting()
{
  if (m_held_greeting.empty())
    return;
  m_sock->write(m_held_greeting);
  m_held_greeting.clear();
}

void Tunnel::refuse_greeting(const std::string& greeting)
{
  send_held_greeting();   // the server's process learns of its application as before
  std::string reply = server_refusal(greeting);
  int err = 0;
  if (!reply.empty())
    send_all(m_p.app_fd, reply.data(), reply.size(), err);
  log("the application's greeting offers no method the server takes" +
      std::string(reply.empty() ? " (or is no SOCKS5 greeting)" : ""));
  m_sock->write(reply.data(), 0);   // end of stream: the server's process ends
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_up_done = true;
  }
  m_cv.notify_all();
}

void Tunnel::up()
{
  ::pthread_setname_np(::pthread_self(), "tunnel-up");   // either thread may take either direction
  // Untouched until data comes: the pages of a large allocation are mapped on first use.
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kMaxMessage]);
  bool eos_sent = false;
  if (!buf) {
    log("cannot allocate the relay buffer");
    m_aborting = true;
  }
  // The server's greeting goes with the application's first bytes; an application that keeps
  // the server waiting for them does not hold it back longer than kHoldGreetingMs (from then on
  // the server's handshake deadline runs, as it did when the greeting went at once).
  size_t front = 0;
  if (buf && !m_held_greeting.empty()) {
    pollfd pf{m_p.app_fd, POLLIN, 0};
    int ready;
    do
      ready = ::poll(&pf, 1, kHoldGreetingMs);
    while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      send_held_greeting();
    } else {
      front = m_held_greeting.size();
      std::memcpy(buf.get(), m_held_greeting.data(), front);
    }
  }
  while (buf) {
    ssize_t n = ::recv(m_p.app_fd, buf.get() + front, kMaxMessage - front, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n > 0) {
      m_bytes_up += static_cast<uint64_t>(n);
      log("recv from app datalen = " + std::to_string(n));
      if (m_server_ended) {
        // The server closed its socket with its end of stream; nobody would fetch these.
        log("dropped " + std::to_string(n) + " bytes: the server's stream has ended");
        continue;
      }
      int w = m_sock->write(buf.get(), static_cast<int>(n + front));
      if (front > 0) {
        m_held_greeting.clear();
        w = w < 0 ? w : w - int(front);
        front = 0;
      }
      log("send to ndn_socket len = " + std::to_string(w));
      continue;
    }
    if (n == 0) {
      if (!m_aborting && !m_server_ended) {
        send_held_greeting();
        m_sock->write(buf.get(), 0);
        eos_sent = true;
        log("application closed its sending side: end of stream sent");
      }
      break;
    }
    log(std::string("recv from app failed: ") + std::strerror(errno));
    if (!m_reset_app && !m_server_ended)
      abort_stream("the application's connection failed");
    m_aborting = true;
    break;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_up_done = true;
  }
  m_cv.notify_all();
  if (m_aborting) {
    // The server learns by the reset (sent where the failure was seen) that the application is
    // gone, so that its target is reset too.
    (void)eos_sent;
    if (!m_reset_app)
      ::shutdown(m_p.app_fd, SHUT_RDWR);
    end_socket();   // wakes down() from its read
  }
}

bool Tunnel::check_answer(int n, bool keyed, const std::string& prefix, const std::string& why, const std::string& note)
{
  if (n > 0 && !keyed)
    log("connection refused: " + why);
  else if (!note.empty())
    log(note);
  bool ok = keyed && usable_prefix(prefix);
  if (!ok && (keyed || n == 0))
    log("unusable connection prefix from the server (" + std::to_string(prefix.size()) + " bytes)");
  if (ok && !is_sender_prefix(prefix, m_sock->peer_base())) {
    // Only the connection process itself hands out its prefix.
    log("connection prefix " + prefix + " refused: the answer came from " + m_sock->peer_base());
    ok = false;
  }
  if (ok && m_p.ready)
    m_p.ready->rendezvous_answered();
  return ok;
}

void Tunnel::run_answered()
{
  if (!check_answer(1, true, m_conn_prefix, "", m_answer_note)) {
    end_socket();
    ::close(m_p.app_fd);
    log("connection closed");
    return;
  }
  std::string greeting;
  bool answered_here = true;
  bool greeted = m_p.users != nullptr;   // with -u, authenticate() did the negotiation
  // The application's greeting is usually there already: it is answered first, so that the
  // application's request is on its way while the server's greeting goes out.
  pollfd pf{m_p.app_fd, POLLIN, 0};
  if (!greeted && ::poll(&pf, 1, 0) > 0) {
    answered_here = take_greeting(m_p.app_fd, kAuthTimeoutMs, greeting) == GreetingOutcome::Answered;
    greeted = true;
  }
  m_local_greeting = true;
  start_up();   // from these bytes on, the server's process is this connection's
  // An application that has not greeted yet may never send anything: its server process learns
  // of it now, as without the hold.
  if (!greeted)
    send_held_greeting();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_have_prefix = true;
    m_greeting_done = true;
  }
  std::thread down;
  if (!spawn(down, &Tunnel::relay_down))
    return;
  if (!greeted)
    answered_here = take_greeting(m_p.app_fd, kAuthTimeoutMs, greeting) == GreetingOutcome::Answered;
  m_bytes_up += greeting.size();
  if (answered_here)
    up();
  else
    refuse_greeting(greeting);
  down.join();
  finish();
}

void Tunnel::rendezvous_answer()
{
  std::string answer, prefix, why, note;
  int n = m_sock->read_message(answer);
  bool keyed = n > 0 && m_keyed.finish(*m_sock, m_p, answer, prefix, why, note);
  bool ok = check_answer(n, keyed, prefix, why, note);
  bool writer;
  if (ok && m_ahead) {
    // The server's process waits for our first bytes: its greeting goes now, before the
    // application's request may be written.
    m_conn_prefix = prefix;
    start_up();
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (ok) {
      m_conn_prefix = prefix;
      m_have_prefix = true;
    } else {
      m_rdv_failed = true;
    }
    writer = ok && m_greeting_done && !m_ahead;   // the greeting came first: it goes from here
  }
  m_cv.notify_all();
  if (!ok) {
    ::shutdown(m_p.app_fd, SHUT_RD);   // wakes run() if it still reads the greeting
    return;
  }
  if (writer) {
    start_up();
    up();
  } else {
    relay_down();
  }
}

void Tunnel::relay_down()
{
  ::pthread_setname_np(::pthread_self(), "tunnel-down");
  // The application's bytes are sent straight from the socket's ring: no copy on the way. When
  // the greeting was answered here, the server's first two bytes (its method reply) are checked
  // and dropped; that was decided before the greeting was written, so the flag is read once bytes
  // came.
  int n;
  bool first = true;
  bool dropping = false;
  bool bad_reply = false;
  char reply[2];
  int reply_got = 0;
  int messages = 0;   // reads that passed bytes on
  // A small message is passed on by the socket's face thread as it arrives, without waiting for
  // this thread to wake (wait false: it sends what the application's socket takes now and leaves
  // the rest to this thread).
  int err = 0;
  int dropped = 0;
  auto pass_on = [&](const char* p, int len, bool wait) {
    if (first) {
      first = false;
      dropping = m_local_greeting.load();
    }
    int skip = 0;
    if (dropping) {
      skip = std::min(len, 2 - reply_got);
      std::memcpy(reply + reply_got, p, size_t(skip));
      reply_got += skip;
      dropped += skip;
      if (reply_got == 2) {
        dropping = false;
        if (!method_accepted(reply)) {
          bad_reply = true;
          return -1;
        }
      }
    }
    if (skip == len)
      return len;
    if (wait)
      return send_all(m_p.app_fd, p + skip, static_cast<size_t>(len - skip), err) ? len : -1;
    ssize_t sent = send_now(m_p.app_fd, p + skip, static_cast<size_t>(len - skip), err);
    return sent < 0 ? -1 : skip + int(sent);
  };
  const std::function<int(const char*, int)> sink = [&](const char* p, int len) { return pass_on(p, len, true); };
  const std::function<int(const char*, int)> direct = [&](const char* p, int len) { return pass_on(p, len, false); };
  for (;;) {
    err = 0;
    dropped = 0;
    n = m_sock->read_with(kMaxMessage, sink, &direct);
    if (bad_reply || (dropping && reply_got > 0 && n <= 0)) {
      log("the server did not accept the method of the greeting sent for the application");
      m_aborting = true;
      ::shutdown(m_p.app_fd, SHUT_RDWR);   // wakes up(), which closes the socket
      return;
    }
    if (n == R_Queue::TAKE_SINK_FAILED) {
      log(std::string("send to app failed: ") + std::strerror(err));
      // The application is gone: the server stops reading the target and resets it.
      abort_stream("the application is gone");
      ::shutdown(m_p.app_fd, SHUT_RDWR);   // wakes up(), which closes the socket
      break;
    }
    if (n > 0) {
      n -= dropped;
      if (n == 0)
        continue;
    }
    if (n < 0) {
      StreamEnd why = m_sock->ending();
      if (!m_aborting && stream_end_is_abort(why) && why != StreamEnd::Closed) {
        // Reset by the server or its target, the server gone, a fetch given up, the forwarder
        // gone: the application sees a reset.
        log(std::string("connection reset: ") + stream_end_text(why));
        m_reset_app = true;
        m_aborting = true;
        ::shutdown(m_p.app_fd, SHUT_RD);   // wakes up(), which closes the socket
      }
      break;   // else closed here: the application failed or is gone
    }
    if (n == 0) {
      log("end of stream from the server");
      m_server_ended = true;
      ::shutdown(m_p.app_fd, SHUT_WR);
      std::unique_lock<std::mutex> lock(m_mutex);
      if (!m_cv.wait_for(lock, kDrainTimeout, [this] { return m_up_done; })) {
        log("the application did not close; closing it");
        ::shutdown(m_p.app_fd, SHUT_RD);   // wakes up() with 0
      }
      break;
    }
    m_bytes_down += static_cast<uint64_t>(n);
    // The server's first message after its reply: the set-up and the first exchange are over.
    if (++messages == 2 && m_p.ready)
      m_p.ready->settled(m_p.id);
    log("recv from ndn_socket datalen = " + std::to_string(n));
    log("send to app len = " + std::to_string(n));
  }
}

} // namespace

void run_tunnel(const TunnelParams& params)
{
  Tunnel t(params);
  t.run();
  if (params.ready)
    params.ready->settled(params.id);
}

} // namespace client
