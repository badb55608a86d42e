// TcpChannel: a TCP listener (`--listen tcp4://ADDR:PORT`). Every accepted connection is handed
// to the face system, which makes it an on-demand face. Out of descriptors, it stops accepting
// for a moment instead of spinning. Owned by the face system; event-loop thread only.
#pragma once
#include "forwarder/core/event-loop.hpp"
#include "forwarder/face/face-uri.hpp"
#include "forwarder/face/stream-listener.hpp"

#include <functional>
#include <memory>
#include <string>

namespace fwd {

class TcpChannel {
public:
  using OnAccepted = std::function<void(int fd, const FaceUri& remote)>;

  TcpChannel(EventLoop& loop, FaceUri local, OnAccepted onAccepted);
  ~TcpChannel();
  TcpChannel(const TcpChannel&) = delete;
  TcpChannel& operator=(const TcpChannel&) = delete;

  // Binds and listens; false with the reason.
  bool open(std::string& error);
  // The bound address (the port the kernel chose when 0 was asked).
  const FaceUri& localUri() const { return local_; }

private:
  EventLoop& loop_;
  FaceUri local_;
  OnAccepted onAccepted_;
  int fd_ = -1;
  std::unique_ptr<StreamListener> listener_;
};

// Binds a socket of `type` to `local` the way both channels do (address reuse, v6-only);
// returns the descriptor and updates `local` with the bound address, or -1 with the reason.
int bindSocket(int type, FaceUri& local, std::string& error);

} // namespace fwd
