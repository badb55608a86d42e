/*
 * Collects fragments into partial packets and hands back the joined packet once the last missing
 * piece arrives. receive validates a fragment, finds its partial by key, makes room by discarding
 * the partials idle longest, stores the piece and then either waits or assembles. heldBytes_ has
 * to equal the sum of `bytes` over the partials, which is why removals go through erase. Time
 * comes in from the caller, who can use nextExpiry to decide when to call expire.
 */
#include "ndn/lp/reassembler.hpp"
#include "ndn/tlv.hpp"

#include <optional>

namespace ndn {
namespace lp {

namespace {
// Per-piece bookkeeping counted against the bound, so that tiny fragments are not free.
constexpr size_t PIECE_OVERHEAD = 64;

bool readFixed64(const Block& e, uint64_t& v)
{
  if (e.value_size() != 8)
    return false;
  v = 0;
  for (size_t i = 0; i < 8; ++i)
    v = (v << 8) | e.value()[i];
  return true;
}
} // namespace

Reassembler::Result Reassembler::receive(const Block& lp, Clock::time_point now, Buffer& out, std::string& why)
{
  if (!lp.parse()) {
    why = "fragment does not parse";
    return Result::Dropped;
  }
  std::optional<uint64_t> sequence;
  // With these defaults a packet that has a Sequence but no FragIndex or FragCount counts as a
  // single complete fragment.
  uint64_t index = 0, count = 1;
  const Block* frag = nullptr;
  Buffer headers;
  for (const Block& e : lp.elements()) {
    switch (e.type()) {
    case tlv::Sequence: {
      uint64_t v = 0;
      if (!readFixed64(e, v)) {
        why = "Sequence is not 8 bytes";
        return Result::Dropped;
      }
      sequence = v;
      break;
    }
    case tlv::FragIndex:
      if (!encoding::readNonNegativeInteger(e, index)) {
        why = "bad FragIndex";
        return Result::Dropped;
      }
      break;
    case tlv::FragCount:
      if (!encoding::readNonNegativeInteger(e, count)) {
        why = "bad FragCount";
        return Result::Dropped;
      }
      break;
    case tlv::Fragment:
      frag = &e;
      break;
    default:
      headers.insert(headers.end(), e.wire(), e.wire() + e.size());
    }
  }
  if (frag == nullptr || frag->value_size() == 0) {
    why = "fragment without payload";
    return Result::Dropped;
  }
  // The first comparison also rejects a FragCount of 0, since no index is below it.
  if (index >= count || count > limits_.maxFragCount) {
    why = "FragIndex " + std::to_string(index) + " of FragCount " + std::to_string(count);
    return Result::Dropped;
  }
  if (!sequence) {
    why = "fragment without Sequence";
    return Result::Dropped;
  }
  // Unsigned wraparound is intended: if fragment 0 has Sequence 2^64 - 1, fragment 1 has Sequence
  // 0, and 0 - 1 gives the same key again.
  const uint64_t key = *sequence - index;
  // A 1-byte payload costs 65. Header fields are charged for fragment 0 alone because they are
  // stored for no other fragment.
  const size_t cost = frag->value_size() + PIECE_OVERHEAD + (index == 0 ? headers.size() : 0);
  auto it = partials_.find(key);
  if (it != partials_.end()) {
    Partial& p = it->second;
    if (p.fragCount != count) {
      why = "FragCount differs from the other fragments";
      return Result::Dropped;
    }
    if (p.pieces.count(index) != 0) {
      why = "FragIndex already held";
      return Result::Dropped;
    }
  }
  // Testing `cost` by itself first keeps a fragment that could not fit even in an empty buffer
  // from evicting other partials. The duplicate and FragCount checks come earlier for the same
  // reason.
  if (cost > limits_.maxBytes || !makeRoom(cost, key)) {
    why = "reassembly buffer full";
    return Result::Dropped;
  }
  it = partials_.find(key);
  if (it == partials_.end())
    it = partials_.emplace(key, Partial{}).first;
  Partial& p = it->second;
  p.fragCount = count;
  p.pieces.emplace(index, Buffer(frag->value(), frag->value() + frag->value_size()));
  if (index == 0)
    p.headers = std::move(headers);
  // Both counters must grow by the same amount, because erase later subtracts p.bytes from
  // heldBytes_.
  p.bytes += cost;
  p.last = now;
  heldBytes_ += cost;
  size_t payload = 0;
  for (auto& kv : p.pieces)
    payload += kv.second.size();
  if (payload > MAX_NDN_PACKET_SIZE) {
    why = "fragments add up to more than 8800 bytes";
    erase(it);
    return Result::Dropped;
  }
  // Indexes are distinct and below fragCount, so reaching that number of pieces means there is no
  // gap.
  if (p.pieces.size() < p.fragCount)
    return Result::Pending;
  out = assemble(p);
  erase(it);
  // The earlier limit counted payload alone; the header fields and TLV headers added by assemble
  // can still push the result over.
  if (out.size() > MAX_NDN_PACKET_SIZE) {
    why = "reassembled packet larger than 8800 bytes";
    out.clear();
    return Result::Dropped;
  }
  return Result::Complete;
}

// The map iterates in FragIndex order, so arrival order does not matter. When fragment 0 had other
// header fields, they are put before a new Fragment element; Sequence, FragIndex and FragCount are
// left out because the result is whole.
Buffer Reassembler::assemble(const Partial& p)
{
  Buffer net;
  for (auto& kv : p.pieces)
    net.insert(net.end(), kv.second.begin(), kv.second.end());
  if (p.headers.empty())
    return net;
  Buffer v = p.headers;
  ndn::tlv::writeHeader(v, tlv::Fragment, net.size());
  v.insert(v.end(), net.begin(), net.end());
  Buffer lp;
  ndn::tlv::writeHeader(lp, tlv::LpPacket, v.size());
  lp.insert(lp.end(), v.begin(), v.end());
  return lp;
}

void Reassembler::erase(std::map<uint64_t, Partial>::iterator it)
{
  heldBytes_ -= it->second.bytes;
  partials_.erase(it);
}

// `keep` protects the partial about to be extended. If it is the only one left and there is still
// too little room, the result is false, though others may already have been discarded.
bool Reassembler::makeRoom(size_t need, uint64_t keep)
{
  while (heldBytes_ + need > limits_.maxBytes) {
    auto oldest = partials_.end();
    for (auto it = partials_.begin(); it != partials_.end(); ++it)
      if (it->first != keep && (oldest == partials_.end() || it->second.last < oldest->second.last))
        oldest = it;
    if (oldest == partials_.end())
      return false;
    erase(oldest);
  }
  return true;
}

size_t Reassembler::expire(Clock::time_point now)
{
  size_t n = 0;
  for (auto it = partials_.begin(); it != partials_.end();) {
    // Using >= matches nextExpiry: a call made exactly at the time it returned does remove that
    // partial.
    if (now - it->second.last >= limits_.timeout) {
      // The iterator moves on before the erase, which invalidates the one pointing at the removed
      // entry.
      auto doomed = it++;
      erase(doomed);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

Reassembler::Clock::time_point Reassembler::nextExpiry() const
{
  auto next = Clock::time_point::max();
  for (auto& kv : partials_)
    next = std::min(next, kv.second.last + limits_.timeout);
  return next;
}

} // namespace lp
} // namespace ndn
