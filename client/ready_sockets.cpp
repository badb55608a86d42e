#include "client/ready_sockets.hpp"

#include "client/prefix_nonce.hpp"
#include "client/trace.hpp"
#include "varnel/rendezvous_ahead.hpp"
#include "varnel/secure/warm_up.hpp"

#include <chrono>
#include <new>
#include <system_error>

namespace client {
namespace {

constexpr int kRegisterTimeoutMs = 5000;
// A server fetches a rendezvous at once; one not fetched by then finds no server.
constexpr int kAheadFetchMs = 3000;
// A server's answer comes at once too; a later one is read by the tunnel that takes the socket.
constexpr int kAheadAnswerMs = 3000;
// After a socket could not be made (no forwarder, say) the next try waits this long; tunnels
// meanwhile make their own and report the failure.
constexpr auto kRetryAfter = std::chrono::seconds(1);
// The longest a tunnel's set-up holds the making of the next socket back.
constexpr auto kHoldAtMost = std::chrono::milliseconds(50);

} // namespace

ReadySockets::ReadySockets(const TunnelParams& params, std::string prefix_root, size_t depth, bool ahead)
  : m_params(params), m_root(std::move(prefix_root)), m_depth(depth), m_ahead(ahead)
{
  if (m_depth == 0)
    return;
  try {
    m_thread = std::thread(&ReadySockets::run, this);
  } catch (const std::system_error& e) {
    trace(std::string("no sockets made ahead: cannot start their thread: ") + e.what());
  }
}

ReadySockets::~ReadySockets()
{
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_cv.notify_all();
  if (m_thread.joinable())
    m_thread.join();
  for (auto& r : m_ready)
    r.second->socket->close();
}

std::unique_ptr<ReadySocket> ReadySockets::take(uint64_t id)
{
  std::unique_ptr<ReadySocket> out;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (id >= m_next && !(m_making && m_makingId == id))
      m_next = id + 1;   // not begun: never made ahead now
    m_cv.wait(lock, [&] { return !(m_making && m_makingId == id); });
    auto it = m_ready.find(id);
    if (it != m_ready.end()) {
      out = std::move(it->second);
      m_ready.erase(it);
      if (!m_ready.empty()) {
        m_held.insert(id);
        m_holdUntil = std::chrono::steady_clock::now() + kHoldAtMost;
      }
    }
  }
  m_cv.notify_all();   // room for the next one
  if (out && out->socket->ending() != StreamEnd::Open) {
    out->socket->close();   // its link to the forwarder ended while it waited
    out.reset();
  }
  if (out && !out->ahead)
    out->socket->restamp();   // stamps follow the order in which streams begin
  return out;
}

void ReadySockets::rendezvous_answered()
{
  m_aheadWorks.store(true);
}

void ReadySockets::settled(uint64_t id)
{
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_held.erase(id) == 0)
      return;
  }
  m_cv.notify_all();
}

void ReadySockets::run()
{
  // The crypto's first use costs milliseconds: spent before the first connection.
  if (m_params.secure != secure::Mode::Off)
    secure::warmUp();
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_cv.wait(lock, [&] { return m_stop || m_ready.size() < m_depth; });
    if (m_stop)
      return;
    // Held back while a tunnel's set-up runs, unless the pool ran dry meanwhile.
    if (!m_held.empty() &&
        m_cv.wait_until(lock, m_holdUntil, [&] { return m_stop || m_held.empty() || m_ready.empty(); }) == false)
      m_held.clear();   // the longest hold passed
    if (m_stop)
      return;
    uint64_t id = m_next++;
    m_making = true;
    m_makingId = id;
    lock.unlock();
    std::unique_ptr<ReadySocket> r = make(id);
    lock.lock();
    m_making = false;
    bool made = r != nullptr;
    if (made)
      m_ready[id] = std::move(r);
    m_cv.notify_all();
    if (!made && !m_stop)
      m_cv.wait_for(lock, kRetryAfter, [&] { return m_stop; });
  }
}

std::unique_ptr<ReadySocket> ReadySockets::make(uint64_t id)
{
  std::unique_ptr<ReadySocket> r(new (std::nothrow) ReadySocket());
  std::string nonce;
  if (!r || !prefix_nonce(nonce))
    return nullptr;
  r->client_prefix = m_root + std::to_string(id) + "-" + nonce;
  r->socket.reset(new (std::nothrow) Ndn_socket());
  if (!r->socket || !r->socket->face_status())
    return nullptr;
  r->socket->set_inline_messages(true);
  r->socket->listen(r->client_prefix.c_str());
  TunnelParams p = m_params;
  p.id = id;
  p.client_prefix = r->client_prefix;
  std::string why;
  ndn::Status st = r->socket->wait_registered(kRegisterTimeoutMs);
  if (!st)
    why = "registration of " + r->client_prefix + " failed: " + st.message();
  if (!st || !r->keyed.start(p, r->rendezvous, why)) {
    trace("[" + std::to_string(id) + "] no socket made ahead: " + why);
    r->socket->close();
    return nullptr;
  }
  if (m_ahead && m_aheadWorks.load()) {
    r->socket->set_daddr(m_params.server_base.c_str());
    r->socket->write(rendezvous_ahead::marked(r->rendezvous));
    // The server's answer tells that it took the rendezvous as surely as the fetch does: a
    // rendezvous taken from our announcement counts as fetched only once the announcement's own
    // answer is back, and on a lossy path that answer may be lost (the announcement goes again
    // a second later) while the server's answer came.
    std::string answer;
    int n = r->socket->read_message(answer, kAheadFetchMs);
    if (n <= 0 && !r->socket->wait_fetched(0)) {
      trace("[" + std::to_string(id) + "] nothing fetched the rendezvous made ahead within " +
            std::to_string(kAheadFetchMs / 1000) + " s: the next connections send theirs when they come");
      m_aheadWorks.store(false);
      r->socket->abort();
      return nullptr;
    }
    r->ahead = true;
    if (n == R_Queue::TAKE_TIMED_OUT)
      n = r->socket->read_message(answer, kAheadAnswerMs);
    if (n == R_Queue::TAKE_TIMED_OUT)
      return r;
    if (n <= 0 || !r->keyed.finish(*r->socket, p, answer, r->connection_prefix, why, r->note)) {
      trace("[" + std::to_string(id) + "] the server did not take the rendezvous made ahead" +
            (n > 0 ? ": " + why : std::string()));
      r->socket->abort();
      return nullptr;
    }
    r->answered = true;
  }
  return r;
}

} // namespace client
