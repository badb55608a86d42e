/*
 * Turns printf-style calls into text on stdout, with an optional prefix at the start of each line.
 * Both entry points go through trace_text, which formats before taking the mutex and then adds
 * prefixes and writes while holding it. The style and connection number are set and read outside
 * that lock, hence the need to set them before other threads trace.
 */
#include "server/trace.hpp"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace {

TraceStyle g_style;
std::string g_connection;    // "" in the rendezvous process
std::mutex g_mutex;          // the line state below, and whole lines on stdout
bool g_line_start = true;

std::string line_prefix() {
  std::string p;
  if (g_style.timestamps) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm utc{};
    gmtime_r(&tv.tv_sec, &utc);
    char when[48];
    size_t n = strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
    // Microseconds are padded to six digits: 1234 gives ".001234Z ".
    snprintf(when + n, sizeof when - n, ".%06ldZ ", static_cast<long>(tv.tv_usec));
    p += when;
  }
  if (g_style.connection_numbers && !g_connection.empty()) p += "[" + g_connection + "] ";
  return p;
}

std::string format(const char* fmt, va_list ap) {
  // The first vsnprintf uses up ap, so a second pass needs its own copy.
  va_list again;
  va_copy(again, ap);
  char small[512];
  int n = vsnprintf(small, sizeof small, fmt, ap);
  std::string out;
  if (n < 0) {
    out = fmt;
  } else if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    // n leaves out the terminating NUL: 600 characters need 601 bytes.
    std::vector<char> big(static_cast<size_t>(n) + 1);
    vsnprintf(big.data(), big.size(), fmt, again);
    out.assign(big.data(), static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

void trace_text(const char* fmt, va_list ap) {
  std::string text = format(fmt, ap);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_style.timestamps && !(g_style.connection_numbers && !g_connection.empty())) {
    fwrite(text.data(), 1, text.size(), stdout);
  } else {
    // One call may hold several lines or part of one: from a line start, "a\nb" gets two prefixes,
    // and a later call that continues b gets none.
    std::string out;
    for (char c : text) {
      if (g_line_start) out += line_prefix();
      out += c;
      g_line_start = c == '\n';
    }
    fwrite(out.data(), 1, out.size(), stdout);
  }
  fflush(stdout);
}

}  // namespace

void set_trace_style(const TraceStyle& style) { g_style = style; }

void set_trace_connection(const std::string& number) { g_connection = number; }

void trace(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  trace_text(fmt, ap);
  va_end(ap);
}

void trace_message(const char* fmt, ...) {
  if (!g_style.message_lines) return;
  va_list ap;
  va_start(ap, fmt);
  trace_text(fmt, ap);
  va_end(ap);
}
