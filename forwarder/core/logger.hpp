// Trace lines on stderr, with a rate limit for lines a misbehaving peer can trigger at will.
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

private:
  static void vwrite(const char* level, const char* fmt, va_list ap);
  static bool verbose_;
};

} // namespace fwd

// Per-packet trace; the arguments (names printed as URIs) are built only with -v.
#define FWD_TRACE(...)                 \
  do {                                 \
    if (::fwd::Logger::verbose())      \
      ::fwd::Logger::trace(__VA_ARGS__); \
  } while (0)
