#include "forwarder/core/logger.hpp"

#include <cstdio>
#include <ctime>
#include <sys/time.h>

namespace fwd {

bool Logger::verbose_ = false;

void Logger::vwrite(const char* level, const char* fmt, va_list ap)
{
  char msg[1024];
  vsnprintf(msg, sizeof(msg), fmt, ap);
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::fprintf(stderr, "%ld.%06ld %s: %s\n", static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec), level, msg);
}

void Logger::info(const char* fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  vwrite("INFO", fmt, ap);
  va_end(ap);
}

void Logger::error(const char* fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  vwrite("ERROR", fmt, ap);
  va_end(ap);
}

void Logger::trace(const char* fmt, ...)
{
  if (!verbose_)
    return;
  va_list ap;
  va_start(ap, fmt);
  vwrite("TRACE", fmt, ap);
  va_end(ap);
}

void Logger::limited(const char* fmt, ...)
{
  // 20 lines per second; verbose mode shows them all
  static constexpr int BURST = 20;
  static time_t window = 0;
  static int used = 0;
  static uint64_t suppressed = 0;
  time_t now = std::time(nullptr);
  if (now != window) {
    if (suppressed > 0)
      info("%llu similar lines suppressed", static_cast<unsigned long long>(suppressed));
    window = now;
    used = 0;
    suppressed = 0;
  }
  if (used >= BURST && !verbose_) {
    ++suppressed;
    return;
  }
  ++used;
  va_list ap;
  va_start(ap, fmt);
  vwrite("WARN", fmt, ap);
  va_end(ap);
}

} // namespace fwd
