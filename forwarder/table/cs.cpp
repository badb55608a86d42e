/*
 * Caches Data packets in an ordered index, with each entry also linked into one of two lists:
 * served_ or unfetched_. Inserting picks the list; a hit, ageing or removal takes an entry out of
 * unfetched_ through release, which keeps the unfetched totals and the owner callback in step.
 * Eviction and idle dropping work on served_ alone. bytes_ covers both lists.
 */
#include "forwarder/table/cs.hpp"
#include "forwarder/core/saturating-time.hpp"

#include <openssl/sha.h>

#include <cstring>

namespace fwd {

// The hash is computed on first need and kept in the entry, so Data never asked for by digest
// costs no hashing.
bool ContentStore::digestMatches(Entry& e, const ndn::name::Component& c)
{
  if (!e.digest) {
    std::array<uint8_t, 32> d{};
    SHA256(e.wire->data(), e.wire->size(), d.data());
    e.digest = d;
  }
  return c.value_size() == 32 && std::memcmp(c.value_data(), e.digest->data(), 32) == 0;
}

std::optional<ContentStore::Hit> ContentStore::lookup(const ndn::Interest& interest, const NameKey& key,
                                                      TimePoint now)
{
  const ndn::Name& name = interest.getName();
  bool mbf = interest.getMustBeFresh();
  Index::iterator found = index_.end();
  if (!name.empty() && name.at(-1).isImplicitSha256Digest()) {
    std::vector<size_t> ends = componentEnds(key);
    // Data is indexed without its digest, so the last component is cut off: for /a/b/digest, ends
    // has 3 items and ends[1] closes /a/b. A name of just a digest gives the empty key.
    NameKey dataKey = ends.size() >= 2 ? key.substr(0, ends[ends.size() - 2]) : NameKey();
    auto it = index_.find(dataKey);
    if (it != index_.end() && digestMatches(it->second, name.at(-1)) && (!mbf || isFresh(it->second, now)))
      found = it;
  } else if (interest.getCanBePrefix()) {
    // Names under a prefix are contiguous in key order, so the scan starts at the prefix and stops
    // at the first key outside it. Stale entries are stepped over when freshness is required.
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
  Hit hit{found->second.wire, INVALID_FACEID};
  if (found->second.unfetched) {
    hit.releasedOwner = found->second.owner;
    // Must come before touch, which expects the entry to be in served_ already.
    release(found->second);
  }
  touch(found, now);
  return hit;
}

void ContentStore::touch(Index::iterator it, TimePoint now)
{
  // served entries move to the back of the LRU list
  served_.splice(served_.end(), served_, it->second.pos);
  it->second.usedAt = now;
  it->second.aged = false;
}

void ContentStore::release(Entry& e)
{
  // move from unfetched_ to the back of served_
  served_.splice(served_.end(), unfetched_, e.pos);
  e.unfetched = false;
  size_t n = e.wire->size();
  unfetchedBytes_ -= n;
  --unfetchedCount_;
  if (onRelease_)
    onRelease_(e.owner, n);
}

void ContentStore::erase(Index::iterator it)
{
  // Releasing first moves an unfetched entry into served_, so the list erase below suits both
  // kinds. Splicing keeps e.pos valid. The index goes last because e lives in it.
  Entry& e = it->second;
  if (e.unfetched)
    release(e);
  bytes_ -= e.wire->size();
  served_.erase(e.pos);
  index_.erase(it);
}

void ContentStore::clear()
{
  while (!index_.empty())
    erase(index_.begin());
}

bool ContentStore::canAdmitUnfetched(size_t bytes) const
{
  // Served entries are left out because makeRoom can evict them. With a limit of 100 bytes and 60
  // unfetched, 40 more fit but 50 do not, however little is served.
  return unfetchedBytes_ + bytes <= maxBytes_ && unfetchedCount_ + 1 <= maxPackets_;
}

bool ContentStore::makeRoom(size_t bytes)
{
  while (bytes_ + bytes > maxBytes_ || index_.size() + 1 > maxPackets_) {
    if (served_.empty())
      return false;
    erase(served_.front());
    ++counters_.evictions;
  }
  return true;
}

bool ContentStore::insert(const NameKey& key, SharedBuffer wire, milliseconds freshness, TimePoint now,
                          bool unfetched, FaceId owner)
{
  size_t n = wire->size();
  auto old = index_.find(key);
  // This happens before the admission checks, so after a refusal no Data of this name is left.
  if (old != index_.end())
    erase(old);  // a new copy replaces the old one (and makes it fresh again)
  if (unfetched && !canAdmitUnfetched(n)) {
    ++counters_.refused;
    return false;
  }
  if (!makeRoom(n)) {
    ++counters_.refused;
    return false;
  }
  auto res = index_.emplace(key, Entry());
  Entry& e = res.first->second;
  e.wire = std::move(wire);
  // Zero freshness means the entry never satisfies MustBeFresh, whatever staleAt says.
  e.hasFreshness = freshness.count() > 0;
  e.staleAt = expiryAfter(now, freshness);
  e.unfetched = unfetched;
  e.owner = owner;
  e.admittedAt = now;
  e.usedAt = now;
  if (unfetched) {
    e.pos = unfetched_.insert(unfetched_.end(), res.first);
    unfetchedBytes_ += n;
    ++unfetchedCount_;
  } else {
    e.pos = served_.insert(served_.end(), res.first);
  }
  bytes_ += n;
  ++counters_.inserts;
  return true;
}

size_t ContentStore::ageUnfetched(TimePoint cutoff, TimePoint now)
{
  size_t n = 0;
  // The list is in admission order, so the first entry newer than the cutoff ends the work.
  while (!unfetched_.empty() && unfetched_.front()->second.admittedAt <= cutoff) {
    Entry& e = unfetched_.front()->second;
    release(e);
    e.usedAt = now;
    e.aged = true;
    // never served: first in line for eviction
    served_.splice(served_.begin(), served_, e.pos);
    ++n;
  }
  return n;
}

size_t ContentStore::dropIdle(TimePoint cutoff)
{
  // LRU order is use order but for the aged entries that lead it: those are passed over
  size_t bytes = 0;
  // With cutoff 50 and use times 90 (aged), 40 and 80, the first is passed over, the second
  // dropped, and the third ends the scan.
  for (auto it = served_.begin(); it != served_.end();) {
    Entry& e = (*it)->second;
    if (e.usedAt <= cutoff) {
      // Taken before erase, which frees the list node that it points to.
      auto next = std::next(it);
      bytes += e.wire->size();
      erase(*it);
      it = next;
    } else if (e.aged) {
      ++it;
    } else {
      break;
    }
  }
  return bytes;
}

} // namespace fwd
