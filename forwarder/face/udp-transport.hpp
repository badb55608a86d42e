// UdpTransport: a UDP face's link over its channel's socket. One datagram carries exactly one
// packet; a packet too big for the face's MTU goes as NDNLPv2 fragments and fragments that
// arrive are put back together (bounded, timed out) before the face sees them. The send queue is
// bounded; while the forwarder pauses the face, arriving packets wait in a small bounded hold.
// An on-demand face (made by a listener) closes after a period with no valid datagram. UDP faces
// are never local. Owned by its Face; event-loop thread only.
#pragma once
#include "forwarder/face/net-transport.hpp"
#include "forwarder/face/udp-channel.hpp"

#include "ndn/lp/fragmenter.hpp"
#include "ndn/lp/reassembler.hpp"

#include <deque>
#include <memory>

namespace fwd {

class UdpTransport : public NetTransport {
public:
  struct Options {
    size_t mtu = 8800;
    size_t maxSendQueue = 4u << 20;
    size_t maxHeld = 1u << 20;  // received while paused
    Clock::duration idleTimeout = std::chrono::seconds(600);
  };
  static constexpr size_t MIN_MTU = 64;

  UdpTransport(EventLoop& loop, std::shared_ptr<UdpChannel> channel, FaceUri remote, FacePersistency persistency,
               Options options);
  ~UdpTransport() override;

  // Transport
  void setCallbacks(Callbacks cb) override { cb_ = std::move(cb); }
  bool send(SharedBuffer packet, SendReceipt receipt = {}) override;
  size_t sendQueueBytes() const override { return queuedBytes_; }
  bool isQueued(const SharedBuffer&) const override { return false; }
  void setReadPaused(bool paused) override;
  void close() override;
  std::string describe() const override;
  bool isLocal() const override { return false; }

  // NetTransport
  std::string localUri() const override;
  bool setPersistency(FacePersistency p) override;
  size_t mtu() const override;
  bool setMtu(size_t mtu) override;
  std::optional<Clock::duration> expiresIn() const override;

  // From the channel.
  void receiveDatagram(const uint8_t* data, size_t size);
  // Writes queued datagrams; false when the socket would block.
  bool flushTo(int fd);

private:
  struct Datagram {
    ndn::Buffer bytes;
    SendReceipt receipt;  // on the last datagram of a packet
  };
  void deliver(const uint8_t* data, size_t size);
  void scheduleReassemblyTimer();
  void startIdleTimer();
  void onIdleCheck();
  void discardQueue();

  EventLoop& loop_;
  std::weak_ptr<UdpChannel> channel_;
  Options opt_;
  Callbacks cb_;
  std::optional<size_t> mtuOverride_;
  ndn::lp::Fragmenter fragmenter_;
  ndn::lp::Reassembler reassembler_;
  EventLoop::TimerId reassemblyTimer_ = 0;
  EventLoop::TimerId idleTimer_ = 0;
  TimePoint idleCheckAt_{};
  bool active_ = false;  // a valid datagram arrived since the last idle check
  std::deque<Datagram> queue_;
  size_t queuedBytes_ = 0;
  std::deque<ndn::Buffer> held_;
  size_t heldBytes_ = 0;
  bool readPaused_ = false;
  bool closed_ = false;
  std::shared_ptr<bool> alive_;
};

} // namespace fwd
