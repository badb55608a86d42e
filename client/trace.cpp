#include "client/trace.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <streambuf>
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
// What the libraries print on std::cout (the stream socket's own lines): line by line, each
// thread's bytes kept apart until its newline, then written as a trace line is, so that with -t
// every line of the output starts with the time.
class LineStamper : public std::streambuf {
protected:
  int overflow(int c) override
  {
    if (c == traits_type::eof())
      return traits_type::not_eof(c);
    put(static_cast<char>(c));
    return c;
  }
  std::streamsize xsputn(const char* p, std::streamsize n) override
  {
    for (std::streamsize i = 0; i < n; ++i)
      put(p[i]);
    return n;
  }

private:
  static std::string& line()
  {
    thread_local std::string t;
    return t;
  }
  void put(char c)
  {
    std::string& l = line();
    if (c != '\n') {
      l += c;
      return;
    }
    put_line(stdout, l);
    l.clear();
  }
};
} // namespace

void set_quiet(bool q) { g_quiet = q; }
void set_timestamps(bool on)
{
  g_timestamps = on;
  static LineStamper* stamper = nullptr;   // never destroyed: threads may print until the end
  if (on && stamper == nullptr) {
    stamper = new LineStamper();
    std::cout.rdbuf(stamper);
  }
}
bool quiet() { return g_quiet; }

void trace(const std::string& line)
{
  if (!g_quiet)
    put_line(stdout, line);
}

void notice(const std::string& line) { put_line(stdout, line); }

void error(const std::string& line) { put_line(stderr, line); }

} // namespace client
