/*
 * Fills eight bytes from getrandom, resuming after a short read or EINTR, then spells each byte as
 * two lowercase hex digits, high half first: 0x3f becomes "3f".
 */
#include "client/prefix_nonce.hpp"

#include <cerrno>
#include <cstdint>
#include <sys/random.h>

namespace client {

bool prefix_nonce(std::string& out)
{
  uint8_t bytes[8];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      out.clear();
      return false;
    }
    got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  out.clear();
  for (uint8_t b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return true;
}

} // namespace client
