// TargetRules: where the server may connect, as an ordered list of allow and deny rules.
//
// A rule is written "DEST" or "DEST PORTS":
//   DEST   "*" (any destination), an address ("10.1.2.3", "::1"), an address range
//          ("10.0.0.0/8", "fd00::/8") or a host name pattern ("localhost", "*.example.com";
//          "*" and "?" are wildcards, letters match in either case);
//   PORTS  a port, a range "8000-8999", or a comma list of both ("80,443,8000-8999").
// The first rule whose DEST and PORTS match a destination decides. With no rules every
// destination is allowed; once there is a rule, a destination that no rule matches is refused.
// A name pattern matches the name a client asked for (never an address); an address rule
// matches the address actually connected to, so a name is checked again on each of its
// addresses. An IPv4-mapped IPv6 address is matched as the IPv4 address it reaches.
//
// Built once at start (single thread), read-only afterwards.
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct TargetRule {
  enum class Kind { Any, Range, Name };
  bool allow = false;
  Kind kind = Kind::Any;
  int family = 0;           // Range: AF_INET or AF_INET6
  uint8_t addr[16] = {};    // Range: network order, 4 or 16 bytes used
  int prefix_len = 0;       // Range: bits that must match
  std::string pattern;      // Name: lower case
  std::vector<std::pair<uint16_t, uint16_t>> ports;  // empty: every port
  std::string text;         // "allow ..." / "deny ...", for the trace
};

class TargetRules {
public:
  // Adds a rule at the end; "" or what is wrong with the text.
  std::string add(bool allow, const std::string& text);

  bool empty() const { return rules_.empty(); }
  size_t size() const { return rules_.size(); }

  struct Decision {
    bool allow = true;
    const TargetRule* rule = nullptr;  // the rule that decided; none when no rule matched
  };

  // The decision for a connection to addr (AF_INET or AF_INET6) and port, asked for by name
  // (nullptr when the client gave an address).
  Decision decide(const std::string* name, const sockaddr* addr, uint16_t port) const;

  // The decision for a name before it is resolved, when the rules can give it without the
  // addresses (a name or "*" rule decides before any address rule); false when they cannot.
  bool decide_name(const std::string& name, uint16_t port, Decision& out) const;

private:
  Decision no_match() const;
  std::vector<TargetRule> rules_;
};

// Lower case, without one trailing dot: the form in which names are compared.
std::string canonical_host_name(const std::string& name);
