/*
 * Turns a command's parameters into a bit mask of the fields present and compares it with a
 * per-command rule. CommandRule::check() tests presence first and values after, and stops at the
 * first failure. The rules are function-local statics because the dispatcher keeps pointers to
 * them, and they are filled by position: required, optional, flagsNeedMask, faceIdNonZero,
 * nameNonEmpty.
 */
#include "forwarder/mgmt/command-rules.hpp"

namespace fwd {

// Presence is all that counts here: FaceId 0 still sets PF_FACE_ID. A field with no mark() line
// would slip past the refusal of unexpected fields in check().
uint32_t presentFields(const ndn::nfd::ControlParameters& p)
{
  uint32_t f = 0;
  auto mark = [&f](bool present, uint32_t bit) {
    if (present)
      f |= bit;
  };
  mark(p.name.has_value(), PF_NAME);
  mark(p.faceId.has_value(), PF_FACE_ID);
  mark(p.uri.has_value(), PF_URI);
  mark(p.localUri.has_value(), PF_LOCAL_URI);
  mark(p.origin.has_value(), PF_ORIGIN);
  mark(p.cost.has_value(), PF_COST);
  mark(p.capacity.has_value(), PF_CAPACITY);
  mark(p.count.has_value(), PF_COUNT);
  mark(p.flags.has_value(), PF_FLAGS);
  mark(p.mask.has_value(), PF_MASK);
  mark(p.strategy.has_value(), PF_STRATEGY);
  mark(p.expirationPeriod.has_value(), PF_EXPIRATION_PERIOD);
  mark(p.facePersistency.has_value(), PF_FACE_PERSISTENCY);
  mark(p.baseCongestionMarkingInterval.has_value(), PF_BASE_CONGESTION_MARKING_INTERVAL);
  mark(p.defaultCongestionThreshold.has_value(), PF_DEFAULT_CONGESTION_THRESHOLD);
  mark(p.mtu.has_value(), PF_MTU);
  return f;
}

bool CommandRule::check(const ndn::nfd::ControlParameters& p, std::string& why) const
{
  uint32_t present = presentFields(p);
  if ((present & required) != required) {
    why = "a required field is missing";
    return false;
  }
  // For fibAddNextHop the masks give 0x01 | 0x22 = 0x23; Name, Cost and Uri together are 0x25, and
  // 0x25 & ~0x23 leaves 0x04, so Uri is refused.
  if ((present & ~(required | optional)) != 0) {
    why = "a field this command does not take is present";
    return false;
  }
  if (flagsNeedMask && p.flags.has_value() != p.mask.has_value()) {
    why = "Flags and Mask must come together";
    return false;
  }
  if (faceIdNonZero && p.faceId && *p.faceId == 0) {
    why = "FaceId must not be 0";
    return false;
  }
  if (nameNonEmpty && p.name && p.name->empty()) {
    why = "Name must not be /";
    return false;
  }
  return true;
}

namespace {
constexpr uint32_t CONGESTION = PF_BASE_CONGESTION_MARKING_INTERVAL | PF_DEFAULT_CONGESTION_THRESHOLD;
} // namespace

const CommandRule& CommandRule::ribRegister()
{
  static const CommandRule r{PF_NAME, PF_FACE_ID | PF_ORIGIN | PF_COST | PF_FLAGS | PF_EXPIRATION_PERIOD};
  return r;
}

const CommandRule& CommandRule::ribUnregister()
{
  static const CommandRule r{PF_NAME, PF_FACE_ID | PF_ORIGIN};
  return r;
}

const CommandRule& CommandRule::facesCreate()
{
  // The trailing true pairs Flags with Mask; FaceManager reads *p.flags after testing only p.mask
  // and depends on it.
  static const CommandRule r{PF_URI, PF_LOCAL_URI | PF_FACE_PERSISTENCY | CONGESTION | PF_MTU | PF_FLAGS | PF_MASK,
                             true};
  return r;
}

const CommandRule& CommandRule::facesUpdate()
{
  // Nothing is required: without a FaceId, or with 0, FaceManager::update() works on the
  // requesting face, so faceIdNonZero stays false.
  static const CommandRule r{0, PF_FACE_ID | PF_FACE_PERSISTENCY | CONGESTION | PF_MTU | PF_FLAGS | PF_MASK, true};
  return r;
}

const CommandRule& CommandRule::facesDestroy()
{
  static const CommandRule r{PF_FACE_ID, 0, false, true};
  return r;
}

const CommandRule& CommandRule::fibAddNextHop()
{
  static const CommandRule r{PF_NAME, PF_FACE_ID | PF_COST};
  return r;
}

const CommandRule& CommandRule::fibRemoveNextHop()
{
  static const CommandRule r{PF_NAME, PF_FACE_ID};
  return r;
}

const CommandRule& CommandRule::strategySet()
{
  static const CommandRule r{PF_NAME | PF_STRATEGY, 0};
  return r;
}

const CommandRule& CommandRule::strategyUnset()
{
  // The last true is nameNonEmpty: strategySet accepts the name /, but its strategy cannot be
  // unset.
  static const CommandRule r{PF_NAME, 0, false, false, true};
  return r;
}

} // namespace fwd
