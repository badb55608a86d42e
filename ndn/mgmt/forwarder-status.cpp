/*
 * Encodes and decodes the forwarder's general status, a version string followed by numbers. There
 * is no enclosing element: the fields are the payload itself. One table gives type, error name and
 * member for each number, and both directions walk it in the same order. Reordering its rows
 * therefore changes the wire format while a round trip through this code still succeeds.
 */
#include "ndn/mgmt/forwarder-status.hpp"
#include "ndn/mgmt/tlv-fields.hpp"

#include <vector>

namespace ndn {
namespace nfd {

namespace {

// The member pointer lets one loop write or read any of the counters; a new one needs only a
// member and a row at its wire position.
struct NumberField {
  uint32_t type;
  const char* name;
  uint64_t ForwarderStatus::*member;
};

// Wire order: note 151 after 145 and 152 after 147.
const NumberField NUMBERS[] = {
    {tlv::StartTimestamp, "StartTimestamp", &ForwarderStatus::startTimestamp},
    {tlv::CurrentTimestamp, "CurrentTimestamp", &ForwarderStatus::currentTimestamp},
    {tlv::NNameTreeEntries, "NNameTreeEntries", &ForwarderStatus::nNameTreeEntries},
    {tlv::NFibEntries, "NFibEntries", &ForwarderStatus::nFibEntries},
    {tlv::NPitEntries, "NPitEntries", &ForwarderStatus::nPitEntries},
    {tlv::NMeasurementsEntries, "NMeasurementsEntries", &ForwarderStatus::nMeasurementsEntries},
    {tlv::NCsEntries, "NCsEntries", &ForwarderStatus::nCsEntries},
    {tlv::NInInterests, "NInInterests", &ForwarderStatus::nInInterests},
    {tlv::NInData, "NInData", &ForwarderStatus::nInData},
    {tlv::NInNacks, "NInNacks", &ForwarderStatus::nInNacks},
    {tlv::NOutInterests, "NOutInterests", &ForwarderStatus::nOutInterests},
    {tlv::NOutData, "NOutData", &ForwarderStatus::nOutData},
    {tlv::NOutNacks, "NOutNacks", &ForwarderStatus::nOutNacks},
    {tlv::NSatisfiedInterests, "NSatisfiedInterests", &ForwarderStatus::nSatisfiedInterests},
    {tlv::NUnsatisfiedInterests, "NUnsatisfiedInterests", &ForwarderStatus::nUnsatisfiedInterests},
};

} // namespace

// Appends straight to out with no outer type and length, so out should hold nothing but this
// status if decode() is to read it.
void ForwarderStatus::encodeTo(Buffer& out) const
{
  fields::appendString(out, tlv::NfdVersion, nfdVersion);
  for (const NumberField& f : NUMBERS)
    fields::appendNumber(out, f.type, this->*f.member);
}

Status ForwarderStatus::decode(const uint8_t* payload, size_t size, ForwarderStatus& out)
{
  // With no outer block to parse, the payload is first split into its top-level elements.
  std::vector<Block> el;
  Status st = fields::splitElements(payload, size, el);
  if (!st)
    return Status::malformed("ForwarderStatus: " + st.message());
  FieldReader r(el, "ForwarderStatus");
  ForwarderStatus s;
  if (!(st = r.string(tlv::NfdVersion, "NfdVersion", s.nfdVersion)))
    return st;
  // Every row is required, and the first missing or malformed number ends the decode with out
  // untouched. Nothing checks for the end afterwards, so elements after the last number are
  // ignored.
  for (const NumberField& f : NUMBERS)
    if (!(st = r.number(f.type, f.name, s.*f.member)))
      return st;
  out = std::move(s);
  return Status::OK();
}

} // namespace nfd
} // namespace ndn
