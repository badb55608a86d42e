// Content store: Data by name in canonical order, LRU replacement bounded in packets and bytes.
// Every entry is alike: Data that answered an Interest and Data admitted unsolicited. Entries
// nobody asked for within an idle lifetime are dropped (dropIdle), so a store filled by one load
// empties after it.
// Use order is the order in which the packets that inserted or hit an entry arrived (`order`,
// counted by the forwarder as packets come in), not the order in which the calls come: shards
// that share the store under a lock may call in another order than their packets arrived, and
// replacement still goes as with one pipeline. Order 0: after every use so far.
#pragma once
#include "forwarder/core/buffer-return.hpp"
#include "forwarder/core/common.hpp"
#include "forwarder/face/transport.hpp"
#include "forwarder/table/name-key.hpp"

#include "ndn/interest.hpp"

#include <array>
#include <map>
#include <optional>

namespace fwd {

struct CsCounters {
  uint64_t hits = 0, misses = 0, inserts = 0, evictions = 0, refused = 0;
};

class ContentStore {
public:
  ContentStore(size_t maxPackets, size_t maxBytes) : maxPackets_(maxPackets), maxBytes_(maxBytes) {}
  // Where the Data of dropped entries goes to be freed (null: freed here).
  void setBufferReturn(BufferReturn* r) { return_ = r; }

  struct Hit {
    SharedBuffer wire;
  };
  // Exact, CanBePrefix (first in canonical order) or implicit-digest match; MustBeFresh honoured.
  std::optional<Hit> lookup(const ndn::Interest& interest, const NameKey& key, TimePoint now, uint64_t order = 0);

  // Inserts (replacing an entry of the same name), evicting the least recently used entries.
  // Returns whether the Data is now stored (false only when it is larger than the store).
  // `heap`: the loop whose thread allocated the wire, which frees it once it leaves the store.
  bool insert(const NameKey& key, SharedBuffer wire, milliseconds freshness, TimePoint now,
              EventLoop* heap = nullptr, uint64_t order = 0);
  // Drops entries last inserted or hit at or before `cutoff`, oldest first; stops at the first
  // entry used since. Returns the bytes dropped.
  size_t dropIdle(TimePoint cutoff);
  // Drops every entry.
  void clear();

  size_t size() const { return index_.size(); }
  size_t bytes() const { return bytes_; }
  size_t maxPackets() const { return maxPackets_; }
  size_t maxBytes() const { return maxBytes_; }
  const CsCounters& counters() const { return counters_; }

private:
  struct Entry;
  using Index = std::map<NameKey, Entry>;
  struct Entry {
    SharedBuffer wire;
    EventLoop* heap = nullptr;
    bool hasFreshness = false;
    TimePoint staleAt{};
    TimePoint usedAt{};                        // inserted or last hit
    uint64_t order = 0;                        // of that use
    std::multimap<uint64_t, Index::iterator>::iterator pos;  // in lru_
    std::optional<std::array<uint8_t, 32>> digest;
  };

  bool isFresh(const Entry& e, TimePoint now) const { return e.hasFreshness && now < e.staleAt; }
  bool digestMatches(Entry& e, const ndn::name::Component& c);
  void erase(Index::iterator it);
  void touch(Index::iterator it, TimePoint now, uint64_t order);
  uint64_t nextOrder(uint64_t order);

  size_t maxPackets_, maxBytes_;
  Index index_;
  // by use order, the first evicted first; a use that a shard makes late goes where it belongs
  std::multimap<uint64_t, Index::iterator> lru_;
  size_t bytes_ = 0;
  uint64_t lastOrder_ = 0;
  CsCounters counters_;
  BufferReturn* return_ = nullptr;
};

} // namespace fwd
