#include "ndn/util/error-line.hpp"

#include <unistd.h>

#include <cerrno>

namespace ndn {
namespace util {

void writeLine(int fd, const std::string& line)
{
  std::string whole = line;
  if (whole.empty() || whole.back() != '\n')
    whole += '\n';
  // One call carries the whole line; only a short write (a full pipe, a signal) needs another.
  size_t done = 0;
  while (done < whole.size()) {
    ssize_t n = ::write(fd, whole.data() + done, whole.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    done += size_t(n);
  }
}

void writeErrorLine(const std::string& line) { writeLine(STDERR_FILENO, line); }

} // namespace util
} // namespace ndn
