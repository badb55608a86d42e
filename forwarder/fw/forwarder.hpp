// The forwarding pipelines: incoming Interest, Data and Nack; PIT expiry; unsolicited Data
// policy with per-face flow control; face lifetime.
#pragma once
#include "forwarder/core/event-loop.hpp"
#include "forwarder/face/face.hpp"
#include "forwarder/fw/backlog.hpp"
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
  size_t faceBudget = 8u << 20;        // a face's Data not yet gone: unfetched, or queued to readers
  size_t faceBacklog = 4u << 20;       // held beyond the budget before reading stops
  // Per face. Flow control keeps what one writer has queued toward a reader within budget +
  // backlog + stall steps (44 MB with the defaults); beyond this bound packets are dropped.
  size_t sendQueueMax = 256u << 20;
  milliseconds unfetchedMaxAge{30000};
  // Served Data nobody asked for this long leaves the store (0: kept until replaced), so the
  // memory of a load is given back after it.
  milliseconds csIdleLifetime{10000};
  // A face paused this long while none of its Data gets fetched may be one half of a pair that
  // waits on each other (each one's fetches stuck behind its own Data): its backlog grows by
  // one step so its Interests get read, up to this many steps.
  milliseconds stallGrace{300};
  size_t maxStallSteps = 8;
};

struct ForwarderCounters {
  uint64_t interests = 0, data = 0, nacks = 0;
  uint64_t unsolicitedAdmitted = 0, unsolicitedDropped = 0, backlogged = 0, backlogServed = 0;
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
  std::string countersReport() const;

private:
  struct Account {
    size_t unfetched = 0;  // bytes in the content store not yet served
    size_t inflight = 0;   // bytes served but still waiting in some consumer's send queue
    std::unordered_map<FaceId, size_t> inflightTo;  // the same, by consumer face
    bool faceOpen = true;
    bool paused = false;
    TimePoint pausedAt{};
    TimePoint lastProgress{};  // last time some of its Data was fetched
    size_t extraBacklog = 0;   // granted by the stall breaker
  };

  void onPacket(Face& face, ndn::lp::NetPacket& pkt);
  void onInterest(Face& face, ndn::lp::NetPacket& pkt);
  void onData(Face& face, ndn::lp::NetPacket& pkt);
  void onNack(Face& face, ndn::lp::NetPacket& pkt);
  void closeFace(Face& face, const std::string& reason);

  // Data that came in on `ingress` (INVALID_FACEID when it comes from a backlog); returns whether
  // it satisfied pending Interests.
  // `writer` is charged for the copies queued toward consumers; `congested`: the Data arrived
  // with a CongestionMark, which every copy carries on.
  bool satisfy(FaceId ingress, FaceId writer, const NameKey& key, const SharedBuffer& wire,
               milliseconds freshness, bool noCache, TimePoint now, bool congested = false);
  void handleUnsolicited(FaceId owner, bool local, const NameKey& key, const SharedBuffer& wire,
                         milliseconds freshness, TimePoint now);
  bool tryAdmit(FaceId owner, const NameKey& key, const SharedBuffer& wire, milliseconds freshness,
                TimePoint now);
  void scheduleDrain();
  void drainBacklogs();
  void updateBacklogPause(FaceId owner);
  void onUnfetchedReleased(FaceId owner, size_t bytes);
  SendReceipt charge(FaceId writer, FaceId consumer, size_t bytes);
  bool mayBeStalled(const Account& a) const;
  void onInflightReleased(const SendReceipt& r);
  void tick();
  void breakStalls(TimePoint now);

  void sendDataTo(FaceId face, const SharedBuffer& wire, const std::optional<std::vector<uint8_t>>& token,
                  FaceId writer = INVALID_FACEID, bool congested = false);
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
  ContentStore cs_;
  MemoryReturn memoryReturn_;
  Backlog backlog_;
  std::unordered_map<FaceId, Account> accounts_;
  StrategyChoice strategyChoice_;
  std::vector<std::string> channels_;
  FaceCounters closedFaceTotals_;   // traffic of faces already closed, for status/general
  uint64_t startedAtMs_ = 0;
  std::unique_ptr<Management> management_;
  ForwarderCounters counters_;
  bool drainScheduled_ = false;
  EventLoop::TimerId ageTimer_ = 0;
  // The Interest being processed, with its wire to forward.
  SharedBuffer currentWire_;
};

const char* policyName(UnsolicitedPolicy p);

} // namespace fwd
