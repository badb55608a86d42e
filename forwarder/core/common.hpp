// Types shared by every part of the forwarder.
#pragma once
#include <chrono>
#include <cstdint>

namespace fwd {

using FaceId = uint64_t;
constexpr FaceId INVALID_FACEID = 0;
constexpr FaceId FACEID_INTERNAL = 1;       // management
constexpr FaceId FACEID_CONTENT_STORE = 254;
constexpr FaceId FACEID_NULL = 255;
constexpr FaceId FIRST_FACEID = 256;        // real faces start here, as in NFD

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using std::chrono::milliseconds;

} // namespace fwd
