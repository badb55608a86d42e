#include "client/trace.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace client {
namespace {
std::atomic<bool> g_quiet{false};
std::mutex g_out;

void put_line(FILE* f, const std::string& line)
{
  std::lock_guard<std::mutex> lock(g_out);
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}
} // namespace

void set_quiet(bool q) { g_quiet = q; }
bool quiet() { return g_quiet; }

void trace(const std::string& line)
{
  if (!g_quiet)
    put_line(stdout, line);
}

void notice(const std::string& line) { put_line(stdout, line); }

void error(const std::string& line) { put_line(stderr, line); }

} // namespace client
