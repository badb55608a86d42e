// StreamListener: accepts the connections of a listening stream socket (Unix or TCP) for the
// event loop and hands each new descriptor to its owner. When the process or the system runs out
// of descriptors or memory it stops watching the socket for a moment instead of being woken at
// once again by the connection that is still waiting, and says so once per episode (plus a
// reminder now and then), so a forwarder at its descriptor limit stays quiet and keeps serving
// the faces it has.
//
// The caller owns the listening descriptor and closes it after the listener is gone. Event loop
// thread only.
#pragma once
#include "forwarder/core/event-loop.hpp"

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>

namespace fwd {

class StreamListener {
public:
  // fd is the accepted descriptor (non-blocking, close-on-exec); the callee owns it.
  using OnAccepted = std::function<void(int fd, const sockaddr_storage& peer, socklen_t peerLen)>;

  // How long accepting stops after running out of descriptors or memory.
  static constexpr Clock::duration PAUSE = std::chrono::milliseconds(100);

  StreamListener(EventLoop& loop, int fd, std::string name, OnAccepted onAccepted);
  ~StreamListener();
  StreamListener(const StreamListener&) = delete;
  StreamListener& operator=(const StreamListener&) = delete;

  // Starts watching the socket; false when the loop cannot watch it.
  bool start();
  // Times accepting was paused since the start.
  uint64_t pauses() const { return pauses_; }

private:
  void onReadable();
  void pause(int err);
  void resume();

  EventLoop& loop_;
  int fd_;
  std::string name_;
  OnAccepted onAccepted_;
  EventLoop::IoId ioId_ = 0;
  EventLoop::TimerId resumeTimer_ = 0;
  uint64_t pauses_ = 0;
  uint64_t pausesInEpisode_ = 0;  // since the last accepted connection
};

} // namespace fwd
