// TargetRules: parsing of rule texts and the first-match decision, over real socket addresses.
#include "server/target_rules.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

namespace {

// Puts tables of cases through TargetRules. Each row's rules are added in order to a fresh object
// by build(), then its question goes to decide(), which needs an address and may also get a name,
// or to decide_name(), which has only a name and port and may leave the answer open. The last
// table holds texts that add() must refuse with an exact message. This helper turns a row's text
// into the socket address for decide(); the port stays zero there because it is passed separately.
sockaddr_storage address(const std::string& text) {
  sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, text.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &a6->sin6_addr), 1) << text;
    a6->sin6_family = AF_INET6;
  }
  return ss;
}

struct Rule {
  bool allow;
  const char* text;
};

// The vector's order becomes the rules' order, which settles the decision. add() reports success
// as an empty string. The check is an EXPECT because gtest's ASSERT macros cannot be used in a
// function that returns a value.
TargetRules build(const std::vector<Rule>& rules) {
  TargetRules r;
  for (const auto& x : rules) EXPECT_EQ(r.add(x.allow, x.text), "") << x.text;
  return r;
}

struct DecideCase {
  const char* name;
  std::vector<Rule> rules;
  const char* host;  // the name asked for, or nullptr for an address request
  const char* addr;
  uint16_t port;
  bool allow;
  const char* by;  // the deciding rule's text; "" when no rule matched
};

TEST(TargetRules, FirstMatchingRuleDecides) {
  const std::vector<Rule> lan = {{false, "10.0.0.0/8"}, {false, "172.16.0.0/12"}, {true, "*"}};
  // Two defaults share an empty "by": an empty list allows everything, while a list in which no
  // rule matches denies. In the mapped rule, 96 of the 104 bits cover the ::ffff: prefix and the
  // other 8 act as an IPv4 /8.
  const DecideCase cases[] = {
      {"no rules: everything allowed", {}, nullptr, "203.0.113.9", 25, true, ""},
      {"inside a /8", lan, nullptr, "10.255.1.1", 80, false, "deny 10.0.0.0/8"},
      {"last address of a /12", lan, nullptr, "172.31.255.255", 80, false, "deny 172.16.0.0/12"},
      {"first address after a /12", lan, nullptr, "172.32.0.0", 80, true, "allow *"},
      {"IPv4-mapped IPv6 in an IPv4 range", lan, nullptr, "::ffff:10.1.2.3", 80, false, "deny 10.0.0.0/8"},
      {"IPv4-mapped rule on an IPv4 address", {{false, "::ffff:10.0.0.0/104"}, {true, "*"}}, nullptr, "10.9.9.9", 80,
       false, "deny ::ffff:10.0.0.0/104"},
      {"IPv6 range", {{true, "fd00::/8"}}, nullptr, "fdab::1", 80, true, "allow fd00::/8"},
      {"outside an IPv6 range", {{true, "fd00::/8"}}, nullptr, "fe80::1", 80, false, ""},
      {"an IPv4 /0 leaves IPv6 alone", {{true, "0.0.0.0/0"}}, nullptr, "::1", 80, false, ""},
      {"bracketed IPv6 address", {{true, "[::1]"}}, nullptr, "::1", 80, true, "allow [::1]"},
      {"port in a list", {{true, "* 80,443,8000-8999"}}, nullptr, "192.0.2.1", 8500, true, "allow * 80,443,8000-8999"},
      {"port outside the list", {{true, "* 80,443,8000-8999"}}, nullptr, "192.0.2.1", 9000, false, ""},
      {"first match wins over a later deny", {{true, "127.0.0.1"}, {false, "127.0.0.0/8"}}, nullptr, "127.0.0.1", 1, true,
       "allow 127.0.0.1"},
      {"name pattern, any case, final dot", {{false, "*.example.com"}, {true, "*"}}, "A.Example.COM.", "192.0.2.1", 80,
       false, "deny *.example.com"},
      {"name pattern needs a subdomain", {{false, "*.example.com"}, {true, "*"}}, "example.com", "192.0.2.1", 80, true,
       "allow *"},
      {"name pattern never matches an address request", {{true, "localhost"}}, nullptr, "127.0.0.1", 80, false, ""},
      {"name rule with ports", {{true, "localhost 80"}}, "localhost", "127.0.0.1", 81, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TargetRules rules = build(c.rules);
    sockaddr_storage ss = address(c.addr);
    std::string host = c.host ? c.host : "";
    // A null host means the client asked for an address, so name patterns cannot match even if the
    // address is the one the name stands for, as with localhost and 127.0.0.1.
    TargetRules::Decision d = rules.decide(c.host ? &host : nullptr, reinterpret_cast<sockaddr*>(&ss), c.port);
    EXPECT_EQ(d.allow, c.allow);
    EXPECT_EQ(d.rule ? d.rule->text : "", c.by);
  }
}

struct NameCase {
  const char* name;
  std::vector<Rule> rules;
  const char* host;
  uint16_t port;
  // False when an address rule that could apply to this port stands before any deciding rule, so
  // the address is needed first; "allow" is then not checked.
  bool decided;
  bool allow;
};

TEST(TargetRules, NameIsDecidedBeforeLookupOnlyWhenNoAddressRuleComesFirst) {
  // The row with port 22 shows the passing over: its address rule cannot apply to port 80, so
  // "a.test" decides without a lookup. If only other names are listed, the refusal is already
  // certain too.
  const NameCase cases[] = {
      {"no rules", {}, "a.test", 80, true, true},
      {"name rule first", {{false, "*.test"}, {true, "10.0.0.0/8"}}, "a.test", 80, true, false},
      {"address rule first", {{true, "10.0.0.0/8"}, {false, "*.test"}}, "a.test", 80, false, false},
      {"any rule", {{false, "* 25"}, {true, "*"}}, "a.test", 25, true, false},
      {"rules for other ports are passed over", {{true, "10.0.0.0/8 22"}, {true, "a.test"}}, "a.test", 80, true, true},
      {"no rule can match", {{true, "other.test"}}, "a.test", 80, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TargetRules rules = build(c.rules);
    TargetRules::Decision d;
    ASSERT_EQ(rules.decide_name(c.host, c.port, d), c.decided);
    if (c.decided) {
      EXPECT_EQ(d.allow, c.allow);
    }
  }
}

TEST(TargetRules, RuleTextsThatAreNotRules) {
  // The message quotes the smallest piece that failed: "* 80," leaves an empty item after the
  // comma, hence the empty quotes, while "0-65536" is quoted whole though only its upper end is
  // out of range.
  const std::pair<const char*, const char*> cases[] = {
      {"", "a rule needs a destination"},
      {"10.0.0.0/33", "bad prefix length \"33\""},
      {"::/129", "bad prefix length \"129\""},
      {"10.0.0.0/", "bad prefix length \"\""},
      {"* 0-65536", "bad port or port range \"0-65536\""},
      {"* 80,", "bad port or port range \"\""},
      {"* 90-80", "bad port or port range \"90-80\""},
      {"* 80 443", "unexpected \"443\" after the ports"},
      {"a/b", "\"a/b\" is not an address, a range or a host name pattern"},
      {"exa[m]ple.com", "\"exa[m]ple.com\" is not an address, a range or a host name pattern"},
  };
  for (const auto& c : cases) {
    TargetRules r;
    EXPECT_EQ(r.add(true, c.first), c.second) << c.first;
    // A refused text must leave no rule behind, or a failed add() would still change later
    // decisions.
    EXPECT_TRUE(r.empty());
  }
}

}  // namespace
