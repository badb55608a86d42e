// PendingTable: the Interests a Face has expressed and not yet seen answered, cancelled or
// expired, with their callbacks. Indexed by id, by deadline and by a hash of the name, so that a
// Data or Nack finds its Interests without a scan of the table (nor a tree of names to compare:
// the hash finds candidates, which the Data or Nack must then match). Does not lock: FaceImpl calls it under its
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
#include <unordered_map>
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
  // The hash of the name's first n components, from that of the first n - 1 (start: hashSeed).
  static constexpr uint64_t hashSeed = 0x9E3779B97F4A7C15ull;
  static uint64_t hashNext(uint64_t h, const name::Component& c);
  static uint64_t hashOf(const Name& name);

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
    uint64_t nameHash;
  };
  PendingEntry remove(std::map<uint64_t, Slot>::iterator it);
  void collectNamed(uint64_t nameHash, std::vector<uint64_t>& ids) const;
  template <class Match>
  std::vector<PendingEntry> takeMatching(std::vector<uint64_t>& ids, const Match& match);

  std::map<uint64_t, Slot> m_entries;
  std::set<std::pair<Clock::time_point, uint64_t>> m_deadlines;
  std::unordered_multimap<uint64_t, uint64_t> m_byName;   // name hash -> id
  size_t m_nDigestNamed = 0;   // entries named with an implicit digest
  size_t m_nCanBePrefix = 0;   // entries that a longer Data name can answer
};

} // namespace face
} // namespace ndn
