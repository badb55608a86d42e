/*
 * Turns face URI text into a socket address and back. Both parse entry points run parseImpl, which
 * splits the text into scheme, host and port, checks each and fills a local value that reaches the
 * caller only on success. fromSockaddr builds the same kind of value from a binary address. An
 * IPv4-mapped IPv6 address that is accepted is stored as plain IPv4 on either path, so that one
 * peer has one printed form; the comparison operators rely on that, since they compare the output
 * of toString.
 */
#include "forwarder/face/face-uri.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>

namespace fwd {

namespace {
constexpr uint16_t DEFAULT_PORT = 6363;

// Takes plain decimal digits without a leading zero: "0" gives port 0, "06363" is refused. At most
// five digits are read, so v stays at or below 99999 and cannot overflow before the range check,
// which stops "65536". On failure port keeps its old value.
bool parsePort(const std::string& s, uint16_t& port)
{
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0'))
    return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9')
      return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535)
    return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// Address text of sa as inet_ntop prints it, with %ifname for a scoped IPv6 address.
std::string addressText(const sockaddr_storage& ss)
{
  // Zeroed so that a failed inet_ntop leaves an empty string rather than stray bytes.
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {0};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    return buf;
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
  std::string s = buf;
  // Scope 0 means no zone. An index that no longer names an interface adds nothing, and the text
  // is then the bare address.
  if (in6->sin6_scope_id != 0) {
    char ifname[IF_NAMESIZE] = {0};
    if (::if_indextoname(in6->sin6_scope_id, ifname) != nullptr)
      s += std::string("%") + ifname;
  }
  return s;
}
} // namespace

const char* protocolName(FaceProtocol p) { return p == FaceProtocol::Tcp ? "tcp" : "udp"; }

FaceUri::Parse FaceUri::parse(const std::string& text, FaceUri& out) { return parseImpl(text, out, false); }

FaceUri::Parse FaceUri::parseLenient(const std::string& text, FaceUri& out) { return parseImpl(text, out, true); }

// Malformed is returned only while looking at the scheme's form; each later refusal is
// NonCanonical. All work is done on r, so out is unchanged unless the result is Ok. As an example
// of the two modes, host [0:0:0:0:0:0:0:1] would print back as [::1]: strict parsing refuses it,
// lenient parsing takes it.
FaceUri::Parse FaceUri::parseImpl(const std::string& text, FaceUri& out, bool lenient)
{
  auto sep = text.find("://");
  if (sep == std::string::npos || sep == 0)
    return Parse::Malformed;
  for (size_t i = 0; i < sep; ++i) {
    char c = text[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
          c == '.'))
      return Parse::Malformed;
  }
  // The comparison is case-sensitive: "TCP4" passes the character check above but ends as
  // NonCanonical.
  std::string scheme = text.substr(0, sep);
  std::string rest = text.substr(sep + 3);
  FaceUri r;
  int wantFamily = AF_UNSPEC;
  if (scheme == "tcp4" || scheme == "tcp6" || scheme == "tcp")
    r.protocol_ = FaceProtocol::Tcp;
  else if (scheme == "udp4" || scheme == "udp6" || scheme == "udp")
    r.protocol_ = FaceProtocol::Udp;
  else
    return Parse::NonCanonical;
  // Only the six names above get this far, so a length of four means that the last character is
  // the family digit. The three-letter names leave wantFamily open, and the literal decides.
  if (scheme.size() == 4)
    wantFamily = scheme[3] == '4' ? AF_INET : AF_INET6;
  else if (!lenient)
    return Parse::NonCanonical;

