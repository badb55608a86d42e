/*
 * Counts taken slots in m_running under m_mutex. The rendezvous side adds one before it forks, the
 * reaper thread takes one off for each child it collects, and both signal through m_changed. A
 * slot whose fork failed has no child to collect, so failed must be called or it stays taken.
 */
#include "server/connection_cap.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

// A cap of 0 is raised to 1; with 0, wait_for_slot would never return.
ConnectionCap::ConnectionCap(size_t max) : m_max(max == 0 ? 1 : max)
{
  m_reaper = std::thread([this] { reap(); });
  m_reaper.detach();  // lives as long as the process
}

void ConnectionCap::wait_for_slot()
{
  std::unique_lock<std::mutex> lk(m_mutex);
  if (m_running >= m_max && !m_atCap) {
    m_atCap = true;
    printf("connection processes at the cap of %zu: new connections wait\n", m_max);
    fflush(stdout);
  }
  m_changed.wait(lk, [&] { return m_running < m_max; });
  if (m_atCap) {
    m_atCap = false;
    printf("connection processes below the cap again (%zu running)\n", m_running);
    fflush(stdout);
  }
  ++m_running;
  // Wakes the reaper, which sleeps while m_running is 0.
  m_changed.notify_all();
}

bool ConnectionCap::try_take_slot()
{
  std::lock_guard<std::mutex> lk(m_mutex);
  if (m_running >= m_max)
    return false;
  ++m_running;
  m_changed.notify_all();
  return true;
}

void ConnectionCap::failed()
{
  std::lock_guard<std::mutex> lk(m_mutex);
  if (m_running > 0)
    --m_running;
  m_changed.notify_all();
}

size_t ConnectionCap::running()
{
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_running;
}

void ConnectionCap::reap()
{
  for (;;) {
    {
      // Nothing to wait for until a child is started.
      std::unique_lock<std::mutex> lk(m_mutex);
      m_changed.wait(lk, [&] { return m_running > 0; });
    }
    int status = 0;
    // Blocks without holding m_mutex, so slots can be taken meanwhile; -1 accepts whichever child
    // ends first.
    pid_t pid = ::waitpid(-1, &status, 0);
    if (pid > 0) {
      std::lock_guard<std::mutex> lk(m_mutex);
      if (m_running > 0)
        --m_running;
      m_changed.notify_all();
    } else if (errno == ECHILD) {
      // Counted but not forked yet: look again shortly.
      std::unique_lock<std::mutex> lk(m_mutex);
      m_changed.wait_for(lk, std::chrono::milliseconds(50));
    }
  }
}
