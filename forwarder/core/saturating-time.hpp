// Time arithmetic that saturates instead of overflowing. Durations from the wire
// (FreshnessPeriod, InterestLifetime, ExpirationPeriod) reach 2^64-1 ms, far beyond the
// nanosecond count of the clock: converted or added as they are, they overflow.
#pragma once
#include "forwarder/core/common.hpp"

#include <cstdint>

namespace fwd {

// Longer than anything the forwarder waits for, and far enough below the clock's limit that
// now + it never overflows in practice (addSaturating covers the rest).
constexpr milliseconds MAX_DURATION = std::chrono::hours(24 * 365 * 100);

// A wire duration as a clock duration: negative becomes 0, huge becomes MAX_DURATION.
inline Clock::duration clampDuration(milliseconds ms)
{
  if (ms <= milliseconds::zero())
    return Clock::duration::zero();
  if (ms >= MAX_DURATION)
    return MAX_DURATION;
  return ms;
}

// Same for a raw count of milliseconds (a NonNegativeInteger field).
inline Clock::duration clampDuration(uint64_t ms)
{
  auto limit = static_cast<uint64_t>(MAX_DURATION.count());
  return clampDuration(milliseconds(static_cast<milliseconds::rep>(ms < limit ? ms : limit)));
}

inline TimePoint addSaturating(TimePoint t, Clock::duration d)
{
  if (d > Clock::duration::zero() && t > TimePoint::max() - d)
    return TimePoint::max();
  if (d < Clock::duration::zero() && t < TimePoint::min() - d)
    return TimePoint::min();
  return t + d;
}

// When something that lasts a wire duration from now ends.
inline TimePoint expiryAfter(TimePoint now, milliseconds ms) { return addSaturating(now, clampDuration(ms)); }

} // namespace fwd
