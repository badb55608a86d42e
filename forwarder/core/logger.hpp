// Trace lines on stderr, each stamped with the UTC time ("2026-12-21T15:07:02.123456Z INFO: ..."),
// with a rate limit for lines a misbehaving peer can trigger at will and one for conditions that
// recur for as long as a load lasts. Any thread may call (the forwarding shards and the face I/O
// threads do); set the options before the threads start.
#pragma once
#include <chrono>
#include <cstdarg>
#include <cstdint>

namespace fwd {

class Logger {
public:
  static void setVerbose(bool v) { verbose_ = v; }
  static bool verbose() { return verbose_; }

  static void info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  static void error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  // Only with -v: per-packet traces.
  static void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  // At most a burst of lines per second; the number suppressed is reported on the next line.
  static void limited(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  // A line of a condition that recurs: printed at most once a minute per format, with the count
  // of those held back since the last one printed.
  static void repeated(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  static void setRepeatInterval(std::chrono::milliseconds d) { repeatInterval_ = d; }

private:
  static void vwrite(const char* level, const char* fmt, va_list ap);
  static bool verbose_;
  static std::chrono::milliseconds repeatInterval_;
};

} // namespace fwd

// Per-packet trace; the arguments (names printed as URIs) are built only with -v.
#define FWD_TRACE(...)                 \
  do {                                 \
    if (::fwd::Logger::verbose())      \
      ::fwd::Logger::trace(__VA_ARGS__); \
  } while (0)
