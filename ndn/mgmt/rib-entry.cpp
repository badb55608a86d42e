/*
 * Writes and reads one RIB prefix with its routes as nested TLV elements. Encoding builds from the
 * inside out: a Route's fields go into a scratch buffer, which is wrapped into the record's
 * buffer, which is wrapped into the output. Decoding opens the record, takes the Name, then hands
 * each remaining element to decodeRoute. Both directions must keep the same field order, because
 * the reader accepts no other.
 */
#include "ndn/mgmt/rib-entry.hpp"
#include "ndn/mgmt/control-parameters.hpp"
#include "ndn/mgmt/tlv-fields.hpp"

namespace ndn {
namespace nfd {

std::string routeOriginName(uint64_t origin)
{
  switch (origin) {
  case ROUTE_ORIGIN_APP: return "app";
  case ROUTE_ORIGIN_AUTOREG: return "autoreg";
  case ROUTE_ORIGIN_CLIENT: return "client";
  case ROUTE_ORIGIN_AUTOCONF: return "autoconf";
  case ROUTE_ORIGIN_NLSR: return "nlsr";
  case ROUTE_ORIGIN_PREFIXANN: return "prefixann";
  case ROUTE_ORIGIN_STATIC: return "static";
  default: return std::to_string(origin);
  }
}

void RibEntry::encodeTo(Buffer& out) const
{
  Buffer v;
  fields::appendName(v, prefix);
  // With no routes the record holds just the Name, which decode accepts as an empty list.
  for (const RouteRecord& rt : routes) {
    Buffer rec;
    fields::appendNumber(rec, tlv::FaceId, rt.faceId);
    fields::appendNumber(rec, tlv::Origin, rt.origin);
    fields::appendNumber(rec, tlv::Cost, rt.cost);
    fields::appendNumber(rec, tlv::Flags, rt.flags);
    fields::appendOptNumber(rec, tlv::ExpirationPeriod, rt.expirationPeriod);
    fields::appendElement(v, tlv::Route, rec);
  }
  fields::appendElement(out, tlv::RibEntry, v);
}

namespace {

Status decodeRoute(const Block& block, RouteRecord& out)
{
  Status st = openRecord(block, tlv::Route, "Route");
  if (!st)
    return st;
  FieldReader r(block.elements(), "Route");
  RouteRecord rt;
  // The chain stops at the first field that fails, so st holds that field's error and out is left
  // untouched.
  if ((st = r.number(tlv::FaceId, "FaceId", rt.faceId)) && (st = r.number(tlv::Origin, "Origin", rt.origin)) &&
      (st = r.number(tlv::Cost, "Cost", rt.cost)) && (st = r.number(tlv::Flags, "Flags", rt.flags)) &&
      (st = r.optNumber(tlv::ExpirationPeriod, "ExpirationPeriod", rt.expirationPeriod)))
    out = rt;
  return st;
}

} // namespace

Status RibEntry::decode(const Block& block, RibEntry& out)
{
  Status st = openRecord(block, tlv::RibEntry, "RibEntry");
  if (!st)
    return st;
  FieldReader r(block.elements(), "RibEntry");
  RibEntry e;
  if (!(st = r.name("Name", e.prefix)))
    return st;
  // There is no type test here: openRecord inside decodeRoute refuses an element that is not a
  // Route, which fails the whole entry.
  for (; !r.atEnd(); r.skip()) {
    RouteRecord rt;
    if (!(st = decodeRoute(*r.peek(), rt)))
      return st;
    e.routes.push_back(rt);
  }
  out = std::move(e);
  return Status::OK();
}

} // namespace nfd
} // namespace ndn
