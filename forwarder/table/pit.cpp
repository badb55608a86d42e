#include "forwarder/table/pit.hpp"

#include <algorithm>

namespace fwd {

InRecord* PitEntry::findIn(FaceId f)
{
  for (auto& r : in)
    if (r.face == f)
      return &r;
  return nullptr;
}

OutRecord* PitEntry::findOut(FaceId f)
{
  for (auto& r : out)
    if (r.face == f)
      return &r;
  return nullptr;
}

bool PitEntry::hasPendingOut(TimePoint now) const
{
  for (auto& r : out)
    if (!r.nack && r.expiry > now)
      return true;
  return false;
}

std::string Pit::tableKey(const NameKey& key, bool cbp, bool mbf)
{
  std::string k;
  k.reserve(key.size() + 1);
  k.push_back(static_cast<char>((cbp ? 1 : 0) | (mbf ? 2 : 0)));
  k.append(key);
  return k;
}

PitEntry& Pit::findOrInsert(const ndn::Interest& interest, const NameKey& key, bool& created)
{
  std::string tk = tableKey(key, interest.getCanBePrefix(), interest.getMustBeFresh());
  auto it = table_.find(tk);
  if (it != table_.end()) {
    created = false;
    return *it->second;
  }
  auto e = std::make_unique<PitEntry>();
  e->nameKey = key;
  e->tableKey = tk;
  e->canBePrefix = interest.getCanBePrefix();
  e->mustBeFresh = interest.getMustBeFresh();
  const ndn::Name& n = interest.getName();
  e->hasDigest = !n.empty() && n.at(-1).isImplicitSha256Digest();
  if (e->hasDigest)
    ++digestEntries_;
  created = true;
  auto& ref = *e;
  table_.emplace(std::move(tk), std::move(e));
  return ref;
}

PitEntry* Pit::find(const ndn::Interest& interest, const NameKey& key)
{
  auto it = table_.find(tableKey(key, interest.getCanBePrefix(), interest.getMustBeFresh()));
  return it == table_.end() ? nullptr : it->second.get();
}

void Pit::erase(PitEntry* entry)
{
  if (entry->hasDigest)
    --digestEntries_;
  table_.erase(entry->tableKey);
}

std::vector<PitEntry*> Pit::findAllMatches(const NameKey& dataKey, const std::function<NameKey()>& fullKey)
{
  std::vector<PitEntry*> found;
  auto probe = [&](const NameKey& k, bool cbp) {
    for (bool mbf : {false, true}) {
      auto it = table_.find(tableKey(k, cbp, mbf));
      if (it != table_.end())
        found.push_back(it->second.get());
    }
  };
  std::vector<size_t> ends = componentEnds(dataKey);
  // CanBePrefix entries under every prefix of the name (Interest names have one component at least)
  for (size_t k = 1; k <= ends.size(); ++k)
    probe(ends[k - 1] == dataKey.size() ? dataKey : dataKey.substr(0, ends[k - 1]), true);
  probe(dataKey, false);
  if (digestEntries_ > 0) {
    NameKey full = fullKey();
    probe(full, false);
    probe(full, true);
  }
  return found;
}

std::vector<PitEntry*> Pit::entries()
{
  std::vector<PitEntry*> v;
  v.reserve(table_.size());
  for (auto& kv : table_)
    v.push_back(kv.second.get());
  return v;
}

uint64_t DeadNonceList::hash(const NameKey& key, uint32_t nonce)
{
  uint64_t h = std::hash<std::string>()(key);
  return h ^ (static_cast<uint64_t>(nonce) * 0x9E3779B97F4A7C15ULL);
}

void DeadNonceList::add(const NameKey& key, uint32_t nonce, TimePoint now)
{
  expire(now);
  uint64_t h = hash(key, nonce);
  ++set_[h];
  queue_.emplace_back(now + lifetime_, h);
}

bool DeadNonceList::has(const NameKey& key, uint32_t nonce, TimePoint now)
{
  expire(now);
  return set_.count(hash(key, nonce)) > 0;
}

void DeadNonceList::prune(TimePoint now)
{
  expire(now);
  if (set_.empty() && (queue_.capacity() > 0 || set_.bucket_count() > 64)) {
    decltype(set_)().swap(set_);
    decltype(queue_)().swap(queue_);
    queueHead_ = 0;
  }
}

void DeadNonceList::expire(TimePoint now)
{
  while (queueHead_ < queue_.size() && queue_[queueHead_].first <= now) {
    auto it = set_.find(queue_[queueHead_].second);
    if (it != set_.end() && --it->second == 0)
      set_.erase(it);
    ++queueHead_;
  }
  if (queueHead_ > 4096 && queueHead_ * 2 > queue_.size()) {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(queueHead_));
    queueHead_ = 0;
  }
}

} // namespace fwd
