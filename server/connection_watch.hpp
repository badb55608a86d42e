// ConnectionWatch: the time limits of one connection process, and the end of its server.
//
// The SOCKS5 handshake must be done within `handshake` of the start; once relaying, when `idle`
// is above zero, the relay ends after `idle` without a byte in either direction; and when the
// server process that started this one is gone, the connection ends with it. A thread of its
// own looks every 200 ms and calls on_expire once, with the reason as a trace text, when one of
// these happens. The owner ends the connection from there.
//
// Thread contract: handshake_done and activity may be called from any thread; on_expire runs on
// the watch's thread. The object lives until the process ends (it is never destroyed).
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class ConnectionWatch {
public:
  using Clock = std::chrono::steady_clock;

  // waiting_text: the expiry's text while the first handshake limit runs ("": the usual one).
  ConnectionWatch(std::chrono::milliseconds handshake, std::chrono::milliseconds idle, pid_t server,
                  std::function<void(const std::string&)> on_expire, std::string waiting_text = "");
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  void handshake_done();
  // The handshake's time starts again now, with this limit, and the text of its expiry becomes
  // the usual one (a connection paired ahead: its wait for the application ends with the first
  // bytes). No thread is made for it.
  void restart_handshake(std::chrono::milliseconds handshake);
  // A byte moved: the idle time starts again.
  void activity();
  // The connection ends by other means: on_expire will not run (any run of it that began has
  // returned when this returns), so what it touches may go.
  void stop();

private:
  void watch();
  static int64_t now_ms();

  std::atomic<int64_t> m_handshakeMs;
  const std::chrono::milliseconds m_idle;
  const pid_t m_server;
  std::function<void(const std::string&)> m_onExpire;
  std::atomic<int64_t> m_start;
  const std::string m_waitingText;
  std::atomic<bool> m_waiting;
  std::atomic<bool> m_relaying{false};
  std::atomic<int64_t> m_last;
  std::mutex m_mutex;  // held while on_expire runs
  bool m_stopped = false;
  std::thread m_thread;
};
