// Face: one link to a peer. Splits the byte stream into back-to-back TLV packets with the
// library's framer, takes off the NDNLPv2 wrapper, counts, and hands Interests, Data and Nacks
// to the forwarder.
// Thread contract: made, closed, read and destroyed on the forwarding thread. The send calls
// and isQueued may come from any forwarding shard: they are serialised by a lock of the face,
// and on a transport that is not made for that (network faces) a send from another thread is
// handed to the forwarding thread. The counters are read while no shard runs (the forwarder's
// world lock).
#pragma once
#include "forwarder/core/common.hpp"
#include "forwarder/face/face-properties.hpp"
#include "forwarder/face/congestion-marker.hpp"
#include "forwarder/face/transport.hpp"

#include "ndn/lp/packet.hpp"
#include "ndn/transport/stream-transport.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fwd {

struct FaceCounters {
  uint64_t inInterests = 0, inData = 0, inNacks = 0, inBytes = 0;
  uint64_t outInterests = 0, outData = 0, outNacks = 0, outBytes = 0;
  uint64_t malformed = 0;     // packets dropped because they did not decode
  uint64_t sendDropped = 0;   // packets dropped because the send queue was full
  uint64_t congestionMarks = 0;  // packets sent with a CongestionMark

  // Adds c's packet counts (Interests, Data, Nacks each way), what the forwarder's status sums.
  void addPackets(const FaceCounters& c)
  {
    inInterests += c.inInterests;
    inData += c.inData;
    inNacks += c.inNacks;
    outInterests += c.outInterests;
    outData += c.outData;
    outNacks += c.outNacks;
  }
};

class Face {
public:
  struct Handlers {
    std::function<void(Face&, ndn::lp::NetPacket&)> onPacket;
    std::function<void(Face&, const std::string& reason)> onFailed;
    // Data sent with a receipt has left (written out, dropped, or the face went away).
    std::function<void(const SendReceipt&)> onReleased;
  };

  // Why reading is paused; reading resumes when no reason is left.
  enum PauseReason : uint32_t { PAUSE_BACKLOG = 1 };

  Face(FaceId id, std::unique_ptr<Transport> transport, Handlers handlers, FaceProperties properties = {});
  ~Face();
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  FaceId id() const { return id_; }
  bool isLocal() const { return transport_->isLocal(); }
  // Where the packets this face decodes were allocated (null: on the forwarding thread).
  EventLoop* heapLoop() const { return transport_->heapLoop(); }
  std::string describe() const { return transport_->describe(); }
  const FaceCounters& counters() const { return counters_; }
  const FaceProperties& properties() const { return properties_; }
  FaceProperties& properties() { return properties_; }
  // Puts changed properties (congestion marking on/off, interval, threshold) into effect.
  void applyProperties();
  size_t sendQueueBytes() const { return transport_->sendQueueBytes(); }
  bool isClosed() const { return closed_.load(std::memory_order_acquire); }
  bool isQueued(const SharedBuffer& wire) const;

  // Packets go out bare unless a PIT token has to be echoed or a CongestionMark is due: this
  // face's own (its queue is long) or one the packet carried when it arrived (`congested`).
  void sendInterest(const SharedBuffer& wire, bool congested = false);
  // The receipt is reported through onReleased exactly once, also when the packet is dropped.
  void sendData(const SharedBuffer& wire, const std::optional<std::vector<uint8_t>>& pitToken,
                SendReceipt receipt = {}, bool congested = false);
  void sendNack(const SharedBuffer& lpWire);

  void setPaused(PauseReason reason, bool on);
  bool isPaused() const { return pauseMask_ != 0; }
  // While a packet of a decoded batch is being delivered: that batch, which whoever keeps it may
  // take the packet's contents from in place (null for packets decoded on this thread).
  const std::shared_ptr<DecodedBatch>& deliveringBatch() const { return delivering_; }
  void close();
  // The loop of the thread that owns the face; sends from other threads to a transport that
  // takes them only there go through it. Unset: every call comes from the owner.
  void setHomeLoop(EventLoop* home) { home_ = home; }

private:
  void onReceive(const uint8_t* bytes, size_t size);
  void onDecoded(DecodedBatch& batch);
  void handleFrame(const uint8_t* frame, size_t size);
  void deliver(DecodedFrame& frame);
  // Sends and counts the packet in `counter` once the transport took it.
  bool send(SharedBuffer wire, SendReceipt receipt, bool congested, uint64_t FaceCounters::*counter);
  bool sendLocked(SharedBuffer wire, SendReceipt receipt, bool congested);
  // A send from a thread other than the face's home, to a transport that does not take those:
  // it runs on the home thread, if the face is still there.
  bool offHome() const;
  void sendOnHome(SharedBuffer wire, bool congested, uint64_t FaceCounters::*counter);
  void released(const SendReceipt& r);
  void failed(const std::string& reason);

  FaceId id_;
  std::unique_ptr<Transport> transport_;
  Handlers handlers_;
  FaceCounters counters_;
  FaceProperties properties_;
  CongestionMarker marker_;
  ndn::transport::FrameReader frames_;  // keeps the bytes of an incomplete packet
  uint32_t pauseMask_ = 0;
  std::shared_ptr<DecodedBatch> delivering_;
  std::atomic<bool> closed_{false};
  mutable std::mutex sendMutex_;  // counters' out fields, the marker, the transport's send side
  EventLoop* home_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace fwd