  std::string host, portText;
  bool bracketed = false;
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos)
      return Parse::NonCanonical;
    host = rest.substr(1, close - 1);
    bracketed = true;
    std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':')
        return Parse::NonCanonical;
      portText = after.substr(1);
    }
  } else {
    // The last colon splits host from port. An IPv6 literal without brackets fails further down:
    // "::1" becomes host ":" and port "1", and ":" is no IPv4 address.
    auto colon = rest.rfind(':');
    if (colon == std::string::npos) {
      host = rest;
    } else {
      host = rest.substr(0, colon);
      portText = rest.substr(colon + 1);
    }
  }
  uint16_t port = DEFAULT_PORT;
  // A colon with nothing after it counts as a missing port too, and port then keeps the default.
  if (portText.empty()) {
    if (!lenient)
      return Parse::NonCanonical;
  } else if (!parsePort(portText, port)) {
    return Parse::NonCanonical;
  }

  // an IPv6 literal may carry a zone (%ifname); the canonical text keeps it
  std::string zone;
  // inet_pton does not take a zone, so it is cut off first. Without brackets the '%' stays in the
  // host and the IPv4 parse refuses it.
  auto pct = host.find('%');
  if (bracketed && pct != std::string::npos) {
    zone = host.substr(pct + 1);
    host = host.substr(0, pct);
  }
  sockaddr_storage ss{};
  // inet_pton reads numeric literals only, so no name lookup can block here. It fills in just the
  // address bytes; family and port follow once the literal has been checked against the scheme.
  if (!bracketed && ::inet_pton(AF_INET, host.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    if (wantFamily == AF_INET6)
      return Parse::NonCanonical;
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
  } else if (bracketed && ::inet_pton(AF_INET6, host.c_str(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) == 1) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // The last four of the sixteen bytes hold the IPv4 address in network order. It is copied into
    // a separate sockaddr_in because in6 points into ss, which is cleared before the IPv4 form
    // goes in; otherwise bytes of the IPv6 form would stay behind.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      if (!lenient || wantFamily == AF_INET6)
        return Parse::NonCanonical;
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_port = htons(port);
      std::memcpy(&in.sin_addr, &in6->sin6_addr.s6_addr[12], 4);
      ss = sockaddr_storage{};
      std::memcpy(&ss, &in, sizeof(in));
    } else {
      if (wantFamily == AF_INET)
        return Parse::NonCanonical;
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      if (!zone.empty()) {
        // Index 0 means that this host has no such interface, so the same text can parse on one
        // machine and be refused on another.
        unsigned idx = ::if_nametoindex(zone.c_str());
        if (idx == 0)
          return Parse::NonCanonical;
        in6->sin6_scope_id = idx;
      }
    }
  } else {
    return Parse::NonCanonical;  // host names, malformed addresses
  }
  r.addr_ = ss;
  // TCP has no multicast; a UDP group address passes. isMulticast reads addr_, which therefore has
  // to be set first.
  if (r.protocol_ == FaceProtocol::Tcp && r.isMulticast())
    return Parse::NonCanonical;
  // canonical means: printed back, it is the very text given
  if (!lenient && r.toString() != text)
    return Parse::NonCanonical;
  out = r;
  return Parse::Ok;
}

// A family other than IPv4 or IPv6, or a len too short for its family, leaves the address zeroed;
// toString then returns an empty string. A dual-stack socket reports IPv4 peers as mapped
// addresses, and these are folded so that they equal the value parsed from a tcp4 or udp4 URI.
FaceUri FaceUri::fromSockaddr(FaceProtocol protocol, const sockaddr* sa, socklen_t len)
{
  FaceUri r;
  r.protocol_ = protocol;
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      auto* in = reinterpret_cast<sockaddr_in*>(&r.addr_);
      in->sin_family = AF_INET;
      // Both fields are in network order, so the port is copied without conversion.
      in->sin_port = in6->sin6_port;
      std::memcpy(&in->sin_addr, &in6->sin6_addr.s6_addr[12], 4);
      return r;
    }
    std::memcpy(&r.addr_, sa, sizeof(sockaddr_in6));
  } else if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    std::memcpy(&r.addr_, sa, sizeof(sockaddr_in));
  }
  return r;
}

uint16_t FaceUri::port() const
{
  if (isV6())
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr_)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&addr_)->sin_port);
}

bool FaceUri::isLoopback() const
{
  if (isV6())
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&addr_)->sin6_addr);
  uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(&addr_)->sin_addr.s_addr);
  return (a >> 24) == 127;
}

bool FaceUri::isAny() const
{
  if (isV6())
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&addr_)->sin6_addr);
  // Also true for a default-constructed FaceUri, whose zeroed address is read as IPv4.
  return reinterpret_cast<const sockaddr_in*>(&addr_)->sin_addr.s_addr == htonl(INADDR_ANY);
}

bool FaceUri::isMulticast() const
{
  if (isV6())
    return IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6*>(&addr_)->sin6_addr);
  uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(&addr_)->sin_addr.s_addr);
  // The IPv4 multicast range is 224 to 239 in the first octet, 0xE0 to 0xEF, so the top four bits
  // are 0xE.
  return (a >> 28) == 0xE;
}

std::string FaceUri::toString() const
{
  // Values without an address all print as empty text and so compare equal, whatever their
  // protocol.
  if (addr_.ss_family != AF_INET && addr_.ss_family != AF_INET6)
    return "";
  std::string s = protocolName(protocol_);
  s += isV6() ? "6://[" + addressText(addr_) + "]" : "4://" + addressText(addr_);
  return s + ":" + std::to_string(port());
}

} // namespace fwd
