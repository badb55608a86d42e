#include "ndn/util/process-id.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace ndn {
namespace util {

namespace {
std::atomic<pid_t> g_pid{0};

void renew() { g_pid.store(::getpid(), std::memory_order_relaxed); }

// Registered before the first answer, so no fork after it goes unseen.
bool g_registered = [] {
  renew();
  return ::pthread_atfork(nullptr, nullptr, &renew) == 0;
}();
} // namespace

pid_t processId()
{
  pid_t p = g_pid.load(std::memory_order_relaxed);
  if (p == 0 || !g_registered) {
    p = ::getpid();   // before static initialisation ran, or without the fork handler
    if (g_registered)
      g_pid.store(p, std::memory_order_relaxed);
  }
  return p;
}

} // namespace util
} // namespace ndn
