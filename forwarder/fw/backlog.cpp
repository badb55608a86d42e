/*
 * Keeps each waiting packet in a list of its owner face, in arrival order, and in one index over
 * all owners, sorted by name, that points into those lists. A replaced packet, a popped one and
 * one taken by an Interest all leave through remove, so lists, index and byte sums change
 * together. A name is held once at most, and an owner with nothing waiting has no queue.
 */
#include "forwarder/fw/backlog.hpp"

#include <openssl/sha.h>

#include <cstring>

namespace fwd {

void Backlog::push(BacklogItem item)
{
  // The older packet goes even if another face put it. This must come before q is bound, since
  // remove erases a queue that it empties.
  auto old = index_.find(item.key);
  if (old != index_.end())
    remove(old->second.first, old->second.second);
  auto& q = queues_[item.owner];
  q.bytes += item.wire->size();
  totalBytes_ += item.wire->size();
  FaceId owner = item.owner;
  NameKey key = item.key;
  auto it = q.items.insert(q.items.end(), std::move(item));
  index_.emplace(std::move(key), std::make_pair(owner, it));
}

void Backlog::remove(FaceId owner, List::iterator it)
{
  auto qi = queues_.find(owner);
  if (qi == queues_.end())
    return;
  // The sizes and the key are read from the node, so the list erase comes last.
  qi->second.bytes -= it->wire->size();
  totalBytes_ -= it->wire->size();
  index_.erase(it->key);
  qi->second.items.erase(it);
  if (qi->second.items.empty())
    queues_.erase(qi);
}

const BacklogItem* Backlog::front(FaceId owner) const
{
  auto qi = queues_.find(owner);
  if (qi == queues_.end() || qi->second.items.empty())
    return nullptr;
  return &qi->second.items.front();
}

BacklogItem Backlog::popFront(FaceId owner)
{
  auto& q = queues_.at(owner);
  // Copied, as remove still reads the node. An owner without a queue makes at() throw, so ask
  // front first.
  BacklogItem item = q.items.front();
  remove(owner, q.items.begin());
  return item;
}

std::optional<BacklogItem> Backlog::take(const ndn::Interest& interest, const NameKey& key)
{
  if (index_.empty())
    return std::nullopt;
  const ndn::Name& name = interest.getName();
  // Data waiting here counts as just arrived: fresh for its FreshnessPeriod
  auto fresh = [&](const BacklogItem& i) { return !interest.getMustBeFresh() || i.freshness.count() > 0; };
  decltype(index_)::iterator found = index_.end();
  if (!name.empty() && name.at(-1).isImplicitSha256Digest()) {
    std::vector<size_t> ends = componentEnds(key);
    // For /a/b/digest the cut falls at the end of b, leaving /a/b.
    NameKey dataKey = ends.size() >= 2 ? key.substr(0, ends[ends.size() - 2]) : NameKey();
    auto it = index_.find(dataKey);
    if (it != index_.end()) {
      uint8_t d[32];
      const auto& w = *it->second.second->wire;
      SHA256(w.data(), w.size(), d);
      if (std::memcmp(d, name.at(-1).value_data(), 32) == 0 && fresh(*it->second.second))
        found = it;
    }
  } else if (interest.getCanBePrefix()) {
    // Names under a prefix are neighbours in the sorted index, so the scan stops at the first one
    // outside it.
    for (auto it = index_.lower_bound(key); it != index_.end() && keyHasPrefix(it->first, key); ++it) {
      if (fresh(*it->second.second)) {
        found = it;
        break;
      }
    }
  } else {
    auto it = index_.find(key);
    if (it != index_.end() && fresh(*it->second.second))
      found = it;
  }
  if (found == index_.end())
    return std::nullopt;
  FaceId owner = found->second.first;
  auto listIt = found->second.second;
  BacklogItem item = *listIt;
  remove(owner, listIt);
  return item;
}

size_t Backlog::bytes(FaceId owner) const
{
  auto qi = queues_.find(owner);
  return qi == queues_.end() ? 0 : qi->second.bytes;
}

std::vector<FaceId> Backlog::owners() const
{
  std::vector<FaceId> v;
  for (auto& kv : queues_)
    v.push_back(kv.first);
  return v;
}

} // namespace fwd
