/*
 * Converts one FIB prefix and its next hops to and from nested TLV records. The Name comes first
 * and each hop follows as an element of its own, so the number of hops is not stored but follows
 * from the elements present.
 */
#include "ndn/mgmt/fib-entry.hpp"
#include "ndn/mgmt/control-parameters.hpp"
#include "ndn/mgmt/tlv-fields.hpp"

namespace ndn {
namespace nfd {

void FibEntry::encodeTo(Buffer& out) const
{
  Buffer v;
  fields::appendName(v, prefix);
  for (const NextHopRecord& h : nextHops) {
    // A fresh buffer for each hop keeps the bytes of earlier hops out of this record.
    Buffer rec;
    fields::appendNumber(rec, tlv::FaceId, h.faceId);
    fields::appendNumber(rec, tlv::Cost, h.cost);
    fields::appendElement(v, tlv::NextHopRecord, rec);
  }
  fields::appendElement(out, tlv::FibEntry, v);
}

namespace {

Status decodeNextHop(const Block& block, NextHopRecord& out)
{
  Status st = openRecord(block, tlv::NextHopRecord, "NextHopRecord");
  if (!st)
    return st;
  FieldReader r(block.elements(), "NextHopRecord");
  NextHopRecord h;
  if ((st = r.number(tlv::FaceId, "FaceId", h.faceId)) && (st = r.number(tlv::Cost, "Cost", h.cost)))
    out = h;
  return st;
}

} // namespace

Status FibEntry::decode(const Block& block, FibEntry& out)
{
  Status st = openRecord(block, tlv::FibEntry, "FibEntry");
  if (!st)
    return st;
  FieldReader r(block.elements(), "FibEntry");
  FibEntry e;
  if (!(st = r.name("Name", e.prefix)))
    return st;
  // peek() is not null while atEnd() is false, and skip() moves on only after the hop was decoded.
  // One bad hop fails the entry; no hops at all is valid and leaves nextHops empty.
  for (; !r.atEnd(); r.skip()) {
    NextHopRecord h;
    if (!(st = decodeNextHop(*r.peek(), h)))
      return st;
    e.nextHops.push_back(h);
  }
  out = std::move(e);
  return Status::OK();
}

} // namespace nfd
} // namespace ndn
