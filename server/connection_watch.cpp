#include "server/connection_watch.hpp"

#include <unistd.h>

#include <cstdio>

ConnectionWatch::ConnectionWatch(std::chrono::milliseconds handshake, std::chrono::milliseconds idle, pid_t server,
                                 std::function<void(const std::string&)> on_expire, std::string waiting_text)
    : m_handshakeMs(handshake.count()), m_idle(idle), m_server(server), m_onExpire(std::move(on_expire)),
      m_start(now_ms()), m_waitingText(std::move(waiting_text)), m_waiting(!m_waitingText.empty()), m_last(now_ms())
{
  m_thread = std::thread([this] { watch(); });
  m_thread.detach();
}

namespace {
std::string seconds_text(int64_t ms)
{
  char buf[32];
  snprintf(buf, sizeof buf, "%g", static_cast<double>(ms) / 1000.0);
  return buf;
}
} // namespace

int64_t ConnectionWatch::now_ms()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

void ConnectionWatch::handshake_done()
{
  // Stored before m_relaying, so a watch that sees relaying does not measure idle time from the
  // construction.
  m_last.store(now_ms());
  m_relaying.store(true);
}

void ConnectionWatch::restart_handshake(std::chrono::milliseconds handshake)
{
  // The start first: a look between the two stores sees the new start with the old limit (the
  // longer wait), never the old start with the new one.
  m_waiting.store(false);
  m_start.store(now_ms());
  m_handshakeMs.store(handshake.count());
}

void ConnectionWatch::activity() { m_last.store(now_ms()); }

void ConnectionWatch::stop()
{
  // Waits for a running on_expire; calling stop from inside on_expire would therefore deadlock.
  std::lock_guard<std::mutex> lk(m_mutex);
  m_stopped = true;
}

void ConnectionWatch::watch()
{
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int64_t now = now_ms();
    std::string why;
    if (m_server > 0 && ::getppid() != m_server) {
      why = "the server ended";
    } else if (!m_relaying.load() && now - m_start.load() >= m_handshakeMs.load()) {
      why = m_waiting.load() ? m_waitingText
                             : "the SOCKS5 handshake was not done within " + seconds_text(m_handshakeMs.load()) + " s";
    } else if (m_relaying.load() && m_idle.count() > 0 && now - m_last.load() >= m_idle.count()) {
      why = "no byte moved for " + seconds_text(m_idle.count()) + " s";
    }
    if (!why.empty()) {
      std::lock_guard<std::mutex> lk(m_mutex);
      if (!m_stopped)
        m_onExpire(why);
      return;
    }
  }
}
