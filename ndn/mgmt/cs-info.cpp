/*
 * Writes and reads the content store's counters and flags as numbers in one fixed order, which
 * encodeTo() and decode() must share.
 */
#include "ndn/mgmt/cs-info.hpp"
#include "ndn/mgmt/control-parameters.hpp"
#include "ndn/mgmt/tlv-fields.hpp"

namespace ndn {
namespace nfd {

void CsInfo::encodeTo(Buffer& out) const
{
  // The fields are collected first because a TLV length precedes its value.
  Buffer v;
  fields::appendNumber(v, tlv::Capacity, capacity);
  fields::appendNumber(v, tlv::Flags, flags);
  fields::appendNumber(v, tlv::NCsEntries, nEntries);
  fields::appendNumber(v, tlv::NHits, nHits);
  fields::appendNumber(v, tlv::NMisses, nMisses);
  fields::appendElement(out, tlv::CsInfo, v);
}

Status CsInfo::decode(const Block& block, CsInfo& out)
{
  Status st = openRecord(block, tlv::CsInfo, "CsInfo");
  if (!st)
    return st;
  FieldReader r(block.elements(), "CsInfo");
  CsInfo c;
  // The chain stops at the first failing field with its error in st; out is assigned only when
  // every field was read.
  if ((st = r.number(tlv::Capacity, "Capacity", c.capacity)) && (st = r.number(tlv::Flags, "Flags", c.flags)) &&
      (st = r.number(tlv::NCsEntries, "NCsEntries", c.nEntries)) && (st = r.number(tlv::NHits, "NHits", c.nHits)) &&
      (st = r.number(tlv::NMisses, "NMisses", c.nMisses)))
    out = c;
  return st;
}

} // namespace nfd
} // namespace ndn
