// TcpTransport: a TCP face's link. Framing and the bounded send queue are those of the stream
// transport it wraps (one per connection). A permanent face outlives its connection: when the
// connection fails it goes down (what is sent meanwhile is dropped) and reconnects to the same
// remote with a growing wait (1 s doubling up to 5 min, back to 1 s after a success), keeping its
// FaceId and routes. Other faces close with their connection.
// Owned by its Face; event-loop thread only.
#pragma once
#include "forwarder/face/net-transport.hpp"
#include "forwarder/face/tcp-connector.hpp"

#include <memory>

namespace fwd {

class TcpTransport : public NetTransport {
public:
  struct Options {
    size_t maxSendQueue = 256u << 20;
    Clock::duration connectTimeout = std::chrono::seconds(8);
  };

  // Takes over a connected socket (accepted by a listener, or connected for faces/create).
  TcpTransport(EventLoop& loop, int fd, FaceUri remote, FacePersistency persistency, Options options);
  // A permanent face that is not connected yet: it connects now, and again whenever it loses
  // the connection.
  TcpTransport(EventLoop& loop, FaceUri remote, Options options);
  ~TcpTransport() override;

  // Transport
  void setCallbacks(Callbacks cb) override { cb_ = std::move(cb); }
  bool send(SharedBuffer packet, SendReceipt receipt = {}) override;
  size_t sendQueueBytes() const override { return stream_ ? stream_->sendQueueBytes() : 0; }
  size_t congestionQueueBytes() const override { return stream_ ? stream_->congestionQueueBytes() : 0; }
  bool isQueued(const SharedBuffer& packet) const override { return stream_ && stream_->isQueued(packet); }
  void setReadPaused(bool paused) override;
  void close() override;
  std::string describe() const override;
  bool isLocal() const override { return local_; }

  // NetTransport
  std::string localUri() const override { return localUri_; }
  bool setPersistency(FacePersistency p) override;
  size_t mtu() const override { return 0; }
  bool setMtu(size_t) override { return false; }
  bool isUp() const override { return stream_ != nullptr; }

private:
  void attach(int fd);
  void onStreamClosed(const std::string& reason);
  void connectNow();
  void onConnected(int fd, const std::string& error);

  EventLoop& loop_;
  Options opt_;
  Callbacks cb_;
  std::unique_ptr<StreamTransport> stream_;
  std::unique_ptr<TcpConnector> connector_;
  EventLoop::TimerId retryTimer_ = 0;
  Clock::duration wait_;
  TimePoint attemptStart_{};
  std::string localUri_;
  bool local_ = false;
  bool readPaused_ = false;
  bool closed_ = false;
  std::shared_ptr<bool> alive_;
};

} // namespace fwd
