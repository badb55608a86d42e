// Forwarder: the faces, the shared tables (FIB/RIB, strategy choice, content store),
// management and the counters, around the forwarding pipelines of one or more shards (Shard).
// Flow control is the applications' own: a producer answers the Interests for its Data, so
// nothing here holds a face back.
//
// With one shard, everything runs on the forwarding thread (the loop given), as each face
// delivers its packets. With several, the forwarding thread hands each packet to the shard that
// owns its name (shard-key.hpp), in batches, and keeps management: an Interest under
// /localhost/nfd waits until every shard has handled what was handed to it before (so datasets
// and counters show what came before it), and packets after it wait until it is done.
// Management, face creation and closing, and the reports run with the world lock held
// exclusively, so no shard reads a table while it changes and counters are summed over shards
// at rest.
// Thread contract: every public member on the forwarding thread.
#pragma once
#include "forwarder/core/buffer-return.hpp"
#include "forwarder/core/event-loop.hpp"
#include "forwarder/core/memory-return.hpp"
#include "forwarder/core/world-lock.hpp"
#include "forwarder/face/face.hpp"
#include "forwarder/fw/forwarder-options.hpp"
#include "forwarder/fw/shard.hpp"
#include "forwarder/fw/strategy-choice.hpp"
#include "forwarder/mgmt/management.hpp"
#include "forwarder/table/cs.hpp"
#include "forwarder/table/pit.hpp"
#include "forwarder/table/rib.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fwd {

class Forwarder {
public:
  Forwarder(EventLoop& loop, ForwarderOptions options);
  ~Forwarder();

  // False when a shard's thread could not be set up.
  bool ok() const { return ok_; }
  size_t shardCount() const { return shards_.size(); }

  FaceId addFace(std::unique_ptr<Transport> transport, FaceProperties properties = {});
  // Closes the face now; its routes go with it. False when there is no such face.
  bool closeFace(FaceId id, const std::string& reason);
  // For changes made before any packet flows (the startup configuration).
  Rib& rib() { return rib_; }
  // The network faces' system, for faces/create and the face datasets; it must outlive us.
  void setFaceSystem(FaceSystem* fs) { management_->setFaceSystem(fs); }
  // Listening channels (local FaceUris) for the faces/channels dataset.
  void addChannel(const std::string& localUri) { channels_.push_back(localUri); }
  void closeAllFaces();
  // Forgets what earlier traffic left: pending Interests, stored Data, dead nonces. Faces and
  // routes stay. For harnesses that reuse one
  // forwarder and want each run to start from the same tables.
  void clearTables();
  std::string countersReport();

private:
  friend class Shard;

  bool sharded() const { return shards_.size() > 1; }
  Face* face(FaceId id) const;
  // The face a handed-over packet came from, also once it closed: what it sent before it
  // closed is handled as it would have been on one shard.
  Face* sender(FaceId id) const;
  void onPacket(Face& face, ndn::lp::NetPacket& pkt);
  // Hands the packet to its shard; false (the packet untouched) when it is a management
  // Interest that must wait for the shards first.
  bool dispatch(Face& face, ndn::lp::NetPacket& pkt, uint64_t order);
  void manage(Face& face, ndn::Interest& interest);
  void flushWork();
  void startBarrier();
  void barrierDone();
  void closeFace(Face& face, const std::string& reason);
  // A shard is done with a closed face.
  void faceDone(FaceId id);
  // Runs fn while no shard is inside an event (at once with one shard, or when already so).
  void exclusive(const std::function<void()>& fn);
  // Every 100 ms while the store has an idle lifetime: drops what nobody asked for within it.
  void tick();
  void sendDataTo(FaceId face, const SharedBuffer& wire);
  Management::Hooks managementHooks();
  ForwarderCounters totals() const;
  size_t pitSize() const;
  ndn::nfd::ForwarderStatus forwarderStatus() const;
  ndn::nfd::CsInfo csInfo() const;

  EventLoop& loop_;
  ForwarderOptions opt_;
  bool ok_ = true;
  WorldLock world_;
  bool exclusiveHeld_ = false;
  std::map<FaceId, std::unique_ptr<Face>> faces_;
  // Closed faces that shards may still have packets of, with the shards yet to be done with them.
  struct Closing {
    std::unique_ptr<Face> face;
    size_t shardsLeft;
  };
  std::map<FaceId, Closing> closing_;
  FaceId nextFaceId_ = FIRST_FACEID;
  Rib rib_;
  StrategyChoice strategyChoice_;
  BufferReturn bufferReturn_;  // before the store, which hands it what it drops
  struct Store {
    mutable std::mutex m;
    ContentStore cs;
    Store(size_t packets, size_t bytes) : cs(packets, bytes) {}
  } store_;
  // CanBePrefix entries shorter than the shard key (see Shard); unused with one shard.
  struct ShortEntries {
    std::mutex m;
    Pit pit;
    std::atomic<size_t> count{0};  // entries in pit; grows only under the store's lock
    uint64_t serial = 0;           // under m
  } short_;
  MemoryReturn memoryReturn_;
  size_t droppedLastTick_ = 0;  // bytes the store dropped at the last tick, not yet reported
  EventLoop::TimerId ageTimer_ = 0;
  std::vector<std::string> channels_;
  FaceCounters closedFaceTotals_;   // traffic of faces already closed, for status/general
  uint64_t startedAtMs_ = 0;
  std::unique_ptr<Management> management_;
  ForwarderCounters counters_;  // what the forwarding thread itself counts

  // handing packets to the shards (forwarding thread)
  std::vector<std::unique_ptr<Shard>> shards_;
  std::vector<std::vector<std::shared_ptr<ShardWork>>> outbox_;  // per shard, one per heap
  bool flushPosted_ = false;
  bool handedOver_ = false;       // packets went to the shards since the last barrier
  bool barrierWaiting_ = false;
  std::atomic<size_t> barrierLeft_{0};
  uint64_t arrivals_ = 0;  // packets come in so far: each one's order
  struct Held {
    FaceId face;
    uint64_t order;
    ndn::lp::NetPacket pkt;
  };
  std::deque<Held> held_;  // packets that wait for a barrier and the management Interest before them
};

} // namespace fwd
