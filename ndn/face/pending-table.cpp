/*
 * Keeps pending Interests by id, with two indexes beside them: deadlines in time order and ids by
 * name hash. insert() fills all three and remove() empties all three, so the take functions go
 * through remove(). Lookups for Data and Nacks collect candidate ids by hash, then let the
 * Interest itself decide. Two counters of special Interests let takeForData() skip lookups that
 * could find nothing.
 */
#include "ndn/face/pending-table.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

namespace ndn {
namespace face {

namespace {
bool digestNamed(const Interest& i)
{
  return i.getName().size() > 0 && i.getName().at(-1).isImplicitSha256Digest();
}
} // namespace

// Folds one component into the hash of those before it, so order counts and a name's hash extends
// that of its prefix. Insertion and lookup must both start from hashSeed.
uint64_t PendingTable::hashNext(uint64_t h, const name::Component& c)
{
  uint64_t v = std::hash<std::string_view>()(
    std::string_view(reinterpret_cast<const char*>(c.value().data()), c.value().size()));
  uint64_t k = v ^ (uint64_t(c.type()) << 40) ^ (uint64_t(c.value().size()) << 20);
  // boost's hash_combine, 64-bit
  return h ^ (k + 0x9E3779B97F4A7C15ull + (h << 12) + (h >> 4));
}

uint64_t PendingTable::hashOf(const Name& name)
{
  uint64_t h = hashSeed;
  for (const name::Component& c : name)
    h = hashNext(h, c);
  return h;
}

// The id must be new: m_entries would keep an older entry under the same id, while the counters
// and the name index would still grow.
void PendingTable::insert(PendingEntry entry)
{
  uint64_t id = entry.id;
  // Pairing the deadline with the id keeps Interests that expire at the same instant apart.
  m_deadlines.emplace(entry.deadline, id);
  if (digestNamed(entry.interest))
    ++m_nDigestNamed;
  if (entry.interest.getCanBePrefix())
    ++m_nCanBePrefix;
  uint64_t h = hashOf(entry.interest.getName());
  m_byName.emplace(h, id);
  m_entries.emplace(id, Slot{std::move(entry), h});
}

PendingEntry PendingTable::remove(std::map<uint64_t, Slot>::iterator it)
{
  PendingEntry e = std::move(it->second.entry);
  // The key is rebuilt from the stored deadline, which therefore must not change while the entry
  // is in the table.
  m_deadlines.erase({e.deadline, it->first});
  if (digestNamed(e.interest))
    --m_nDigestNamed;
  if (e.interest.getCanBePrefix())
    --m_nCanBePrefix;
  auto range = m_byName.equal_range(it->second.nameHash);
  for (auto n = range.first; n != range.second; ++n) {
    // Several Interests can share a name or a hash, so only the pair with this id is erased.
    if (n->second == it->first) {
      m_byName.erase(n);
      break;
    }
  }
  // Last, because the steps above still read the id and nameHash through the iterator.
  m_entries.erase(it);
  return e;
}

bool PendingTable::take(uint64_t id, PendingEntry& out)
{
  auto it = m_entries.find(id);
  if (it == m_entries.end())
    return false;
  out = remove(it);
  return true;
}

void PendingTable::collectNamed(uint64_t nameHash, std::vector<uint64_t>& ids) const
{
  auto range = m_byName.equal_range(nameHash);
  for (auto it = range.first; it != range.second; ++it)
    ids.push_back(it->second);
}

template <class Match>
std::vector<PendingEntry> PendingTable::takeMatching(std::vector<uint64_t>& ids, const Match& match)
{
  std::vector<PendingEntry> taken;
  std::sort(ids.begin(), ids.end());   // ids grow with expression order
  // One id can be collected twice when hashes collide: 7, 3, 7 becomes 3, 7.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (uint64_t id : ids) {
    auto it = m_entries.find(id);
    if (it != m_entries.end() && match(it->second.entry.interest))
      taken.push_back(remove(it));
  }
  return taken;
}

// Only Interests named by a prefix of the Data's name (or by its full name) can match.
std::vector<PendingEntry> PendingTable::takeForData(const Data& data)
{
  std::vector<uint64_t> ids;
  const Name& name = data.getName();
  // Without a CanBePrefix entry only the exact name can match: no prefix is looked up.
  // The hashes of the prefixes come one from the other; a shared hash only adds a candidate.
  if (m_byName.empty())
    return {};
  uint64_t h = hashSeed;
  // The seed is the hash of the empty name, whose Interests the loop below, starting at length 1,
  // would miss. For Data /a/b with a CanBePrefix entry pending, the lookups are the empty name, /a
  // and /a/b; with none, just /a/b.
  if (m_nCanBePrefix > 0 || name.empty())
    collectNamed(h, ids);
  for (size_t len = 1; len <= name.size(); ++len) {
    h = hashNext(h, name[len - 1]);
    if (m_nCanBePrefix > 0 || len == name.size())
      collectNamed(h, ids);
  }
  // The full name is one digest component longer than the loop's last prefix, so it needs its own
  // lookup.
  if (m_nDigestNamed > 0)
    collectNamed(hashOf(data.getFullName()), ids);
  return takeMatching(ids, [&](const Interest& i) { return i.matchesData(data); });
}

std::vector<PendingEntry> PendingTable::takeForNack(const lp::Nack& nack)
{
  std::vector<uint64_t> ids;
  collectNamed(hashOf(nack.getInterest().getName()), ids);
  return takeMatching(ids, [&](const Interest& i) { return i.matchesInterest(nack.getInterest()); });
}

// Hands out one entry per call, earliest deadline first, so the caller repeats until false. A
// deadline equal to now counts as expired.
bool PendingTable::takeExpired(Clock::time_point now, PendingEntry& out)
{
  while (!m_deadlines.empty() && m_deadlines.begin()->first <= now) {
    auto it = m_entries.find(m_deadlines.begin()->second);
    if (it != m_entries.end()) {
      out = remove(it);
      return true;
    }
    m_deadlines.erase(m_deadlines.begin());
  }
  return false;
}

Clock::time_point PendingTable::nextDeadline() const
{
  return m_deadlines.empty() ? Clock::time_point::max() : m_deadlines.begin()->first;
}

// Entries are moved out to the caller, who thus decides when their callbacks are destroyed.
void PendingTable::clear(std::map<uint64_t, PendingEntry>& dropped)
{
  for (auto& kv : m_entries)
    dropped.emplace(kv.first, std::move(kv.second.entry));
  m_entries.clear();
  m_deadlines.clear();
  m_byName.clear();
  m_nDigestNamed = 0;
  m_nCanBePrefix = 0;
}

} // namespace face
} // namespace ndn
