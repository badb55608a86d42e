// Name resolution for CONNECT to a domain name, bounded in time.
//
// The name is resolved where the server runs (its /etc/hosts, its resolver), into TCP
// addresses in the order the system's resolver gives them (both families). The lookup runs on
// a thread of its own so that the caller can stop waiting after a timeout; a lookup given up on
// is left to finish (or not) in the background. Called from the connection process's main
// thread, once per request.
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

struct ResolvedAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

struct ResolveResult {
  enum class Outcome { Ok, NotFound, TimedOut };
  Outcome outcome = Outcome::NotFound;
  std::vector<ResolvedAddress> addresses;  // Ok: at least one, each with the port set
  std::string error;                       // NotFound: the resolver's words
};

ResolveResult resolve_host(const std::string& name, uint16_t port, int timeout_ms);

// "1.2.3.4:80" or "[::1]:80".
std::string endpoint_text(const sockaddr* sa);
