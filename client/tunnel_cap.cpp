/*
 * Counts running tunnels under one mutex; acquire sleeps at the cap until release lowers the count
 * and wakes it.
 */
#include "client/tunnel_cap.hpp"

#include "client/trace.hpp"

#include <string>

namespace client {

void TunnelCap::acquire()
{
  std::unique_lock<std::mutex> lk(m_mutex);
  if (m_running >= m_max) {
    trace("tunnels at the cap of " + std::to_string(m_max) + ": new connections wait");
    m_changed.wait(lk, [&] { return m_running < m_max; });
  }
  ++m_running;
}

void TunnelCap::release()
{
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    // An unmatched release leaves the count at zero instead of wrapping the unsigned value.
    if (m_running > 0)
      --m_running;
  }
  m_changed.notify_all();
}

size_t TunnelCap::running()
{
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_running;
}

} // namespace client
