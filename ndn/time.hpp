// Durations and clocks of the library, on std::chrono.
#pragma once
#include <chrono>
#include <cstdint>

namespace ndn {
namespace time {
using std::chrono::duration_cast;
using nanoseconds = std::chrono::nanoseconds;
using microseconds = std::chrono::microseconds;
using milliseconds = std::chrono::milliseconds;
using seconds = std::chrono::seconds;
using minutes = std::chrono::minutes;
using system_clock = std::chrono::system_clock;
using steady_clock = std::chrono::steady_clock;

// Milliseconds since the Unix epoch, as SignatureTime and command timestamps carry it.
inline uint64_t toUnixTimestampMs(system_clock::time_point tp) {
  return static_cast<uint64_t>(duration_cast<milliseconds>(tp.time_since_epoch()).count());
}
} // namespace time
} // namespace ndn
