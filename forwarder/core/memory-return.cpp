/*
 * Adds up freed bytes across calls; a trim refused for now keeps the total for a later call.
 */
#include "forwarder/core/memory-return.hpp"

#include <malloc.h>

namespace fwd {

bool MemoryReturn::freed(size_t bytes, TimePoint now)
{
  pending_ += bytes;
  bool enough = pending_ >= MIN_FREED || (bytes == 0 && pending_ > 0);
  if (!enough || now - last_ < MIN_INTERVAL)
    return false;
  ::malloc_trim(0);
  pending_ = 0;
  last_ = now;
  return true;
}

} // namespace fwd
