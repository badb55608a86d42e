/*
 * Writes and reads a ChannelStatus element holding one LocalUri string; decoding fills a local
 * record, so `out` changes only on success.
 */
#include "ndn/mgmt/channel-status.hpp"
#include "ndn/mgmt/tlv-fields.hpp"

namespace ndn {
namespace nfd {

void ChannelStatus::encodeTo(Buffer& out) const
{
  // Built separately because the enclosing element's header carries the length of its contents.
  Buffer v;
  fields::appendString(v, tlv::LocalUri, localUri);
  fields::appendElement(out, tlv::ChannelStatus, v);
}

Status ChannelStatus::decode(const Block& block, ChannelStatus& out)
{
  Status st = openRecord(block, tlv::ChannelStatus, "ChannelStatus");
  if (!st)
    return st;
  FieldReader r(block.elements(), "ChannelStatus");
  ChannelStatus c;
  st = r.string(tlv::LocalUri, "LocalUri", c.localUri);
  if (st)
    out = std::move(c);
  return st;
}

} // namespace nfd
} // namespace ndn
