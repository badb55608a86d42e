/*
 * Keeps an ordered list of allow and deny rules for targets, where the first rule that matches
 * both port and destination decides. add turns a rule's text into a TargetRule; decide_name tries
 * to settle a request from the host name alone, and decide does so with an address, plus the name
 * if there is one. Addresses and names are brought to one form on both the rule side and the
 * request side, so that different spellings compare equal. A Decision made by a rule points at
 * that rule inside rules_.
 */
#include "server/target_rules.hpp"

#include <arpa/inet.h>
#include <fnmatch.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>
#include <sstream>

namespace {

std::string to_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The limit of five digits keeps std::stoul from overflowing, and the digit check rejects the
// signs and spaces it would accept. out may be set even when the result is false because the
// number exceeds max.
bool parse_number(const std::string& s, unsigned long max, unsigned long& out) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoul(s);
  return out <= max;
}

// "80", "8000-8999", "80,443,8000-8999".
std::string parse_ports(const std::string& text, TargetRule& r) {
  size_t from = 0;
  for (;;) {
    size_t comma = text.find(',', from);
    std::string item = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    size_t dash = item.find('-');
    unsigned long lo = 0, hi = 0;
    // A single port becomes a range with equal ends. In "1-2-3" the part after the first dash is
    // "2-3", which fails the digit check; an empty item, as in "80,", fails too.
    bool ok = dash == std::string::npos
                  ? parse_number(item, 65535, lo) && (hi = lo, true)
                  : parse_number(item.substr(0, dash), 65535, lo) && parse_number(item.substr(dash + 1), 65535, hi);
    if (!ok || lo > hi) return "bad port or port range \"" + item + "\"";
    r.ports.push_back({static_cast<uint16_t>(lo), static_cast<uint16_t>(hi)});
    if (comma == std::string::npos) return "";
    from = comma + 1;
  }
}

// An IPv4-mapped IPv6 address or range is kept as the IPv4 one it stands for.
void unmap_v4(TargetRule& r) {
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (r.family != AF_INET6 || r.prefix_len < 96 || memcmp(r.addr, mapped, 12) != 0) return;
  memmove(r.addr, r.addr + 12, 4);
  memset(r.addr + 4, 0, 12);
  r.family = AF_INET;
  r.prefix_len -= 96;
}

// "10.0.0.0/8", "::1", "[::1]/128": false when the text is not an address at all.
bool parse_range(const std::string& text, TargetRule& r, std::string& err) {
  std::string addr = text, len_text;
  size_t slash = text.find('/');
  if (slash != std::string::npos) {
    addr = text.substr(0, slash);
    len_text = text.substr(slash + 1);
  }
  // The brackets come off after the split at the slash, since the length stands outside them.
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') addr = addr.substr(1, addr.size() - 2);
  if (inet_pton(AF_INET, addr.c_str(), r.addr) == 1) {
    r.family = AF_INET;
  } else if (inet_pton(AF_INET6, addr.c_str(), r.addr) == 1) {
    r.family = AF_INET6;
  } else {
    return false;
  }
  // Without a slash the full length applies, so the rule covers a single address.
  unsigned long max = r.family == AF_INET ? 32 : 128, len = max;
  if (slash != std::string::npos && !parse_number(len_text, max, len)) {
    err = "bad prefix length \"" + len_text + "\"";
    return true;
  }
  r.kind = TargetRule::Kind::Range;
  r.prefix_len = static_cast<int>(len);
  unmap_v4(r);
  return true;
}

// Of the characters special to fnmatch, only * and ? are let through; brackets and backslashes are
// refused.
bool is_name_pattern(const std::string& s) {
  if (s.empty() || s.size() > 255) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '-' && c != '.' && c != '_' && c != '*' && c != '?') return false;
  return true;
}

