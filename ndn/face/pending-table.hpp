// PendingTable: the Interests a Face has expressed and not yet seen answered, cancelled or
// expired, with their callbacks. Indexed by id, by deadline and by name, so that a Data or Nack
// finds its Interests without a scan of the table. Does not lock: FaceImpl calls it under its
// mutex, and runs the callbacks of what it takes out after unlocking.
#pragma once
#include "ndn/data.hpp"
#include "ndn/face.hpp"
#include "ndn/interest.hpp"
#include "ndn/lp/nack.hpp"
#include "ndn/face/timer-queue.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace ndn {
namespace face {

struct PendingEntry {
  uint64_t id = 0;
  Interest interest;
  DataCallback onData;
  NackCallback onNack;
  TimeoutCallback onTimeout;
  Clock::time_point deadline;
};

class PendingTable {
public:
  void insert(PendingEntry entry);
  // Takes the entry out; false when there is none with that id.
  bool take(uint64_t id, PendingEntry& out);
  // Entries that the Data satisfies / that the Nack answers, in the order they were expressed.
  std::vector<PendingEntry> takeForData(const Data& data);
  std::vector<PendingEntry> takeForNack(const lp::Nack& nack);
  // The entry whose deadline is earliest, if it is at or before now.
  bool takeExpired(Clock::time_point now, PendingEntry& out);
  Clock::time_point nextDeadline() const;
  size_t size() const { return m_entries.size(); }
  bool empty() const { return m_entries.empty(); }
  void clear(std::map<uint64_t, PendingEntry>& dropped);

private:
  struct Slot {
    PendingEntry entry;
    std::multimap<Name, uint64_t>::iterator nameIt;
  };
  PendingEntry remove(std::map<uint64_t, Slot>::iterator it);
  void collectNamed(const Name& key, std::vector<uint64_t>& ids) const;
  template <class Match>
  std::vector<PendingEntry> takeMatching(std::vector<uint64_t>& ids, const Match& match);

  std::map<uint64_t, Slot> m_entries;
  std::set<std::pair<Clock::time_point, uint64_t>> m_deadlines;
  std::multimap<Name, uint64_t> m_byName;
  size_t m_nDigestNamed = 0;   // entries named with an implicit digest
  size_t m_nCanBePrefix = 0;   // entries that a longer Data name can answer
};

} // namespace face
} // namespace ndn
