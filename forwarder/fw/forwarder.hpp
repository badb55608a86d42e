// The forwarding pipelines: incoming Interest, Data and Nack; PIT expiry; unsolicited Data
// policy; face lifetime. Flow control is the applications' own: a producer answers the
// Interests for its Data, so nothing here holds a face back.
#pragma once
#include "forwarder/core/buffer-return.hpp"
#include "forwarder/core/event-loop.hpp"
#include "forwarder/face/face.hpp"
#include "forwarder/fw/strategy-choice.hpp"
#include "forwarder/fw/strategy.hpp"
#include "forwarder/mgmt/management.hpp"
#include "forwarder/core/memory-return.hpp"
#include "forwarder/table/cs.hpp"
#include "forwarder/table/pit.hpp"
#include "forwarder/table/rib.hpp"

#include <map>
#include <memory>
#include <string>
#include <unordered_map>

namespace fwd {

enum class UnsolicitedPolicy { DropAll, AdmitLocal, AdmitNetwork, AdmitAll };

struct ForwarderOptions {
  UnsolicitedPolicy policy = UnsolicitedPolicy::AdmitLocal;
  size_t csMaxPackets = 65536;
  size_t csMaxBytes = 512u << 20;
  // Per face; beyond this bound packets are dropped. What a reader has queued is at most what
  // it asked for.
  size_t sendQueueMax = 256u << 20;
  // Served Data nobody asked for this long leaves the store (0: kept until replaced), so the
  // memory of a load is given back after it.
  milliseconds csIdleLifetime{10000};
};

struct ForwarderCounters {
  uint64_t interests = 0, data = 0, nacks = 0;
  uint64_t unsolicitedAdmitted = 0, unsolicitedDropped = 0;
  uint64_t noRoute = 0, duplicates = 0, expired = 0, satisfied = 0, droppedOther = 0;
  uint64_t facesOpened = 0, facesClosed = 0;
  uint64_t queuedDuplicates = 0;   // fetches answered by the copy already in the face's send queue
  uint64_t closedSendDropped = 0;  // send-dropped of faces already closed
};

class Forwarder : public StrategyHost {
public:
  Forwarder(EventLoop& loop, ForwarderOptions options);
  ~Forwarder() override;

  FaceId addFace(std::unique_ptr<Transport> transport, FaceProperties properties = {});
  // Closes the face now; its routes go with it. False when there is no such face.
  bool closeFace(FaceId id, const std::string& reason);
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
  std::string countersReport() const;

private:
  void onPacket(Face& face, ndn::lp::NetPacket& pkt);
  void onInterest(Face& face, ndn::lp::NetPacket& pkt);
  void onData(Face& face, ndn::lp::NetPacket& pkt);
  void onNack(Face& face, ndn::lp::NetPacket& pkt);
  void closeFace(Face& face, const std::string& reason);

  // Data that came in on `ingress`; returns whether it satisfied pending Interests. `congested`:
  // the Data arrived with a CongestionMark, which every copy carries on.
  bool satisfy(FaceId ingress, const NameKey& key, const SharedBuffer& wire, milliseconds freshness,
               bool noCache, TimePoint now, bool congested = false, EventLoop* heap = nullptr);
  // `heap`: where the wire was allocated (see BufferReturn).
  void handleUnsolicited(FaceId ingress, bool local, const NameKey& key, const SharedBuffer& wire,
                         milliseconds freshness, TimePoint now, EventLoop* heap);
  // Every 100 ms while the store has an idle lifetime: drops what nobody asked for within it.
  void tick();

  void sendDataTo(FaceId face, const SharedBuffer& wire, const std::optional<std::vector<uint8_t>>& token,
                  bool congested = false);
  void sendNackTo(Face& face, const ndn::Interest& interest, ndn::lp::NackReason reason,
                  const std::optional<std::vector<uint8_t>>& token);
  void setExpiryTimer(PitEntry& entry);
  void finish(PitEntry& entry, bool recordNonces);
  void onExpire(PitEntry* entry);
  Face* face(FaceId id) const;
  Management::Hooks managementHooks();
  ndn::nfd::ForwarderStatus forwarderStatus() const;
  ndn::nfd::CsInfo csInfo() const;

  // StrategyHost
  void sendInterest(PitEntry& entry, FaceId upstream) override;
  void sendNack(PitEntry& entry, FaceId downstream, ndn::lp::NackReason reason) override;
  void nackAllAndFinish(PitEntry& entry, ndn::lp::NackReason reason) override;
  void rejectPendingInterest(PitEntry& entry) override;
  bool faceUp(FaceId id) const override;
  bool mayForwardTo(const PitEntry& entry, FaceId upstream) const override;

  EventLoop& loop_;
  ForwarderOptions opt_;
  std::map<FaceId, std::unique_ptr<Face>> faces_;
  FaceId nextFaceId_ = FIRST_FACEID;
  Rib rib_;
  Pit pit_;
  DeadNonceList dnl_;
  BufferReturn bufferReturn_;  // before the store, which hands it what it drops
  ContentStore cs_;
  MemoryReturn memoryReturn_;
  size_t droppedLastTick_ = 0;  // bytes the store dropped at the last tick, not yet reported
  EventLoop::TimerId ageTimer_ = 0;
  StrategyChoice strategyChoice_;
  std::vector<std::string> channels_;
  FaceCounters closedFaceTotals_;   // traffic of faces already closed, for status/general
  uint64_t startedAtMs_ = 0;
  std::unique_ptr<Management> management_;
  ForwarderCounters counters_;
  // The Interest being processed, with its wire to forward.
  SharedBuffer currentWire_;
};

const char* policyName(UnsolicitedPolicy p);

} // namespace fwd
