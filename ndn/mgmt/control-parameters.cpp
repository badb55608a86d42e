/*
 * Converts command parameters and command replies between their structs and TLV blocks. Both
 * decoders check the outer type, parse the block, fill a local object and move it to the caller
 * only at the end, so a failed decode leaves the caller's object as it was. Parameters are
 * recognised by element type, so their order does not matter, while a reply is read by position.
 * The encoders add the present children to a Block and call encode() last. A reply's body is
 * carried as an undecoded element, even when it holds parameters.
 */
#include "ndn/mgmt/control-parameters.hpp"

#include <string>

namespace ndn {
namespace nfd {

namespace {

// Reads into a plain integer first, so a failed read leaves the optional as it was. The field name
// goes into the error because one loop in decode() serves every numeric field.
Status decodeNumber(const Block& e, const char* field, std::optional<uint64_t>& out) {
  uint64_t v = 0;
  Status st = encoding::readNonNegativeInteger(e, v);
  if (!st)
    return Status::malformed(std::string("ControlParameters ") + field + ": " + st.message());
  out = v;
  return Status::OK();
}

} // namespace

Status ControlParameters::decode(const Block& block, ControlParameters& out) {
  if (block.type() != tlv::ControlParameters)
    return Status::malformed("not a ControlParameters element (type " + std::to_string(block.type()) + ")");
  // Has to succeed before elements() is walked below.
  Status st = block.parse();
  if (!st)
    return Status::malformed("ControlParameters: " + st.message());

  ControlParameters cp;
  for (const Block& e : block.elements()) {
    switch (e.type()) {
    case ndn::tlv::Name:
      // A repeated Name is skipped without being decoded, so a malformed duplicate does not fail
      // the block. The other known fields follow the same pattern.
      if (!cp.name) {
        Name n;
        st = Name::fromBlock(e, n);
        if (!st)
          return Status::malformed("ControlParameters Name: " + st.message());
        cp.name = std::move(n);
      }
      break;
    case tlv::Strategy:
      if (!cp.strategy) {
        // The strategy is a Name nested inside the Strategy element, so this element needs a parse
        // of its own. A failed parse leaves inner null and ends in the same error as a missing
        // Name.
        st = e.parse();
        const Block* inner = st ? e.find(ndn::tlv::Name) : nullptr;
        Name n;
        if (inner == nullptr || !Name::fromBlock(*inner, n))
          return Status::malformed("ControlParameters Strategy does not hold a Name");
        cp.strategy = std::move(n);
      }
      break;
    case tlv::Uri:
      if (!cp.uri)
        cp.uri = e.valueAsString();
      break;
    case tlv::LocalUri:
      if (!cp.localUri)
        cp.localUri = e.valueAsString();
      break;
    default: {
      // Pairs an element type with a pointer to the member it fills. A new numeric field needs a
      // row in this table and a matching number() call in wireEncode(), or it survives in one
      // direction only.
      struct NumberField {
        uint32_t type;
        const char* name;
        std::optional<uint64_t> ControlParameters::*member;
      };
      static const NumberField numbers[] = {
          {tlv::FaceId, "FaceId", &ControlParameters::faceId},
          {tlv::Origin, "Origin", &ControlParameters::origin},
          {tlv::Cost, "Cost", &ControlParameters::cost},
          {tlv::Capacity, "Capacity", &ControlParameters::capacity},
          {tlv::Count, "Count", &ControlParameters::count},
          {tlv::Flags, "Flags", &ControlParameters::flags},
          {tlv::Mask, "Mask", &ControlParameters::mask},
          {tlv::ExpirationPeriod, "ExpirationPeriod", &ControlParameters::expirationPeriod},
          {tlv::FacePersistency, "FacePersistency", &ControlParameters::facePersistency},
          {tlv::BaseCongestionMarkingInterval, "BaseCongestionMarkingInterval",
           &ControlParameters::baseCongestionMarkingInterval},
          {tlv::DefaultCongestionThreshold, "DefaultCongestionThreshold",
           &ControlParameters::defaultCongestionThreshold},
          {tlv::Mtu, "Mtu", &ControlParameters::mtu},
      };
      for (const NumberField& f : numbers) {
        if (f.type == e.type()) {
          // The expression is the optional itself. A first Cost element of 10 finds the Cost row
          // and sets cp.cost to 10; a second one of 20 finds it set and is passed over unread.
          if (!(cp.*f.member)) {
            st = decodeNumber(e, f.name, cp.*f.member);
            if (!st)
              return st;
          }
          break;
        }
      }
      break; // unknown elements are ignored
    }
    }
  }
  out = std::move(cp);
  return Status::OK();
}

// The sequence of statements is the wire order. decode() does not depend on it, so a reordering
// here would go unnoticed by a round trip through this class.
Block ControlParameters::wireEncode() const {
  Block b(tlv::ControlParameters);
  // Tests whether the optional is set, not its value: a present 0 is encoded and comes back as
  // set, while an absent field adds nothing.
  auto number = [&b](uint32_t type, const std::optional<uint64_t>& v) {
    if (v)
      b.push_back(encoding::makeNonNegativeIntegerBlock(type, *v));
  };
  if (name)
    b.push_back(name->wireEncode());
  number(tlv::FaceId, faceId);
  if (uri)
    b.push_back(encoding::makeStringBlock(tlv::Uri, *uri));
  if (localUri)
    b.push_back(encoding::makeStringBlock(tlv::LocalUri, *localUri));
  number(tlv::Origin, origin);
  number(tlv::Cost, cost);
  number(tlv::Capacity, capacity);
  number(tlv::Count, count);
  number(tlv::Flags, flags);
  number(tlv::Mask, mask);
  // Wraps the Name in a Strategy element. This keeps it apart from the top-level Name and is the
  // nesting decode() looks for.
  if (strategy) {
    Block s(tlv::Strategy);
    s.push_back(strategy->wireEncode());
    b.push_back(s);
  }
  number(tlv::ExpirationPeriod, expirationPeriod);
  number(tlv::FacePersistency, facePersistency);
  number(tlv::BaseCongestionMarkingInterval, baseCongestionMarkingInterval);
  number(tlv::DefaultCongestionThreshold, defaultCongestionThreshold);
  number(tlv::Mtu, mtu);
  b.encode();
  return b;
}

Status ControlResponse::decode(const Block& block, ControlResponse& out) {
  if (block.type() != tlv::ControlResponse)
    return Status::malformed("not a ControlResponse element (type " + std::to_string(block.type()) + ")");
  Status st = block.parse();
  if (!st)
    return Status::malformed("ControlResponse: " + st.message());
  const auto& el = block.elements();
  // The size test comes first so that el[0] and el[1] exist when they are read. A reply with the
  // two elements swapped is rejected.
  if (el.size() < 2 || el[0].type() != tlv::StatusCode || el[1].type() != tlv::StatusText)
    return Status::malformed("ControlResponse must start with StatusCode and StatusText");
  uint64_t code = 0;
  st = encoding::readNonNegativeInteger(el[0], code);
  if (!st)
    return Status::malformed("ControlResponse StatusCode: " + st.message());
  // statusCode has 32 bits, so the cast below would wrap a larger value: 4294967496 would become
  // 200 and read as success.
  if (code > 0xFFFFFFFFull)
    return Status::malformed("ControlResponse StatusCode out of range");
  ControlResponse r(static_cast<uint32_t>(code), el[1].valueAsString());
  // Only the third element is kept, without looking at its type; later ones are ignored.
  // responseParameters() decodes it when the caller expects parameters.
  if (el.size() > 2)
    r.body = el[2];
  out = std::move(r);
  return Status::OK();
}

Block ControlResponse::wireEncode() const {
  Block b(tlv::ControlResponse);
  b.push_back(encoding::makeNonNegativeIntegerBlock(tlv::StatusCode, statusCode));
  b.push_back(encoding::makeStringBlock(tlv::StatusText, statusText));
  if (body)
    b.push_back(*body);
  b.encode();
  return b;
}

} // namespace nfd
} // namespace ndn
