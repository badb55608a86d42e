/*
 * Converts one face's record to and from TLV and gives display names for its numeric codes.
 * encodeTo() and decode() each spell out the same field order by hand, so a new field has to go
 * into both at the same position. Codes are held as plain integers and are not range-checked while
 * decoding, so the name functions have to cope with any number.
 */
#include "ndn/mgmt/face-status.hpp"
#include "ndn/mgmt/control-parameters.hpp"
#include "ndn/mgmt/tlv-fields.hpp"

namespace ndn {
namespace nfd {

// A code outside the enum, such as 7, gives "unknown" instead of an error. The result is a string
// literal, which the caller must not free.
const char* facePersistencyName(uint64_t persistency)
{
  switch (persistency) {
  case FACE_PERSISTENCY_PERSISTENT: return "persistent";
  case FACE_PERSISTENCY_ON_DEMAND: return "on-demand";
  case FACE_PERSISTENCY_PERMANENT: return "permanent";
  default: return "unknown";
  }
}

// Compares with both known values, so 1 gives "local", 0 gives "non-local" and anything else
// "unknown".
const char* faceScopeName(uint64_t scope)
{
  return scope == FACE_SCOPE_LOCAL ? "local" : scope == FACE_SCOPE_NON_LOCAL ? "non-local" : "unknown";
}

const char* linkTypeName(uint64_t linkType)
{
  switch (linkType) {
  case LINK_TYPE_POINT_TO_POINT: return "point-to-point";
  case LINK_TYPE_MULTI_ACCESS: return "multi-access";
  case LINK_TYPE_AD_HOC: return "adhoc";
  default: return "unknown";
  }
}

// Appends one complete record to out, so several faces can be encoded one after another into a
// dataset payload. Required fields are written even when zero, because decode() asks for each of
// them.
void FaceStatus::encodeTo(Buffer& out) const
{
  // Holds the record's value until its size is known, since the TLV length is written before the
  // value.
  Buffer v;
  fields::appendNumber(v, tlv::FaceId, faceId);
  fields::appendString(v, tlv::Uri, remoteUri);
  fields::appendString(v, tlv::LocalUri, localUri);
  // Writes nothing when unset, which lets a reader tell an absent period from one of 0.
  fields::appendOptNumber(v, tlv::ExpirationPeriod, expirationPeriod);
  fields::appendNumber(v, tlv::FaceScope, faceScope);
  fields::appendNumber(v, tlv::FacePersistency, facePersistency);
  fields::appendNumber(v, tlv::LinkType, linkType);
  fields::appendOptNumber(v, tlv::BaseCongestionMarkingInterval, baseCongestionMarkingInterval);
  fields::appendOptNumber(v, tlv::DefaultCongestionThreshold, defaultCongestionThreshold);
  fields::appendOptNumber(v, tlv::Mtu, mtu);
  fields::appendNumber(v, tlv::NInInterests, nInInterests);
  fields::appendNumber(v, tlv::NInData, nInData);
  fields::appendNumber(v, tlv::NInNacks, nInNacks);
  fields::appendNumber(v, tlv::NOutInterests, nOutInterests);
  fields::appendNumber(v, tlv::NOutData, nOutData);
  fields::appendNumber(v, tlv::NOutNacks, nOutNacks);
  fields::appendNumber(v, tlv::NInBytes, nInBytes);
  fields::appendNumber(v, tlv::NOutBytes, nOutBytes);
  // Flags come after the counters, not beside the other face properties; decode() expects them
  // last as well.
  fields::appendNumber(v, tlv::Flags, flags);
  fields::appendElement(out, tlv::FaceStatus, v);
}

// Builds the bytes with encodeTo() and reads them back as a Block, so both ways of encoding give
// the same record.
Block FaceStatus::wireEncode() const
{
  Buffer b;
  encodeTo(b);
  Block out;
  Block::fromBuffer(b.data(), b.size(), out);
  return out;
}

Status FaceStatus::decode(const Block& block, FaceStatus& out)
{
  // Has to succeed before the elements are handed to the reader.
  Status st = openRecord(block, tlv::FaceStatus, "FaceStatus");
  if (!st)
    return st;
  FieldReader r(block.elements(), "FaceStatus");
  FaceStatus f;
  // Each step assigns its Status to st and && tests it, so the first failure skips the remaining
  // reads and is what the method returns. The number() and string() steps are required, the
  // optNumber() ones are not: a record without ExpirationPeriod goes on from LocalUri to
  // FaceScope.
  if ((st = r.number(tlv::FaceId, "FaceId", f.faceId)) && (st = r.string(tlv::Uri, "Uri", f.remoteUri)) &&
      (st = r.string(tlv::LocalUri, "LocalUri", f.localUri)) &&
      (st = r.optNumber(tlv::ExpirationPeriod, "ExpirationPeriod", f.expirationPeriod)) &&
      (st = r.number(tlv::FaceScope, "FaceScope", f.faceScope)) &&
      (st = r.number(tlv::FacePersistency, "FacePersistency", f.facePersistency)) &&
      (st = r.number(tlv::LinkType, "LinkType", f.linkType)) &&
      (st = r.optNumber(tlv::BaseCongestionMarkingInterval, "BaseCongestionMarkingInterval",
                        f.baseCongestionMarkingInterval)) &&
      (st = r.optNumber(tlv::DefaultCongestionThreshold, "DefaultCongestionThreshold", f.defaultCongestionThreshold)) &&
      (st = r.optNumber(tlv::Mtu, "Mtu", f.mtu)) && (st = r.number(tlv::NInInterests, "NInInterests", f.nInInterests)) &&
      (st = r.number(tlv::NInData, "NInData", f.nInData)) && (st = r.number(tlv::NInNacks, "NInNacks", f.nInNacks)) &&
      (st = r.number(tlv::NOutInterests, "NOutInterests", f.nOutInterests)) &&
      (st = r.number(tlv::NOutData, "NOutData", f.nOutData)) &&
      (st = r.number(tlv::NOutNacks, "NOutNacks", f.nOutNacks)) &&
      (st = r.number(tlv::NInBytes, "NInBytes", f.nInBytes)) &&
      (st = r.number(tlv::NOutBytes, "NOutBytes", f.nOutBytes)) && (st = r.number(tlv::Flags, "Flags", f.flags))) {
    // Reached only when all the reads succeeded, so the caller never sees a half-filled record.
    out = std::move(f);
  }
  return st;
}

} // namespace nfd
} // namespace ndn
