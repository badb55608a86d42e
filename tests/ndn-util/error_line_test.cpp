// Error lines of many threads through one pipe: every line comes out whole, none lost.
#include "ndn/util/error-line.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

TEST(ErrorLine, LinesOfConcurrentThreadsNeverInterleave)
{
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const int threads = 8, lines = 400;
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;)
      got.append(buf, size_t(n));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < lines; ++i) {
        // lines of different lengths, some with their own newline, up to a few hundred bytes
        std::string text = "ERROR: thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                           std::string(size_t((t * 37 + i * 11) % 300), char('a' + t));
        ndn::util::writeLine(p[1], i % 2 ? text : text + "\n");
      }
    });
  }
  for (auto& w : writers)
    w.join();
  ::close(p[1]);
  reader.join();
  ::close(p[0]);

  std::map<int, int> next;   // per thread, the line expected next
  std::istringstream in(got);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    int t = -1, i = -1;
    char rest[8] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "ERROR: thread %d line %d%1s", &t, &i, rest) >= 2, true) << line;
    std::string tail = std::string(size_t((t * 37 + i * 11) % 300), char('a' + t));
    EXPECT_EQ(line, "ERROR: thread " + std::to_string(t) + " line " + std::to_string(i) + " " + tail);
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
  EXPECT_EQ(count, threads * lines);
}
