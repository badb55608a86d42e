/*
 * Encodes, decodes and applies the filter that selects faces. Each field is an optional whose
 * presence makes it a constraint, so a present zero still restricts the result. Encoding and
 * decoding list the fields in the same order, and matching compares the present ones with a face's
 * status record.
 */
#include "ndn/mgmt/face-query-filter.hpp"
#include "ndn/mgmt/control-parameters.hpp"
#include "ndn/mgmt/tlv-fields.hpp"

namespace ndn {
namespace nfd {

std::string uriSchemeOf(const std::string& uri)
{
  size_t p = uri.find("://");
  return p == std::string::npos ? std::string() : uri.substr(0, p);
}

void FaceQueryFilter::encodeTo(Buffer& out) const
{
  Buffer v;
  fields::appendOptNumber(v, tlv::FaceId, faceId);
  if (uriScheme)
    fields::appendString(v, tlv::UriScheme, *uriScheme);
  if (remoteUri)
    fields::appendString(v, tlv::Uri, *remoteUri);
  if (localUri)
    fields::appendString(v, tlv::LocalUri, *localUri);
  fields::appendOptNumber(v, tlv::FaceScope, faceScope);
  fields::appendOptNumber(v, tlv::FacePersistency, facePersistency);
  fields::appendOptNumber(v, tlv::LinkType, linkType);
  fields::appendElement(out, tlv::FaceQueryFilter, v);
}

// Goes through encodeTo(), so the field order is defined in one place.
Block FaceQueryFilter::wireEncode() const
{
  Buffer b;
  encodeTo(b);
  Block out;
  Block::fromBuffer(b.data(), b.size(), out);
  return out;
}

namespace {

// Peeks before reading, so an element of another type stays in place for the next field and this
// one counts as absent. The same holds at the end of the elements, where peek() gives null. Only
// an element of the right type that does not decode is an error.
Status optString(FieldReader& r, uint32_t type, const char* field, std::optional<std::string>& out)
{
  out.reset();
  const Block* b = r.peek();
  if (b == nullptr || b->type() != type)
    return Status::OK();
  std::string s;
  Status st = r.string(type, field, s);
  if (st)
    out = std::move(s);
  return st;
}

} // namespace

Status FaceQueryFilter::decode(const Block& block, FaceQueryFilter& out)
{
  Status st = openRecord(block, tlv::FaceQueryFilter, "FaceQueryFilter");
  if (!st)
    return st;
  FieldReader r(block.elements(), "FaceQueryFilter");
  FaceQueryFilter f;
  // Follows the order of encodeTo(). The first failure ends the chain and is returned in st, with
  // out unchanged.
  if ((st = r.optNumber(tlv::FaceId, "FaceId", f.faceId)) &&
      (st = optString(r, tlv::UriScheme, "UriScheme", f.uriScheme)) &&
      (st = optString(r, tlv::Uri, "Uri", f.remoteUri)) &&
      (st = optString(r, tlv::LocalUri, "LocalUri", f.localUri)) &&
      (st = r.optNumber(tlv::FaceScope, "FaceScope", f.faceScope)) &&
      (st = r.optNumber(tlv::FacePersistency, "FacePersistency", f.facePersistency)) &&
      (st = r.optNumber(tlv::LinkType, "LinkType", f.linkType))) {
    out = std::move(f);
  }
  return st;
}

// Looks at presence only: a filter with faceScope 0, which asks for non-local faces, is not empty.
bool FaceQueryFilter::empty() const
{
  return !faceId && !uriScheme && !remoteUri && !localUri && !faceScope && !facePersistency && !linkType;
}

// Any present field can rule the face out; absent ones are passed over, so an empty filter reaches
// the last line and returns true.
bool FaceQueryFilter::matches(const FaceStatus& face) const
{
  if (faceId && *faceId != face.faceId)
    return false;
  if (uriScheme && *uriScheme != uriSchemeOf(face.remoteUri) && *uriScheme != uriSchemeOf(face.localUri))
    return false;
  if (remoteUri && *remoteUri != face.remoteUri)
    return false;
  if (localUri && *localUri != face.localUri)
    return false;
  if (faceScope && *faceScope != face.faceScope)
    return false;
  if (facePersistency && *facePersistency != face.facePersistency)
    return false;
  return !linkType || *linkType == face.linkType;
}

} // namespace nfd
} // namespace ndn
