// CommandRule: which ControlParameters fields a management command requires and which it
// allows; any other field present makes the request invalid (400), as NFD validates them.
// A value type; the rules of every command live in command-rules.cpp.
#pragma once
#include "ndn/mgmt/control-parameters.hpp"

#include <cstdint>
#include <string>

namespace fwd {

enum ParamField : uint32_t {
  PF_NAME = 1u << 0,
  PF_FACE_ID = 1u << 1,
  PF_URI = 1u << 2,
  PF_LOCAL_URI = 1u << 3,
  PF_ORIGIN = 1u << 4,
  PF_COST = 1u << 5,
  PF_CAPACITY = 1u << 6,
  PF_COUNT = 1u << 7,
  PF_FLAGS = 1u << 8,
  PF_MASK = 1u << 9,
  PF_STRATEGY = 1u << 10,
  PF_EXPIRATION_PERIOD = 1u << 11,
  PF_FACE_PERSISTENCY = 1u << 12,
  PF_BASE_CONGESTION_MARKING_INTERVAL = 1u << 13,
  PF_DEFAULT_CONGESTION_THRESHOLD = 1u << 14,
  PF_MTU = 1u << 15,
};

// The fields present in the parameters.
uint32_t presentFields(const ndn::nfd::ControlParameters& p);

struct CommandRule {
  uint32_t required = 0;
  uint32_t optional = 0;
  bool flagsNeedMask = false;      // Flags and Mask only together
  bool faceIdNonZero = false;      // FaceId must not be 0
  bool nameNonEmpty = false;       // Name must not be /

  // True when the parameters satisfy the rule; otherwise `why` says which check failed.
  bool check(const ndn::nfd::ControlParameters& p, std::string& why) const;

  static const CommandRule& ribRegister();
  static const CommandRule& ribUnregister();
  static const CommandRule& facesCreate();
  static const CommandRule& facesUpdate();
  static const CommandRule& facesDestroy();
  static const CommandRule& fibAddNextHop();
  static const CommandRule& fibRemoveNextHop();
  static const CommandRule& strategySet();
  static const CommandRule& strategyUnset();
};

} // namespace fwd
