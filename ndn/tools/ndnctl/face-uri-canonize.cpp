/*
 * Rewrites a FaceUri into one canonical spelling, so that URIs can be compared as plain strings.
 * The URI is first cut into scheme, host, port and rest; the scheme then decides what follows. TCP
 * and UDP URIs are resolved, reduced from IPv4-mapped form, checked against the scheme's family
 * and printed again from the binary address. The ether and dev schemes skip all of that, and other
 * schemes are refused. Each step stops at the first failure with its reason in the error string.
 */
#include "ndn/tools/ndnctl/face-uri-canonize.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace ndnctl {

namespace {

// The host is held without its brackets. An empty port means none was given, and rest keeps its
// leading slash.
struct Parts {
  std::string scheme, host, port, rest;
};

bool split(const std::string& uri, Parts& p, std::string& error)
{
  size_t sep = uri.find("://");
  if (sep == std::string::npos || sep == 0) {
    error = "'" + uri + "' is not a FaceUri (scheme://...)";
    return false;
  }
  p.scheme = uri.substr(0, sep);
  std::string rest = uri.substr(sep + 3);
  size_t hostEnd;
  // Brackets keep the colons of an IPv6 address from being taken for the start of the port.
  if (!rest.empty() && rest[0] == '[') {
    hostEnd = rest.find(']');
    if (hostEnd == std::string::npos) {
      error = "unterminated '[' in '" + uri + "'";
      return false;
    }
    p.host = rest.substr(1, hostEnd - 1);
    ++hostEnd;
  } else {
    // npos is the largest size_t, so min() picks whichever delimiter exists, or npos when neither
    // does.
    hostEnd = std::min(rest.find(':'), rest.find('/'));
    if (hostEnd == std::string::npos)
      hostEnd = rest.size();
    p.host = rest.substr(0, hostEnd);
  }
  rest = rest.substr(hostEnd);
  if (!rest.empty() && rest[0] == ':') {
    size_t portEnd = rest.find('/');
    p.port = rest.substr(1, portEnd == std::string::npos ? std::string::npos : portEnd - 1);
    rest = portEnd == std::string::npos ? std::string() : rest.substr(portEnd);
  }
  p.rest = rest;
  return true;
}

bool isIpScheme(const std::string& s)
{
  return s == "tcp" || s == "tcp4" || s == "tcp6" || s == "udp" || s == "udp4" || s == "udp6";
}

// Resolves the host (literal or name) within the scheme's family.
bool resolve(const Parts& p, sockaddr_storage& addr, std::string& error)
{
  // The last character of the scheme gives the family: "udp4" and "udp6" restrict the lookup,
  // while "udp" ends in 'p' and accepts either.
  char last = p.scheme.back();
  addrinfo hints{};
  hints.ai_family = last == '4' ? AF_INET : last == '6' ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = p.scheme.compare(0, 3, "tcp") == 0 ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(p.host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    error = "cannot resolve '" + p.host + "' for " + p.scheme + ": " + ::gai_strerror(rc);
    return false;
  }
  // Only the first result is used. It is copied out because freeaddrinfo releases the list.
  std::memcpy(&addr, res->ai_addr, std::min<size_t>(res->ai_addrlen, sizeof addr));
  ::freeaddrinfo(res);
  return true;
}

// IPv4-mapped IPv6 to IPv4.
void unmap(sockaddr_storage& addr)
{
  if (addr.ss_family != AF_INET6)
    return;
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (!IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr))
    return;
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  // The IPv4 address is the last 4 of the 16 bytes. It is saved in a4 before the storage is
  // cleared and reused.
  std::memcpy(&a4.sin_addr, a6->sin6_addr.s6_addr + 12, 4);
  std::memset(&addr, 0, sizeof addr);
  std::memcpy(&addr, &a4, sizeof a4);
}

bool isMulticast(const sockaddr_storage& addr)
{
  if (addr.ss_family == AF_INET)
    return IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr.s_addr));
  return IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr);
}

std::string addressText(const sockaddr_storage& addr)
{
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, buf, sizeof buf);
    return buf;
  }
  const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&addr);
  ::inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
  std::string s = buf;
  char ifname[IF_NAMESIZE] = {};
  // A scoped address keeps its interface name after '%'. If the index has no name, the zone is
  // left out.
  if (a6->sin6_scope_id != 0 && ::if_indextoname(a6->sin6_scope_id, ifname) != nullptr)
    s += std::string("%") + ifname;
  return "[" + s + "]";
}

bool canonizeIp(const Parts& p, std::string& out, std::string& error)
{
  if (!p.rest.empty() && p.rest != "/") {
    error = "a " + p.scheme + " FaceUri has no path";
    return false;
  }
  sockaddr_storage addr{};
  // An empty host is caught before the lookup, so it gets its own message.
  if (p.host.empty() || !resolve(p, addr, error)) {
    if (p.host.empty())
      error = "no host in the FaceUri";
    return false;
  }
  // Has to come before the family check and the port default, which both look at the final family.
  // A mapped address under "tcp6" becomes IPv4 here and is then refused as a mismatch.
  unmap(addr);
  char last = p.scheme.back();
  if ((last == '4' && addr.ss_family != AF_INET) || (last == '6' && addr.ss_family != AF_INET6)) {
    error = "address family of '" + p.host + "' does not match " + p.scheme;
    return false;
  }
  std::string port = p.port;
  if (port.empty())
    port = (p.scheme.compare(0, 3, "udp") == 0 && isMulticast(addr)) ? "56363" : "6363";
  // The tests run left to right, so stoul sees at most five digits and cannot throw.
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 || std::stoul(port) > 65535) {
    error = "bad port '" + port + "'";
    return false;
  }
  std::string family = addr.ss_family == AF_INET ? "4" : "6";
  // The family digit comes from the resolved address, so "tcp" becomes "tcp4" or "tcp6". Going
  // through a number drops leading zeros: port "06363" is printed as 6363.
  out = p.scheme.substr(0, 3) + family + "://" + addressText(addr) + ":" + std::to_string(std::stoul(port));
  return true;
}

} // namespace

bool canonizeFaceUri(const std::string& uri, std::string& out, std::string& error)
{
  Parts p;
  if (!split(uri, p, error))
    return false;
  if (isIpScheme(p.scheme))
    return canonizeIp(p, out, error);
  if (p.scheme == "ether" || p.scheme == "dev") {
    // No lookup or port default applies here. Ether URIs are lowercased as a whole, while dev URIs
    // keep their case.
    out = uri;
    if (p.scheme == "ether")
      std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return true;
  }
  error = "scheme '" + p.scheme + "' cannot be canonized";
  return false;
}

} // namespace ndnctl
