#include "server/open_target.hpp"

#include "server/connect_attempt.hpp"
#include "server/resolve.hpp"
#include "server/trace.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Errors without a case of their own, such as EMFILE from socket, become the general failure code.
uint8_t reply_code_for_connect_errno(int err) {
  switch (err) {
  case ECONNREFUSED: return socks_reply::kConnectionRefused;
  case ENETUNREACH: return socks_reply::kNetworkUnreachable;
  case ETIMEDOUT: return socks_reply::kTtlExpired;
  case EHOSTUNREACH: return socks_reply::kHostUnreachable;
  default: return socks_reply::kGeneralFailure;
  }
}

const char* family_word(const sockaddr* sa) { return sa->sa_family == AF_INET6 ? "ipv6" : "ipv4"; }

std::string rule_text(const TargetRules::Decision& d) { return d.rule ? d.rule->text : "no rule allows it"; }

// One address: the rules, then the attempt. fd >= 0 on success.
OpenedTarget try_address(const ResolvedAddress& a, const std::string* name, uint16_t port, const TargetRules& rules,
                         int timeout_ms, bool rules_checked) {
  const sockaddr* sa = reinterpret_cast<const sockaddr*>(&a.addr);
  if (!rules_checked) {
    TargetRules::Decision d = rules.decide(name, sa, port);
    if (!d.allow) {
      if (name != nullptr)
        trace("target not allowed: %s (%s)\n", endpoint_text(sa).c_str(), rule_text(d).c_str());
      else
        trace("target not allowed: %s\n", rule_text(d).c_str());
      return OpenedTarget{-1, socks_reply::kNotAllowed};
    }
  }
  trace("connecting to %s...\n", family_word(sa));
  ConnectAttempt attempt = connect_with_timeout(sa, a.len, timeout_ms);
  if (attempt.fd < 0) {
    trace("connect error\n");
    if (attempt.no_socket)
      trace("cannot open a socket for %s: %s\n", endpoint_text(sa).c_str(), strerror(attempt.err));
    else if (attempt.err == ETIMEDOUT)
      trace("connect to %s: no answer within %d ms\n", endpoint_text(sa).c_str(), timeout_ms);
    else
      trace("connect to %s: %s\n", endpoint_text(sa).c_str(), strerror(attempt.err));
    return OpenedTarget{-1, reply_code_for_connect_errno(attempt.err)};
  }
  // Each relayed message goes out at once: no small write waits for the ACK of the one before.
  int one = 1;
  setsockopt(attempt.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  trace("connected %s\n", family_word(sa));
  if (sa->sa_family == AF_INET) {
    // The IPv4 line as it always was: inet_ntoa's text and the port asked for.
    const sockaddr_in* a4 = reinterpret_cast<const sockaddr_in*>(sa);
    trace("Connected to %s:%d\n", inet_ntoa(a4->sin_addr), ntohs(a4->sin_port));
  } else {
    trace("Connected to %s\n", endpoint_text(sa).c_str());
  }
  return OpenedTarget{attempt.fd, socks_reply::kSucceeded};
}

ResolvedAddress address_of(const SocksTarget& t) {
  ResolvedAddress a;
  // open_target sends names elsewhere, so whatever is not IPv4 is read as 16 address bytes.
  if (t.atyp == kAtypIpv4) {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a.addr);
    a4->sin_family = AF_INET;
    // The address bytes are copied as they stand, in network order; the port is a host number and
    // needs htons.
    memcpy(&a4->sin_addr, t.addr, 4);
    a4->sin_port = htons(t.port);
    a.len = sizeof(sockaddr_in);
  } else {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
    a6->sin6_family = AF_INET6;
    memcpy(&a6->sin6_addr, t.addr, 16);
    a6->sin6_port = htons(t.port);
    a.len = sizeof(sockaddr_in6);
  }
  return a;
}

OpenedTarget open_by_name(const SocksTarget& t, const TargetRules& rules, int timeout_ms) {
  TargetRules::Decision by_name;
  bool decided = rules.decide_name(t.name, t.port, by_name);
  if (decided && !by_name.allow) {
    // Refused before any lookup: the name never leaves this host.
    trace("target not allowed: %s (%s)\n", t.name.c_str(), rule_text(by_name).c_str());
    return OpenedTarget{-1, socks_reply::kNotAllowed};
  }
  trace("resolving %s...\n", t.name.c_str());
  // The same limit applies here and again to each address: with 10000 ms, a slow lookup and three
  // silent addresses can take about 40 s in all.
  ResolveResult r = resolve_host(t.name, t.port, timeout_ms);
  if (r.outcome == ResolveResult::Outcome::TimedOut) {
    trace("cannot resolve %s: no answer within %d ms\n", t.name.c_str(), timeout_ms);
    return OpenedTarget{-1, socks_reply::kTtlExpired};
  }
  if (r.outcome == ResolveResult::Outcome::NotFound) {
    trace("cannot resolve %s: %s\n", t.name.c_str(), r.error.c_str());
    return OpenedTarget{-1, socks_reply::kHostUnreachable};
  }
  std::string list;
  for (const auto& a : r.addresses) list += " " + endpoint_text(reinterpret_cast<const sockaddr*>(&a.addr));
  trace("resolved %s:%s\n", t.name.c_str(), list.c_str());
  // This reply stands when the address list is empty.
  OpenedTarget last{-1, socks_reply::kHostUnreachable};
  bool any_tried = false;
  // If three addresses give not allowed, connection refused and not allowed, the first sets last,
  // the second replaces it and sets any_tried, and the third leaves it alone, so the client is
  // told connection refused.
  for (const auto& a : r.addresses) {
    OpenedTarget o = try_address(a, &t.name, t.port, rules, timeout_ms, decided);
    if (o.fd >= 0) return o;
    // A refused address does not hide why the allowed ones failed.
    if (o.rep != socks_reply::kNotAllowed || !any_tried) last = o;
    if (o.rep != socks_reply::kNotAllowed) any_tried = true;
  }
  return last;
}

} // namespace

OpenedTarget open_target(const SocksTarget& t, const TargetRules& rules, int timeout_ms) {
  if (t.atyp == kAtypDomain) return open_by_name(t, rules, timeout_ms);
  return try_address(address_of(t), nullptr, t.port, rules, timeout_ms, false);
}
