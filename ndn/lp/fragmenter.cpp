/*
 * Turns one encoded packet into datagrams that stay within the link's budget, which is the MTU
 * less the room reserved for fields added later. A packet that fits is copied through unchanged;
 * otherwise its payload is sliced and each slice is wrapped with Sequence, FragIndex and
 * FragCount. Sequence numbers come from a counter that runs on across calls. The checks come
 * before the first fragment is built, so a failed call appends nothing and uses up no numbers.
 */
#include "ndn/lp/fragmenter.hpp"
#include "ndn/tlv.hpp"

namespace ndn {
namespace lp {

namespace {
// Worst-case sizes NFD reserves: LpPacket header 1+9, Sequence 1+1+8, Fragment header 1+9 ...
constexpr size_t UNFRAGMENTED_OVERHEAD = 30;
// ... and with FragIndex 1+1+8 and FragCount 1+1+8 as well.
constexpr size_t FRAGMENT_OVERHEAD = 50;
constexpr size_t RESERVE_CONGESTION_MARK = 12;
constexpr size_t RESERVE_TX_SEQUENCE = 12;

void appendFixed64(Buffer& out, uint32_t type, uint64_t v)
{
  ndn::tlv::writeHeader(out, type, 8);
  for (int i = 7; i >= 0; --i)
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void appendNni(Buffer& out, uint32_t type, uint64_t v)
{
  ndn::tlv::writeHeader(out, type, ndn::tlv::sizeOfNonNegativeInteger(v));
  ndn::tlv::writeNonNegativeInteger(out, v);
}
} // namespace

// Each subtraction stops at 0 because size_t would otherwise wrap to a huge budget. With the
// default options 8800 becomes 8788, and with reliability as well 8776.
size_t Fragmenter::budget() const
{
  size_t m = opt_.mtu;
  if (opt_.reliability)
    m = m > RESERVE_TX_SEQUENCE ? m - RESERVE_TX_SEQUENCE : 0;
  if (opt_.congestionMarking)
    m = m > RESERVE_CONGESTION_MARK ? m - RESERVE_CONGESTION_MARK : 0;
  return m;
}

Status Fragmenter::fragment(const uint8_t* wire, size_t size, std::vector<Buffer>& out)
{
  const size_t m = budget();
  if (UNFRAGMENTED_OVERHEAD + size <= m) {
    out.emplace_back(wire, wire + size);
    return Status::OK();
  }
  Block outer;
  Status st = Block::fromBuffer(wire, size, outer);
  if (!st)
    return st;
  // the header fields of an LpPacket travel on fragment 0; the payload is the network packet
  Buffer headers;
  const uint8_t* payload = outer.wire();
  size_t payloadSize = outer.size();
  if (outer.type() == tlv::LpPacket) {
    if (!(st = outer.parse()))
      return st;
    const Block* frag = nullptr;
    for (const Block& e : outer.elements()) {
      if (e.type() == tlv::Fragment)
        frag = &e;
      else if (e.type() == tlv::Sequence || e.type() == tlv::FragIndex || e.type() == tlv::FragCount)
        return Status::malformed("packet to fragment is already a fragment");
      else
        headers.insert(headers.end(), e.wire(), e.wire() + e.size());
    }
    if (frag == nullptr)
      return Status::malformed("LpPacket without Fragment is never fragmented");
    payload = frag->value();
    payloadSize = frag->value_size();
  }
  // Past this test both `first` and `other` are at least 1, so the subtractions cannot wrap and
  // the division below has a nonzero divisor.
  if (m <= FRAGMENT_OVERHEAD + headers.size())
    return Status::error(Status::Code::TooLarge, "MTU too small for a fragment");
  const size_t first = m - headers.size() - FRAGMENT_OVERHEAD;
  const size_t other = m - FRAGMENT_OVERHEAD;
  size_t count = 1;
  // Rounds up. With an MTU of 1400, congestion marking and no header fields, m is 1388 and both
  // sizes are 1338; a 5000-byte payload leaves 3662 after the first slice, (3662 + 1337) / 1338 =
  // 3, so count is 4.
  if (payloadSize > first)
    count += (payloadSize - first + other - 1) / other;
  if (count > MAX_FRAGMENTS)
    return Status::error(Status::Code::TooLarge, "packet needs more than 400 fragments");

  size_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t n = std::min(payloadSize - offset, i == 0 ? first : other);
    Buffer v;
    // Consecutive numbers keep Sequence - FragIndex equal across the packet's fragments, which is
    // the key Reassembler groups them by.
    appendFixed64(v, tlv::Sequence, nextSequence_++);
    appendNni(v, tlv::FragIndex, i);
    appendNni(v, tlv::FragCount, count);
    if (i == 0)
      v.insert(v.end(), headers.begin(), headers.end());
    ndn::tlv::writeHeader(v, tlv::Fragment, n);
    v.insert(v.end(), payload + offset, payload + offset + n);
    offset += n;
    Buffer d;
    ndn::tlv::writeHeader(d, tlv::LpPacket, v.size());
    d.insert(d.end(), v.begin(), v.end());
    out.push_back(std::move(d));
  }
  return Status::OK();
}

} // namespace lp
} // namespace ndn
