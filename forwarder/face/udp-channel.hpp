// UdpChannel: one UDP socket shared by the UDP faces of a local endpoint. It reads datagrams
// and hands each to the face of its remote endpoint; a listening channel (`--listen udp4://…`)
// makes an on-demand face for a remote it does not know yet, an outgoing-only channel (bound to
// an ephemeral port for faces made without a listener) drops such datagrams. Faces that have
// datagrams to send wait in a ready list and are written in turn when the socket takes more.
// Owned by the face system (shared: faces keep a weak reference); event-loop thread only.
#pragma once
#include "forwarder/core/event-loop.hpp"
#include "forwarder/face/face-uri.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace fwd {

class UdpTransport;

class UdpChannel : public std::enable_shared_from_this<UdpChannel> {
public:
  // Makes the face for a new remote endpoint; nullptr refuses it.
  using OnNewRemote = std::function<UdpTransport*(UdpChannel& channel, const FaceUri& remote)>;
  static constexpr size_t MAX_ON_DEMAND_FACES = 1024;

  UdpChannel(EventLoop& loop, FaceUri local, bool accepting, OnNewRemote onNewRemote);
  ~UdpChannel();
  UdpChannel(const UdpChannel&) = delete;
  UdpChannel& operator=(const UdpChannel&) = delete;

  bool open(std::string& error);
  const FaceUri& localUri() const { return local_; }
  bool accepting() const { return accepting_; }
  int family() const { return local_.family(); }

  void attach(UdpTransport* t);
  void detach(UdpTransport* t);
  bool has(const FaceUri& remote) const;
  // The transport has datagrams queued: it is written when the socket can take them.
  void wantWrite(UdpTransport* t);
  int fd() const { return fd_; }

private:
  void onEvents(uint32_t events);
  void readSome();
  void receive(const uint8_t* data, size_t size, const sockaddr_storage& from, socklen_t len);
  void flush();
  void updateEvents();
  static std::string key(const sockaddr* sa, socklen_t len);

  EventLoop& loop_;
  FaceUri local_;
  bool accepting_;
  OnNewRemote onNewRemote_;
  int fd_ = -1;
  EventLoop::IoId ioId_ = 0;
  uint32_t events_ = 0;
  std::unordered_map<std::string, UdpTransport*> faces_;
  std::deque<UdpTransport*> ready_;
  bool flushPosted_ = false;
  std::vector<uint8_t> readBuf_;
  std::shared_ptr<bool> alive_;
};

} // namespace fwd
