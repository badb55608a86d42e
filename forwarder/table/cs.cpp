/*
 * Keeps packets in a map ordered by name, with a second map ordering the same entries by use. A
 * lookup finds an entry by digest, prefix or exact name and updates its use; an insert replaces,
 * then evicts from the front of the use map. Entries leave through erase, which keeps both maps
 * and the byte count in step.
 */
#include "forwarder/table/cs.hpp"
#include "forwarder/core/saturating-time.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace fwd {

bool ContentStore::digestMatches(Entry& e, const ndn::name::Component& c)
{
  // Hashed at the first digest request and kept in the entry; a replacement is a new entry and
  // starts without a digest.
  if (!e.digest) {
    std::array<uint8_t, 32> d{};
    SHA256(e.wire->data(), e.wire->size(), d.data());
    e.digest = d;
  }
  return c.value_size() == 32 && std::memcmp(c.value_data(), e.digest->data(), 32) == 0;
}

std::optional<ContentStore::Hit> ContentStore::lookup(const ndn::Interest& interest, const NameKey& key,
                                                      TimePoint now, uint64_t order)
{
  const ndn::Name& name = interest.getName();
  bool mbf = interest.getMustBeFresh();
  Index::iterator found = index_.end();
  if (!name.empty() && name.at(-1).isImplicitSha256Digest()) {
    // Stored keys lack the digest, so the last component is cut off: a name of three components
    // leaves the key up to the end of the second, and a name that is only a digest gives the empty
    // key.
    std::vector<size_t> ends = componentEnds(key);
    NameKey dataKey = ends.size() >= 2 ? key.substr(0, ends[ends.size() - 2]) : NameKey();
    auto it = index_.find(dataKey);
    if (it != index_.end() && digestMatches(it->second, name.at(-1)) && (!mbf || isFresh(it->second, now)))
      found = it;
  } else if (interest.getCanBePrefix()) {
    // Names under a prefix sit together from lower_bound on, so the scan stops at the first key
    // without it; stale entries are stepped over.
    for (auto it = index_.lower_bound(key); it != index_.end() && keyHasPrefix(it->first, key); ++it) {
      if (!mbf || isFresh(it->second, now)) {
        found = it;
        break;
      }
    }
  } else {
    auto it = index_.find(key);
    if (it != index_.end() && (!mbf || isFresh(it->second, now)))
      found = it;
  }
  if (found == index_.end()) {
    ++counters_.misses;
    return std::nullopt;
  }
  ++counters_.hits;
  touch(found, now, order);
  return Hit{found->second.wire};
}

uint64_t ContentStore::nextOrder(uint64_t order)
{
  if (order == 0)
    order = lastOrder_ + 1;
  lastOrder_ = std::max(lastOrder_, order);
  return order;
}

void ContentStore::touch(Index::iterator it, TimePoint now, uint64_t order)
{
  order = nextOrder(order);
  Entry& e = it->second;
  // A late use with order 5 on an entry already at 8 leaves it in place, so a use never moves an
  // entry towards eviction.
  if (order > e.order) {
    lru_.erase(e.pos);
    e.order = order;
    e.pos = lru_.emplace_hint(lru_.end(), order, it);
  }
  e.usedAt = std::max(e.usedAt, now);
}

void ContentStore::erase(Index::iterator it)
{
  // The size is read before the wire is moved away, and the lru_ position before the index entry
  // holding it is destroyed.
  bytes_ -= it->second.wire->size();
  if (return_ != nullptr)
    return_->give(it->second.heap, std::move(it->second.wire));
  lru_.erase(it->second.pos);
  index_.erase(it);
}

void ContentStore::clear()
{
  while (!index_.empty())
    erase(index_.begin());
}

bool ContentStore::insert(const NameKey& key, SharedBuffer wire, milliseconds freshness, TimePoint now,
                          EventLoop* heap, uint64_t order)
{
  size_t n = wire->size();
  auto old = index_.find(key);
  if (old != index_.end())
    erase(old);  // a new copy replaces the old one (and makes it fresh again)
  // By now the old copy is gone, even if the new one is refused.
  if (n > maxBytes_ || maxPackets_ == 0) {
    ++counters_.refused;
    return false;
  }
  auto res = index_.emplace(key, Entry());
  Entry& e = res.first->second;
  e.wire = std::move(wire);
  e.heap = heap;
  e.hasFreshness = freshness.count() > 0;
  e.staleAt = expiryAfter(now, freshness);
  e.usedAt = now;
  e.order = nextOrder(order);
  e.pos = lru_.emplace_hint(lru_.end(), e.order, res.first);
  bytes_ += n;
  ++counters_.inserts;
  // room is made after the entry took its place: one whose packet came before the others the
  // store holds (a shard that inserted late) is the one that goes, as it would have been then
  bool kept = true;
  // With room for 2 packets and orders 5 and 6 held, an insert with order 4 evicts itself and
  // returns false.
  while (bytes_ > maxBytes_ || index_.size() > maxPackets_) {
    Index::iterator oldest = lru_.begin()->second;
    if (oldest == res.first)
      kept = false;
    erase(oldest);
    ++counters_.evictions;
  }
  return kept;
}

size_t ContentStore::dropIdle(TimePoint cutoff)
{
  // LRU order is use order, so the idle ones lead
  size_t bytes = 0;
  while (!lru_.empty() && lru_.begin()->second->second.usedAt <= cutoff) {
    Index::iterator oldest = lru_.begin()->second;
    bytes += oldest->second.wire->size();
    erase(oldest);
  }
  return bytes;
}

} // namespace fwd
