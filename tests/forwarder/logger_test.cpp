// The forwarder's log lines: readable UTC times, and conditions that recur printed once per
// interval with the count of those held back.
#include "forwarder/core/logger.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using fwd::Logger;

namespace {

// Lines the logger writes to stderr while `body` runs.
template <typename F>
std::vector<std::string> capture(F body)
{
  // Text already buffered for stderr must leave before descriptor 2 is redirected, or it would
  // count as output of `body`.
  std::fflush(stderr);
  FILE* tmp = std::tmpfile();
  int saved = ::dup(2);
  ::dup2(::fileno(tmp), 2);
  body();
  // Flushed while descriptor 2 still points at the temporary file; later, the rest would go to the
  // real stderr.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  // Descriptor 2 was a duplicate of the file's own and shared its offset, so reading would
  // otherwise start at the end.
  std::rewind(tmp);
  std::vector<std::string> lines;
  char buf[2048];
  // A line of 2048 or more characters comes back as several entries.
  while (std::fgets(buf, sizeof(buf), tmp) != nullptr) {
    std::string l(buf);
    if (!l.empty() && l.back() == '\n')
      l.pop_back();
    lines.push_back(l);
  }
  std::fclose(tmp);
  return lines;
}

TEST(Logger, LinesStartWithAReadableUtcTime)
{
  auto lines = capture([] {
    Logger::info("face %d opened", 7);
    Logger::error("bind: %s", "in use");
  });
  ASSERT_EQ(lines.size(), 2u);
  std::regex stamp(R"(^20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{6}Z (INFO|ERROR): )");
  EXPECT_TRUE(std::regex_search(lines[0], stamp)) << lines[0];
  EXPECT_NE(lines[0].find(" INFO: face 7 opened"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" ERROR: bind: in use"), std::string::npos) << lines[1];
}

TEST(Logger, RecurringLineOncePerIntervalWithTheCountHeldBack)
{
  Logger::setRepeatInterval(std::chrono::milliseconds(300));
  auto lines = capture([] {
    // The text differs on each pass, yet the calls count as one condition: i = 0 prints, 1 to 49
    // are held back.
    for (int i = 0; i < 50; ++i)
      Logger::repeated("content store: %d unfetched packet(s) aged", i);
    Logger::repeated("face %d: paused", 3);    // another condition: its own line at once
    // 400 ms outlasts the 300 ms interval, so the next call prints again.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    Logger::repeated("content store: %d unfetched packet(s) aged", 99);
  });
  // Set ahead of the assertions, since a failing ASSERT_EQ returns and would leave 300 ms in force
  // for later tests.
  Logger::setRepeatInterval(std::chrono::milliseconds(60000));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("content store: 0 unfetched packet(s) aged"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("face 3: paused"), std::string::npos) << lines[1];
  // The 400 ms pause shows as 0 whole seconds.
  EXPECT_NE(lines[2].find("content store: 99 unfetched packet(s) aged (and 49 more like it in the last 0 s)"),
            std::string::npos)
      << lines[2];
}

} // namespace
