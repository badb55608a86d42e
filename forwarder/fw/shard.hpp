// Shard: the forwarding pipelines (incoming Interest, Data and Nack, PIT expiry) over the names
// one shard owns (see shard-key.hpp), with that shard's own PIT and dead nonce list.
//
// With one shard it runs on the forwarding thread and is handed each packet as the face
// delivers it. With several, each runs on a thread and event loop of its own; the forwarding
// thread hands it the packets of its names in batches (ShardWork), and it hands the packets
// back to the face I/O thread that allocated them to be freed there.
//
// What every shard reads (faces, FIB, strategy choice) belongs to the Forwarder and changes only
// while the shards are outside their events: a shard holds the world lock shared through each
// of its events. The content store is one for all shards under a mutex of its own, so its
// replacement, capacity and look-ups stay those of one store. A CanBePrefix Interest shorter
// than the shard key may be answered by Data of any shard: its entry lives in the one short
// table (its own mutex), and Data looks there too while it has entries. Its store look-up and
// the entry's creation happen under the store's mutex, and so do Data's look into the short
// table and its store insert: whichever comes first, the other sees it, as with one shard.
// Such an entry's timer runs on the shard that made it (the one its name maps to); a shard
// whose Data satisfies it leaves the timer, which then finds the entry gone, and hands the
// entry's nonces to that shard's dead nonce list.
// Lock order: world (shared) -> short table -> content store -> a face's send lock.
#pragma once
#include "forwarder/core/buffer-return.hpp"
#include "forwarder/core/event-loop.hpp"
#include "forwarder/face/face.hpp"
#include "forwarder/fw/forwarder-options.hpp"
#include "forwarder/fw/strategy.hpp"
#include "forwarder/table/pit.hpp"

#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace fwd {

class Forwarder;

struct ShardItem {
  FaceId face;
  NameKey key;             // of the packet's name (a Nack: its Interest's)
  bool shortPrefix;        // a CanBePrefix Interest (or its Nack) shorter than the shard key
  uint64_t order;          // of its arrival, among every face's packets (the store's use order)
  ndn::lp::NetPacket* pkt;  // in one of the work's batches, or own
  std::unique_ptr<ndn::lp::NetPacket> own;
};

struct ShardWork {
  EventLoop* heap = nullptr;  // where the packets were allocated (null: anywhere)
  std::vector<ShardItem> items;
  // the decoded batches whose packets the items are: handled in place, freed on `heap`
  std::vector<std::shared_ptr<DecodedBatch>> batches;
};

class Shard : public StrategyHost {
public:
  // `threaded`: on a thread of its own, started by start(); else on `home`.
  Shard(Forwarder& fw, size_t index, EventLoop& home, bool threaded);
  ~Shard() override;
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  bool start();
  // Runs what was posted so far, then ends the thread.
  void stop();
  EventLoop& loop() { return *loop_; }

  // One shard: a packet as its face delivers it, on the forwarding thread.
  void onPacket(Face& face, ndn::lp::NetPacket& pkt, uint64_t order);
  // Several: a batch from the forwarding thread (call from there).
  void post(std::shared_ptr<ShardWork> work);
  // The face is gone: its records leave this shard's entries and the short ones it made.
  // On the shard's thread (posted there when threaded).
  void faceClosed(FaceId id);
  // Forgets pending Interests and dead nonces (the shard's thread).
  void clearTables();

  // Read while the shard runs no event (world lock held exclusively, or one shard).
  const ForwarderCounters& counters() const { return counters_; }
  size_t pitSize() const { return pit_.size(); }
  size_t dnlSize() const { return dnl_.size(); }

private:
  void process(ShardWork& work);
  void onInterest(Face& face, ndn::lp::NetPacket& pkt, const NameKey* key, bool shortPrefix, uint64_t order);
  void onData(Face& face, ndn::lp::NetPacket& pkt, const NameKey* key, uint64_t order);
  void onNack(Face& face, ndn::lp::NetPacket& pkt, const NameKey* key, bool shortPrefix);
  void handleUnsolicited(FaceId ingress, bool local, const NameKey& key, const SharedBuffer& wire,
                         milliseconds freshness, TimePoint now, EventLoop* heap, uint64_t order);
  void sendDataTo(FaceId face, const SharedBuffer& wire, const std::optional<std::vector<uint8_t>>& token,
                  bool congested = false);
  void sendNackTo(Face& face, const ndn::Interest& interest, ndn::lp::NackReason reason,
                  const std::optional<std::vector<uint8_t>>& token);
  void setExpiryTimer(PitEntry& entry);
  void finish(PitEntry& entry, bool recordNonces);
  void onExpire(PitEntry* entry);
  void dropFaceRecords(PitEntry& entry, FaceId id);
  void tick();
  // A timer or posted call of this shard: holds the world lock shared while it runs.
  std::function<void()> guarded(std::function<void()> fn);

  // StrategyHost
  void sendInterest(PitEntry& entry, FaceId upstream) override;
  void sendNack(PitEntry& entry, FaceId downstream, ndn::lp::NackReason reason) override;
  void nackAllAndFinish(PitEntry& entry, ndn::lp::NackReason reason) override;
  void rejectPendingInterest(PitEntry& entry) override;
  bool faceUp(FaceId id) const override;
  bool mayForwardTo(const PitEntry& entry, FaceId upstream) const override;

  std::unique_ptr<EventLoop> ownLoop_;  // threaded only; outlives what posts to it
  Forwarder& fw_;
  const size_t index_;
  EventLoop* loop_;
  const bool threaded_;
  std::thread thread_;
  Pit pit_;
  DeadNonceList dnl_;
  BufferReturn bufferReturn_;
  ForwarderCounters counters_;
  EventLoop::TimerId ageTimer_ = 0;
};

// Checks of an Interest as it arrives, before any table: a Nonce is given when it has none, the
// HopLimit is decremented (0 on arrival: dropped), /localhost only from a local face. False:
// dropped (counted). `modified`: the wire must be made again.
bool admitInterest(Face& in, ndn::Interest& interest, ForwarderCounters& counters, bool& modified);

} // namespace fwd
