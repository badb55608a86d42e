#include "server/resolve.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

void set_port(sockaddr_storage& ss, uint16_t port) {
  if (ss.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(ss).sin_port = htons(port);
  if (ss.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(ss).sin6_port = htons(port);
}

// The addresses of a finished lookup, duplicates dropped (each family's entries repeat per
// socket type when the resolver is not told the type).
std::vector<ResolvedAddress> take_addresses(const addrinfo* list, uint16_t port) {
  std::vector<ResolvedAddress> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress r;
    memcpy(&r.addr, ai->ai_addr, ai->ai_addrlen);
    r.len = ai->ai_addrlen;
    set_port(r.addr, port);
    bool seen = false;
    for (const auto& o : out) seen = seen || (o.len == r.len && memcmp(&o.addr, &r.addr, r.len) == 0);
    if (!seen) out.push_back(r);
  }
  return out;
}

} // namespace

ResolveResult resolve_host(const std::string& name, uint16_t port, int timeout_ms) {
  ResolveResult res;
  // Given up on after a timeout, the request may still be in the resolver's hands: it is left
  // allocated, as the process ends soon after anyway.
  auto* hints = new addrinfo();
  hints->ai_family = AF_UNSPEC;
  hints->ai_socktype = SOCK_STREAM;
  auto* req = new gaicb();
  auto* host = new std::string(name);
  req->ar_name = host->c_str();
  req->ar_request = hints;
  gaicb* list[1] = {req};
  int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
  if (rc != 0) {
    res.error = gai_strerror(rc);
    return res;
  }
  timespec left{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  rc = gai_suspend(list, 1, &left);
  while (rc == EAI_INTR) rc = gai_suspend(list, 1, &left);
  if (rc == EAI_AGAIN) {
    gai_cancel(req);
    res.outcome = ResolveResult::Outcome::TimedOut;
    return res;
  }
  rc = gai_error(req);
  if (rc != 0) {
    res.error = rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
  } else {
    res.addresses = take_addresses(req->ar_result, port);
    res.outcome = res.addresses.empty() ? ResolveResult::Outcome::NotFound : ResolveResult::Outcome::Ok;
    if (res.addresses.empty()) res.error = "no IPv4 or IPv6 address";
    freeaddrinfo(req->ar_result);
  }
  delete host;
  delete req;
  delete hints;
  return res;
}

std::string endpoint_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* a4 = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &a4->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a4->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a6->sin6_port));
  }
  return "?";
}
