// Content store: Data by name in canonical order, LRU replacement bounded in packets and bytes.
// Unsolicited Data that nobody has fetched yet is kept apart and is never evicted to make room;
// it turns into an ordinary entry once served, replaced, or aged out. Served entries nobody asked
// for within an idle lifetime are dropped (dropIdle), so a store filled by one load empties after it.
#pragma once
#include "forwarder/core/common.hpp"
#include "forwarder/face/transport.hpp"
#include "forwarder/table/name-key.hpp"

#include "ndn/interest.hpp"

#include <array>
#include <functional>
#include <list>
#include <map>
#include <optional>

namespace fwd {

struct CsCounters {
  uint64_t hits = 0, misses = 0, inserts = 0, evictions = 0, refused = 0;
};

class ContentStore {
public:
  // Called when an unfetched entry stops counting against its owner face.
  using ReleaseFn = std::function<void(FaceId owner, size_t bytes)>;

  ContentStore(size_t maxPackets, size_t maxBytes) : maxPackets_(maxPackets), maxBytes_(maxBytes) {}
  void setReleaseCallback(ReleaseFn fn) { onRelease_ = std::move(fn); }

  struct Hit {
    SharedBuffer wire;
    FaceId releasedOwner = INVALID_FACEID;  // set when this lookup served unfetched Data
  };
  // Exact, CanBePrefix (first in canonical order) or implicit-digest match; MustBeFresh honoured.
  std::optional<Hit> lookup(const ndn::Interest& interest, const NameKey& key, TimePoint now);

  // Whether unsolicited Data of this size fits without evicting other unfetched Data.
  bool canAdmitUnfetched(size_t bytes) const;
  // Inserts (replacing an entry of the same name). Ordinary inserts evict served entries only
  // and are refused when that is not enough. Returns whether the Data is now stored.
  bool insert(const NameKey& key, SharedBuffer wire, milliseconds freshness, TimePoint now,
              bool unfetched, FaceId owner);
  // Unfetched entries admitted at or before `cutoff` stop counting (a lost announcement must not
  // hold a writer back for good); their idle lifetime starts at `now` (a slow reader may still
  // come for them). Returns how many.
  size_t ageUnfetched(TimePoint cutoff, TimePoint now);
  // Drops every entry; unfetched ones are released to their owners first.
  void clear();
  // Drops served entries last inserted, hit or aged at or before `cutoff`, oldest first. Returns
  // the bytes dropped.
  size_t dropIdle(TimePoint cutoff);

  size_t size() const { return index_.size(); }
  size_t bytes() const { return bytes_; }
  size_t unfetchedBytes() const { return unfetchedBytes_; }
  size_t unfetchedCount() const { return unfetchedCount_; }
  size_t maxPackets() const { return maxPackets_; }
  size_t maxBytes() const { return maxBytes_; }
  const CsCounters& counters() const { return counters_; }

private:
  struct Entry;
  using Index = std::map<NameKey, Entry>;
  struct Entry {
    SharedBuffer wire;
    bool hasFreshness = false;
    TimePoint staleAt{};
    bool unfetched = false;
    FaceId owner = INVALID_FACEID;
    TimePoint admittedAt{};
    TimePoint usedAt{};   // inserted, last hit, or aged out of unfetched
    bool aged = false;    // aged out of unfetched and not hit since: leads the LRU list
    std::list<Index::iterator>::iterator pos;  // in served_ or unfetched_
    std::optional<std::array<uint8_t, 32>> digest;
  };

  bool isFresh(const Entry& e, TimePoint now) const { return e.hasFreshness && now < e.staleAt; }
  bool digestMatches(Entry& e, const ndn::name::Component& c);
  void release(Entry& e);      // unfetched -> served
  void erase(Index::iterator it);
  bool makeRoom(size_t bytes);
  void touch(Index::iterator it, TimePoint now);

  size_t maxPackets_, maxBytes_;
  Index index_;
  std::list<Index::iterator> served_;     // LRU order, front evicted first
  std::list<Index::iterator> unfetched_;  // admission order
  size_t bytes_ = 0, unfetchedBytes_ = 0, unfetchedCount_ = 0;
  CsCounters counters_;
  ReleaseFn onRelease_;
};

} // namespace fwd
