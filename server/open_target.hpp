// Opening the target connection of a CONNECT request: the target rules, the name lookup, the
// connection attempts in order, and a trace line for each step.
//
// An address (ATYP 1 or 4) is checked against the rules and tried once. A name (ATYP 3) is
// checked by name first when the rules can decide without addresses, then resolved at this end
// of the tunnel; each address is checked and tried in the resolver's order until one connects.
// Each lookup and each attempt is bounded by the connect timeout. Runs on the connection
// process's main thread.
#pragma once
#include "server/socks_request.hpp"
#include "server/target_rules.hpp"

#include <cstdint>

struct OpenedTarget {
  int fd = -1;      // the connected socket (blocking), or -1
  uint8_t rep = 0;  // when fd < 0: the RFC 1928 reply code that fits the failure
};

OpenedTarget open_target(const SocksTarget& target, const TargetRules& rules, int timeout_ms);
