// Pending Interest Table: one entry per (Name, CanBePrefix, MustBeFresh) with in-records per
// downstream and out-records per upstream.
#pragma once
#include "forwarder/core/common.hpp"
#include "forwarder/core/event-loop.hpp"
#include "forwarder/face/transport.hpp"
#include "forwarder/table/name-key.hpp"

#include "ndn/interest.hpp"
#include "ndn/lp/nack.hpp"

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace fwd {

struct InRecord {
  FaceId face;
  uint32_t nonce;
  TimePoint expiry;
  std::shared_ptr<const ndn::Interest> interest;  // as the downstream sent it (for its Nack)
  std::optional<std::vector<uint8_t>> pitToken;  // echoed in the Data
};

struct OutRecord {
  FaceId face;
  uint32_t nonce;
  TimePoint lastSent;
  TimePoint expiry;
  std::optional<ndn::lp::NackReason> nack;
};

struct PitEntry {
  NameKey nameKey;
  std::shared_ptr<const ndn::Interest> interest;  // the latest Interest of the entry (set by the caller)
  SharedBuffer wire;       // its wire form, as forwarded upstream
  bool canBePrefix = false;
  bool mustBeFresh = false;
  bool hasDigest = false;  // last component is an implicit digest
  bool congested = false;  // the latest Interest carried a CongestionMark: it travels upstream
  std::vector<InRecord> in;
  std::vector<OutRecord> out;
  EventLoop::TimerId timer = 0;
  TimePoint expiry{};
  // retransmission suppression (best-route): interval grows per forwarded retransmission
  Clock::duration suppression = std::chrono::milliseconds(10);
  // A CanBePrefix entry shorter than the shard key, kept where Data of every shard finds it
  // (see Shard): the shard whose loop has its timer, and a serial that tells the timer it is
  // still the same entry.
  bool shortPrefix = false;
  size_t owner = 0;
  uint64_t serial = 0;

  InRecord* findIn(FaceId f);
  OutRecord* findOut(FaceId f);
  bool hasPendingOut(TimePoint now) const;
};

class Pit {
public:
  // Finds or creates the entry; `created` tells which.
  PitEntry& findOrInsert(const ndn::Interest& interest, const NameKey& key, bool& created);
  PitEntry* find(const ndn::Interest& interest, const NameKey& key);
  void erase(PitEntry* entry);
  // Every entry the Data satisfies. fullKey is the Data's name plus implicit digest; it is
  // computed only when some entry names a digest.
  std::vector<PitEntry*> findAllMatches(const NameKey& dataKey,
                                        const std::function<NameKey()>& fullKey);
  std::vector<PitEntry*> entries();
  size_t size() const { return table_.size(); }
  // Once empty, gives the room of a burst back: the bucket array of a load's pending Interests
  // stays as large as at its peak otherwise. Called on the tick, not on every erase.
  void compact();
  size_t bucketCount() const { return table_.bucket_count(); }

private:
  // The table's key (CanBePrefix and MustBeFresh in the first byte, then the name's key) into
  // probe_: one is made per probe of every packet, so nothing is allocated
  const std::string& probeKey(const char* key, size_t size, bool cbp, bool mbf);
  std::unordered_map<std::string, std::unique_ptr<PitEntry>> table_;
  size_t digestEntries_ = 0;
  size_t prefixEntries_ = 0;  // CanBePrefix entries: without any, Data probes only its own name
  // entries by MustBeFresh (index 1: set): Data probes only the kinds that have entries
  size_t freshness_[2] = {0, 0};
  std::string probe_;
  std::vector<size_t> ends_;
};

// Nonces of Interests that left a PIT entry that ended, kept for a while to catch looping copies.
class DeadNonceList {
public:
  explicit DeadNonceList(Clock::duration lifetime = std::chrono::seconds(6)) : lifetime_(lifetime) {}
  void add(const NameKey& key, uint32_t nonce, TimePoint now);
  bool has(const NameKey& key, uint32_t nonce, TimePoint now);
  // Drops what expired by now also when no Interest comes (after a load); once nothing is left,
  // gives the room of the burst back.
  void prune(TimePoint now);
  size_t size() const { return set_.size(); }
  void clear()
  {
    set_.clear();
    queue_.clear();
    queueHead_ = 0;
  }

private:
  static uint64_t hash(const NameKey& key, uint32_t nonce);
  void expire(TimePoint now);
  Clock::duration lifetime_;
  std::unordered_map<uint64_t, uint32_t> set_;  // hash -> copies
  std::vector<std::pair<TimePoint, uint64_t>> queue_;
  size_t queueHead_ = 0;
};

} // namespace fwd
