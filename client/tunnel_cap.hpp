// TunnelCap: how many tunnels the client runs at once.
//
// Every application connection costs a tunnel (two threads, a face, an NDN prefix). At the cap
// the accept loop waits for a tunnel to end before it takes the next connection, so further
// connections wait in the listen queue of the kernel; a trace line says so once each time the
// cap is reached.
//
// Thread contract: acquire from the accept loop, release from any tunnel thread.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace client {

class TunnelCap {
public:
  explicit TunnelCap(size_t max) : m_max(max == 0 ? 1 : max) {}
  // Blocks until fewer than max tunnels run; then counts one more.
  void acquire();
  void release();
  size_t running();

private:
  const size_t m_max;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  size_t m_running = 0;
};

} // namespace client
