#include "server/trace.hpp"

#include <cstdarg>
#include <cstdio>

void trace(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  fflush(stdout);
}
