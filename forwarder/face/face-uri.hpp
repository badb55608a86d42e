// FaceUri: the address of a network face as NFD writes it (`tcp4://A.B.C.D:PORT`,
// `tcp6://[ADDR]:PORT`, `udp4://…`, `udp6://…`), parsed into a socket address and printed back in
// canonical form. A plain value; no ownership, no threads.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace fwd {

enum class FaceProtocol { Tcp, Udp };

class FaceUri {
public:
  enum class Parse {
    Ok,
    NonCanonical,  // scheme://… but not in the one form NFD accepts
    Malformed,     // not scheme://… at all
  };

  // Accepts only the canonical forms of tcp4, tcp6, udp4 and udp6 URIs.
  static Parse parse(const std::string& text, FaceUri& out);
  // Like parse, but also takes `tcp://` / `udp://` with an IP literal and a missing port
  // (6363), the way a user types them; the result is canonical.
  static Parse parseLenient(const std::string& text, FaceUri& out);
  static FaceUri fromSockaddr(FaceProtocol protocol, const sockaddr* sa, socklen_t len);

  FaceProtocol protocol() const { return protocol_; }
  bool isV6() const { return addr_.ss_family == AF_INET6; }
  int family() const { return addr_.ss_family; }
  uint16_t port() const;
  const sockaddr* sockaddrPtr() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t sockaddrLen() const { return isV6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }
  bool isLoopback() const;
  bool isAny() const;        // 0.0.0.0 or ::
  bool isMulticast() const;

  std::string toString() const;
  bool operator==(const FaceUri& o) const { return toString() == o.toString(); }
  bool operator<(const FaceUri& o) const { return toString() < o.toString(); }

private:
  static Parse parseImpl(const std::string& text, FaceUri& out, bool lenient);

  FaceProtocol protocol_ = FaceProtocol::Tcp;
  sockaddr_storage addr_{};
};

const char* protocolName(FaceProtocol p);

} // namespace fwd
