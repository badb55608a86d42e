// TcpConnector: one non-blocking TCP connect with a deadline. The result (a connected,
// non-blocking socket, or the reason it failed) is handed to the callback exactly once, from the
// event loop; destroying the connector first cancels it. Event-loop thread only.
#pragma once
#include "forwarder/core/event-loop.hpp"
#include "forwarder/face/face-uri.hpp"

#include <functional>
#include <string>

namespace fwd {

class TcpConnector {
public:
  // fd >= 0 on success (the callee owns it); otherwise fd is -1 and error says why.
  using Done = std::function<void(int fd, const std::string& error)>;

  TcpConnector(EventLoop& loop, const FaceUri& remote, Clock::duration timeout, Done done);
  ~TcpConnector();
  TcpConnector(const TcpConnector&) = delete;
  TcpConnector& operator=(const TcpConnector&) = delete;

private:
  void onWritable();
  void finish(int fd, const std::string& error);
  void cleanup();

  EventLoop& loop_;
  int fd_ = -1;
  EventLoop::IoId ioId_ = 0;
  EventLoop::TimerId timer_ = 0;
  Done done_;
};

// Options every TCP face socket gets: no Nagle delay, keepalive so that a dead peer is noticed.
void configureTcpSocket(int fd);

} // namespace fwd
