// Test helper: the test's own UDP endpoint on 127.0.0.1, acting as a remote forwarder toward a
// forwarder's UDP listener.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

// Owns one datagram socket for its whole life; copying is disabled because a second owner would
// close the same descriptor.
class UdpPeer {
public:
  // Binds an ephemeral port; sends to the forwarder's listener on forwarderPort.
  explicit UdpPeer(uint16_t forwarderPort)
  {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&me), sizeof(me));
    // The bind address left the port at 0, so the kernel chose one; getsockname reads it back for
    // port().
    socklen_t len = sizeof(me);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&me), &len);
    port_ = ntohs(me.sin_port);
    fwd_.sin_family = AF_INET;
    fwd_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fwd_.sin_port = htons(forwarderPort);
  }
  ~UdpPeer() { ::close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  uint16_t port() const { return port_; }
  void send(const std::vector<uint8_t>& b)
  {
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&fwd_), sizeof(fwd_));
  }
  // Returns one datagram per call. nullopt means that the time ran out or a call failed, while an
  // empty vector is a real datagram without payload.
  std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds timeout)
  {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
      return std::nullopt;
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so recv cannot cut a datagram
    // short.
    std::vector<uint8_t> b(65536);
    ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0)
      return std::nullopt;
    b.resize(static_cast<size_t>(n));
    return b;
  }

private:
  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in fwd_{};
};