bool prefix_matches(const uint8_t* a, const uint8_t* b, int bits) {
  int whole = bits / 8, rest = bits % 8;
  if (memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  // Returning here also keeps a /128 comparison from reading a 17th byte.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// The address as the family and bytes it reaches: IPv4-mapped IPv6 is IPv4.
int address_bytes(const sockaddr* sa, uint8_t out[16]) {
  if (sa->sa_family == AF_INET) {
    memcpy(out, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return AF_INET;
  }
  // Family 0 equals no range rule's family, so such an address can still match only "*" or name
  // rules.
  if (sa->sa_family != AF_INET6) return 0;
  const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    memcpy(out, a6.s6_addr + 12, 4);
    return AF_INET;
  }
  memcpy(out, a6.s6_addr, 16);
  return AF_INET6;
}

bool port_matches(const TargetRule& r, uint16_t port) {
  if (r.ports.empty()) return true;
  for (const auto& p : r.ports)
    if (port >= p.first && port <= p.second) return true;
  return false;
}

bool name_matches(const TargetRule& r, const std::string& name) {
  // With no flags, * also spans dots: "*.example.com" matches "a.b.example.com" but not
  // "example.com".
  return fnmatch(r.pattern.c_str(), canonical_host_name(name).c_str(), 0) == 0;
}

} // namespace

std::string canonical_host_name(const std::string& name) {
  std::string n = to_lower(name);
  // One trailing dot, the mark of a fully qualified name, is dropped: "Example.COM." becomes
  // "example.com".
  if (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

std::string TargetRules::add(bool allow, const std::string& text) {
  std::stringstream ss(text);
  std::string dest, ports, extra;
  // The fields are split at white space, so "80, 443" leaves "443" in extra and is refused.
  ss >> dest >> ports >> extra;
  if (dest.empty()) return "a rule needs a destination";
  if (!extra.empty()) return "unexpected \"" + extra + "\" after the ports";
  TargetRule r;
  r.allow = allow;
  std::string err;
  if (dest == "*") {
    r.kind = TargetRule::Kind::Any;
  } else if (parse_range(dest, r, err)) {
    if (!err.empty()) return err;
  } else if (is_name_pattern(dest)) {
    r.kind = TargetRule::Kind::Name;
    r.pattern = canonical_host_name(dest);
  } else {
    return "\"" + dest + "\" is not an address, a range or a host name pattern";
  }
  if (!ports.empty()) {
    err = parse_ports(ports, r);
    if (!err.empty()) return err;
  }
  r.text = std::string(allow ? "allow " : "deny ") + dest + (ports.empty() ? "" : " " + ports);
  rules_.push_back(std::move(r));
  return "";
}

TargetRules::Decision TargetRules::no_match() const {
  Decision d;
  // An empty list allows everything; once there is a rule, whatever matches none is denied.
  d.allow = rules_.empty();
  return d;
}

TargetRules::Decision TargetRules::decide(const std::string* name, const sockaddr* addr, uint16_t port) const {
  uint8_t bytes[16] = {};
  int family = address_bytes(addr, bytes);
  for (const TargetRule& r : rules_) {
    if (!port_matches(r, port)) continue;
    bool hit = false;
    switch (r.kind) {
    case TargetRule::Kind::Any: hit = true; break;
    case TargetRule::Kind::Range: hit = family == r.family && prefix_matches(bytes, r.addr, r.prefix_len); break;
    case TargetRule::Kind::Name: hit = name != nullptr && name_matches(r, *name); break;
    }
    if (hit) return Decision{r.allow, &r};
  }
  return no_match();
}

bool TargetRules::decide_name(const std::string& name, uint16_t port, Decision& out) const {
  for (const TargetRule& r : rules_) {
    if (!port_matches(r, port)) continue;
    if (r.kind == TargetRule::Kind::Range) return false;
    if (r.kind == TargetRule::Kind::Any || name_matches(r, name)) {
      out = Decision{r.allow, &r};
      return true;
    }
  }
  out = no_match();
  return true;
}
