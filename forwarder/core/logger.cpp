/*
 * Formats printf-style messages into UTC-stamped lines on stderr. The plain levels go straight to
 * vwrite, while limited and repeated first decide, each under its own function-local mutex,
 * whether to print or just count the call. Neither runs a timer, so a held-back count is reported
 * only when a later call gets through.
 */
#include "forwarder/core/logger.hpp"

#include <mutex>

#include <cstdio>
#include <ctime>
#include <map>
#include <sys/time.h>

namespace fwd {

bool Logger::verbose_ = false;
std::chrono::milliseconds Logger::repeatInterval_{60000};

void Logger::vwrite(const char* level, const char* fmt, va_list ap)
{
  // Longer messages are cut to 1023 characters. The whole line goes out in one fprintf, so lines
  // of concurrent threads do not mix.
  char msg[1024];
  vsnprintf(msg, sizeof(msg), fmt, ap);
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm utc{};
  gmtime_r(&tv.tv_sec, &utc);
  char when[32];
  std::strftime(when, sizeof(when), "%Y-%m-%dT%H:%M:%S", &utc);
  std::fprintf(stderr, "%s.%06ldZ %s: %s\n", when, static_cast<long>(tv.tv_usec), level, msg);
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
  static std::mutex m;  // forwarding shards and face I/O threads warn at once
  std::lock_guard<std::mutex> lock(m);
  time_t now = std::time(nullptr);
  // Windows are clock seconds, not sliding: 20 lines late in one second and 20 early in the next
  // all pass. Of 50 calls within one second, 30 are counted, and the first call in a later second
  // reports them.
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

void Logger::repeated(const char* fmt, ...)
{
  struct Seen {
    std::chrono::steady_clock::time_point last;
    uint64_t held = 0;
  };
  static std::map<const char*, Seen> seen;   // keyed by the format: one entry per call site
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  auto now = std::chrono::steady_clock::now();
  auto it = seen.find(fmt);
  if (it != seen.end() && now - it->second.last < repeatInterval_ && !verbose_) {
    ++it->second.held;
    return;
  }
  // A format seen for the first time gets held 0 here, so its line prints without a count.
  Seen& s = seen[fmt];
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  if (s.held > 0)
    info("%s (and %llu more like it in the last %lld s)", msg, static_cast<unsigned long long>(s.held),
         static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - s.last).count()));
  else
    info("%s", msg);
  s.last = now;
  s.held = 0;
}

} // namespace fwd
