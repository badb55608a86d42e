// Error lines on standard error, each written whole: the line and its newline go out in one
// write(2), so lines of several threads (or processes sharing the stream) never run into each
// other, and no stdio lock is taken (a forked child may have inherited it held). Any thread.
#pragma once
#include <string>

namespace ndn {
namespace util {

// Writes line and, unless it already ends with one, a newline.
void writeErrorLine(const std::string& line);
// The same on any descriptor (for tests and for programs that keep errors elsewhere).
void writeLine(int fd, const std::string& line);

} // namespace util
} // namespace ndn
