#include "client/trace.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sys/time.h>

namespace client {
namespace {
std::atomic<bool> g_quiet{false};
std::atomic<bool> g_timestamps{false};
std::mutex g_out;

std::string utc_now()
{
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm utc{};
  gmtime_r(&tv.tv_sec, &utc);
  char when[48];
  size_t n = std::strftime(when, sizeof(when), "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(when + n, sizeof(when) - n, ".%06ldZ ", static_cast<long>(tv.tv_usec));
  return when;
}

void put_line(FILE* f, const std::string& line)
{
  // stamp, line and newline in one call: an unbuffered stderr then writes it whole, so lines of
  // other writers in the process (the library's) never land inside it or between stamp and line
  std::lock_guard<std::mutex> lock(g_out);   // stamps in the order of the lines
  std::string whole = g_timestamps ? utc_now() + line + '\n' : line + '\n';
  std::fwrite(whole.data(), 1, whole.size(), f);
  std::fflush(f);
}
} // namespace

void set_quiet(bool q) { g_quiet = q; }
void set_timestamps(bool on) { g_timestamps = on; }
bool quiet() { return g_quiet; }

void trace(const std::string& line)
{
  if (!g_quiet)
    put_line(stdout, line);
}

void notice(const std::string& line) { put_line(stdout, line); }

void error(const std::string& line) { put_line(stderr, line); }

} // namespace client
