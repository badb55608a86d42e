/*
 * Holds the entries in a map by id, with a deadline index and a name index pointing back to those
 * ids. A lookup gathers candidate ids by name, tests each Interest itself and moves the matches
 * out to the caller, cleaning both indexes on the way. Two counters spare takeForData() the
 * lookups that cannot succeed.
 */
#include "ndn/face/pending-table.hpp"

#include <algorithm>

namespace ndn {
namespace face {

namespace {
bool digestNamed(const Interest& i)
{
  return i.getName().size() > 0 && i.getName().at(-1).isImplicitSha256Digest();
}
} // namespace

void PendingTable::insert(PendingEntry entry)
{
  // The id must be new to the table. The indexes are filled before the entry is moved into its
  // slot, and nameIt is kept so that remove() erases this row and not another Interest's with an
  // equal name.
  uint64_t id = entry.id;
  m_deadlines.emplace(entry.deadline, id);
  if (digestNamed(entry.interest))
    ++m_nDigestNamed;
  if (entry.interest.getCanBePrefix())
    ++m_nCanBePrefix;
  auto nameIt = m_byName.emplace(entry.interest.getName(), id);
  m_entries.emplace(id, Slot{std::move(entry), nameIt});
}

PendingEntry PendingTable::remove(std::map<uint64_t, Slot>::iterator it)
{
  // The slot's entry is moved from here on, so deadline and flags are read from e. The slot goes
  // last, since erasing it invalidates the iterator.
  PendingEntry e = std::move(it->second.entry);
  m_deadlines.erase({e.deadline, it->first});
  if (digestNamed(e.interest))
    --m_nDigestNamed;
  if (e.interest.getCanBePrefix())
    --m_nCanBePrefix;
  m_byName.erase(it->second.nameIt);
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

void PendingTable::collectNamed(const Name& key, std::vector<uint64_t>& ids) const
{
  auto range = m_byName.equal_range(key);
  for (auto it = range.first; it != range.second; ++it)
    ids.push_back(it->second);
}

template <class Match>
std::vector<PendingEntry> PendingTable::takeMatching(std::vector<uint64_t>& ids, const Match& match)
{
  std::vector<PendingEntry> taken;
  std::sort(ids.begin(), ids.end());   // ids grow with expression order
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (uint64_t id : ids) {
    auto it = m_entries.find(id);
    // The name index only proposes: an Interest for /a without CanBePrefix is collected for Data
    // /a/b when some other entry allows prefixes, and is turned down here.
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
  size_t shortest = m_nCanBePrefix > 0 ? 0 : name.size();
  // For Data /a/b/c this looks up lengths 0 to 3 when a CanBePrefix entry exists, otherwise length
  // 3 alone.
  for (size_t len = shortest; len <= name.size() && !m_byName.empty(); ++len)
    collectNamed(len == name.size() ? name : name.getPrefix(static_cast<ptrdiff_t>(len)), ids);
  // The full name needs a SHA-256 digest over the packet, so it is asked for only when an entry
  // could use it.
  if (m_nDigestNamed > 0)
    collectNamed(data.getFullName(), ids);
  return takeMatching(ids, [&](const Interest& i) { return i.matchesData(data); });
}

std::vector<PendingEntry> PendingTable::takeForNack(const lp::Nack& nack)
{
  std::vector<uint64_t> ids;
  collectNamed(nack.getInterest().getName(), ids);
  return takeMatching(ids, [&](const Interest& i) { return i.matchesInterest(nack.getInterest()); });
}

bool PendingTable::takeExpired(Clock::time_point now, PendingEntry& out)
{
  // Gives out one entry a call; repeating until false takes all that are due.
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

void PendingTable::clear(std::map<uint64_t, PendingEntry>& dropped)
{
  // Entries are moved out, so their callbacks are destroyed when the caller drops the map, not in
  // here.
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
