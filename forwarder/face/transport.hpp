// Transport: moves bytes of one link. The face above it does the framing; the tables never see
// a transport. A TCP or UDP transport plugs in here without touching anything else.
#pragma once
#include "forwarder/core/event-loop.hpp"
#include "forwarder/face/frame-decoder.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace fwd {

using SharedBuffer = std::shared_ptr<const std::vector<uint8_t>>;

// Tags a queued packet whose departure its writer's flow control waits for: `bytes` of the
// writer `owner` stop counting once the packet has been written out, or discarded.
struct SendReceipt {
  uint64_t owner = 0;  // 0: nobody waits
  size_t bytes = 0;
  uint64_t consumer = 0;  // the face whose queue holds it
};

// What a transport that frames and decodes on its own thread read from the link in one go.
// Made with make_shared: forwarding shards keep it while they handle its packets in place.
struct DecodedBatch : std::enable_shared_from_this<DecodedBatch> {
  size_t bytes = 0;
  std::vector<DecodedFrame> frames;
  std::string framingError;  // set: the stream broke after these frames
};

class Transport {
public:
  struct Callbacks {
    // Bytes as read; the face cuts and decodes them. A transport that decodes on its own calls
    // onDecoded instead.
    std::function<void(const uint8_t* bytes, size_t size)> onReceive;
    std::function<void(DecodedBatch& batch)> onDecoded;
    std::function<void(const std::string& reason)> onClosed;  // peer gone or I/O error
    // A packet sent with a receipt left the queue (written, or discarded with the queue).
    std::function<void(const SendReceipt&)> onReleased;
    // A new connection replaced a lost one (a permanent TCP face): bytes of a frame that the
    // old one left incomplete are no longer part of the stream.
    std::function<void()> onRestarted;
    // How trace lines about the byte stream name this link ("face 256").
    std::string frameSource;
  };

  virtual ~Transport() = default;
  virtual void setCallbacks(Callbacks cb) = 0;
  // Queues one packet; false when the send queue is over its bound (the packet is dropped and
  // its receipt is not reported: the caller still owns it).
  virtual bool send(SharedBuffer packet, SendReceipt receipt = {}) = 0;
  virtual size_t sendQueueBytes() const = 0;
  // Bytes on their way to the peer and not yet taken by it, as congestion marking sees them:
  // what is queued here plus what the kernel still holds, where the transport can tell.
  virtual size_t congestionQueueBytes() const { return sendQueueBytes(); }
  // Whether this very buffer waits in the send queue, far enough back that its reader may time
  // out before it arrives (only packets queued behind a long queue are known).
  virtual bool isQueued(const SharedBuffer& packet) const = 0;
  // While paused nothing is read from the link (the kernel buffer fills, the peer slows down).
  virtual void setReadPaused(bool paused) = 0;
  virtual void close() = 0;
  virtual std::string describe() const = 0;
  virtual bool isLocal() const = 0;
  // The loop whose thread allocates the packets this transport decodes (null: the caller's own).
  virtual EventLoop* heapLoop() const { return nullptr; }
  // Whether send, congestionQueueBytes and isQueued may be called from any thread (one at a
  // time: the face serialises them). Else only the thread that made the transport calls them.
  virtual bool sendsFromAnyThread() const { return false; }
};

// A connected stream socket (Unix; TCP works the same way).
class StreamTransport : public Transport {
public:
  StreamTransport(EventLoop& loop, int fd, std::string description, bool local, size_t maxSendQueue);
  ~StreamTransport() override;

  void setCallbacks(Callbacks cb) override { cb_ = std::move(cb); }
  bool send(SharedBuffer packet, SendReceipt receipt = {}) override;
  size_t sendQueueBytes() const override { return queuedBytes_; }
  size_t congestionQueueBytes() const override;
  bool isQueued(const SharedBuffer& packet) const override { return queuedSet_.count(packet.get()) != 0; }
  void setReadPaused(bool paused) override;
  void close() override;
  std::string describe() const override { return description_; }
  bool isLocal() const override { return local_; }

private:
  void onEvents(uint32_t events);
  void handleRead();
  void flush();
  void updateInterest();
  void fail(const std::string& reason);
  void discardQueue();

  EventLoop& loop_;
  int fd_;
  EventLoop::IoId ioId_ = 0;
  std::string description_;
  bool local_;
  unsigned long kernelQueueRequest_;  // SIOCOUTQ (Unix: includes what the peer has not read) or SIOCOUTQNSD (TCP: unsent)
  // the kernel's count, asked at most once a millisecond: one system call per packet would cost
  // a tenth of the throughput, and marking works in steps of 100 ms
  mutable size_t kernelQueued_ = 0;
  mutable TimePoint kernelQueuedAt_{};
  size_t maxSendQueue_;
  Callbacks cb_;
  struct Queued {
    SharedBuffer packet;
    SendReceipt receipt;
    bool tracked;  // in queuedSet_
  };
  std::deque<Queued> queue_;
  // Buffers queued behind at least TRACK_FROM bytes, with their count. A short queue drains
  // before any fetch times out, so the common case pays no hashing.
  std::unordered_map<const void*, uint32_t> queuedSet_;
  size_t headOffset_ = 0;  // bytes of queue_.front() already written
  size_t queuedBytes_ = 0;
  bool readPaused_ = false;
  bool closed_ = false;
  bool writeClosed_ = false;
  bool flushPosted_ = false;
  uint32_t events_ = 0;  // what epoll watches now
  std::vector<uint8_t> readBuf_;
  std::shared_ptr<bool> alive_;  // lets a handler notice that a callback destroyed us
};

} // namespace fwd
