/*
 * Pending Interests sit in a hash map under a flag byte plus the name's key, so an Interest costs
 * one probe, while Data probes the keys that could match it. Insert and erase keep counters in
 * step with the map, and findAllMatches reads them to skip probes that cannot hit. The dead nonces
 * are counted by hash in a second map, and a queue in order of expiry tells which count to lower
 * next. Look-ups write to members too, without a lock, so one thread at a time may use an object.
 */
#include "forwarder/table/pit.hpp"

#include <algorithm>

namespace fwd {

namespace {
// a table this small is kept when it empties: what a few Interests at a time need
constexpr size_t SMALL_TABLE = 64;
} // namespace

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

const std::string& Pit::probeKey(const char* key, size_t size, bool cbp, bool mbf)
{
  probe_.clear();
  // CanBePrefix alone gives 1, MustBeFresh alone 2 and both 3, so the variants of one name get
  // separate entries.
  probe_.push_back(static_cast<char>((cbp ? 1 : 0) | (mbf ? 2 : 0)));
  probe_.append(key, size);
  return probe_;
}

PitEntry& Pit::findOrInsert(const ndn::Interest& interest, const NameKey& key, bool& created)
{
  // one hash and look-up whether it is there or not; the key is copied only when it is not
  auto [it, inserted] = table_.try_emplace(probeKey(key.data(), key.size(), interest.getCanBePrefix(),
                                                    interest.getMustBeFresh()));
  if (!inserted) {
    created = false;
    return *it->second;
  }
  it->second = std::make_unique<PitEntry>();
  PitEntry* e = it->second.get();
  // erase makes the table key and adjusts the counters from these copies, so nameKey and the flags
  // must stay as set here while the entry lives.
  e->nameKey = key;
  e->canBePrefix = interest.getCanBePrefix();
  e->mustBeFresh = interest.getMustBeFresh();
  const ndn::Name& n = interest.getName();
  e->hasDigest = !n.empty() && n.at(-1).isImplicitSha256Digest();
  if (e->hasDigest)
    ++digestEntries_;
  if (e->canBePrefix)
    ++prefixEntries_;
  ++freshness_[e->mustBeFresh ? 1 : 0];
  created = true;
  return *e;
}

PitEntry* Pit::find(const ndn::Interest& interest, const NameKey& key)
{
  auto it = table_.find(probeKey(key.data(), key.size(), interest.getCanBePrefix(), interest.getMustBeFresh()));
  return it == table_.end() ? nullptr : it->second.get();
}

void Pit::erase(PitEntry* entry)
{
  // The counters go first, since erasing from the map destroys the entry and its records.
  if (entry->hasDigest)
    --digestEntries_;
  if (entry->canBePrefix)
    --prefixEntries_;
  --freshness_[entry->mustBeFresh ? 1 : 0];
  // its table key made again rather than kept: one string less per pending Interest
  table_.erase(probeKey(entry->nameKey.data(), entry->nameKey.size(), entry->canBePrefix, entry->mustBeFresh));
}

void Pit::compact()
{
  if (table_.empty() && table_.bucket_count() > SMALL_TABLE)
    decltype(table_)().swap(table_);
}

std::vector<PitEntry*> Pit::findAllMatches(const NameKey& dataKey, const std::function<NameKey()>& fullKey)
{
  std::vector<PitEntry*> found;
  auto probe = [&](const NameKey& k, size_t size, bool cbp) {
    for (bool mbf : {false, true}) {
      if (freshness_[mbf ? 1 : 0] == 0)
        continue;
      auto it = table_.find(probeKey(k.data(), size, cbp, mbf));
      if (it != table_.end())
        found.push_back(it->second.get());
    }
  };
  // For Data /a/b/c the keys are /a, /a/b and /a/b/c with CanBePrefix, /a/b/c without it, then the
  // full name both ways: six keys in two freshness kinds, at most twelve look-ups.
  if (prefixEntries_ > 0) {
    // CanBePrefix entries under every prefix of the name (Interest names have one component at least)
    componentEnds(dataKey, ends_);
    for (size_t k = 1; k <= ends_.size(); ++k)
      probe(dataKey, ends_[k - 1], true);
  }
  probe(dataKey, dataKey.size(), false);
  if (digestEntries_ > 0) {
    NameKey full = fullKey();
    probe(full, full.size(), false);
    probe(full, full.size(), true);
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
  // Each add has its own count and queue item: with a lifetime of 6 s, adding one pair at 0 s and
  // 4 s leaves one copy at 6 s and none at 10 s.
  ++set_[h];
  queue_.emplace_back(now + lifetime_, h);
}

bool DeadNonceList::has(const NameKey& key, uint32_t nonce, TimePoint now)
{
  expire(now);
  // mostly empty under a load of satisfied Interests: no hash of the name then
  return !set_.empty() && set_.count(hash(key, nonce)) > 0;
}

void DeadNonceList::prune(TimePoint now)
{
  expire(now);
  // Each unexpired queue item holds a count in set_, so when set_ is empty the queue has only
  // spent items to lose.
  if (set_.empty() && (queue_.capacity() > 0 || set_.bucket_count() > SMALL_TABLE)) {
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
  // Spent items are cut off only once they outnumber the rest: with the head at 5000 of 9000, 4000
  // items move down, which keeps the cost per add small.
  if (queueHead_ > 4096 && queueHead_ * 2 > queue_.size()) {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(queueHead_));
    queueHead_ = 0;
  }
}

} // namespace fwd
