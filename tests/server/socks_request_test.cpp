// parse_connect_request over byte strings: what it needs next, what it refuses, what it decodes.
#include "server/socks_request.hpp"

#include <gtest/gtest.h>

namespace {

// Takes ints so that a zero or a value above 127 can be listed as a plain number; push_back keeps
// zeros that would end a C string.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// The length comes from size(), so zero bytes inside the request reach the parser.
RequestParse parse(const std::string& s, SocksTarget& t) {
  return parse_connect_request(reinterpret_cast<const uint8_t*>(s.data()), s.size(), t);
}

struct Case {
  const char* name;
  std::string in;
  RequestCheck check;
  // Counted from the start of the input: the total needed before parsing can go on when
  // Incomplete, the request's own length when Complete. A name of 9 asks for 5 + 9 = 14, then 16
  // with the port.
  size_t size;
};

// The refusal rows also fix the order of the checks: {4, 2, 0, 9} is wrong in version, command and
// address type, yet gives BadVersion. The last row shows that a nonzero third byte is accepted.
TEST(SocksRequest, EachPrefixOfARequestSaysWhatItNeedsOrWhatIsWrong) {
  const Case cases[] = {
      {"nothing", "", RequestCheck::Incomplete, 4},
      {"three header bytes", bytes({5, 1, 0}), RequestCheck::Incomplete, 4},
      {"IPv4 header", bytes({5, 1, 0, 1}), RequestCheck::Incomplete, 8},
      {"IPv4 address", bytes({5, 1, 0, 1, 1, 2, 3, 4}), RequestCheck::Incomplete, 10},
      {"IPv6 header", bytes({5, 1, 0, 4}), RequestCheck::Incomplete, 20},
      {"name header", bytes({5, 1, 0, 3}), RequestCheck::Incomplete, 5},
      {"name length", bytes({5, 1, 0, 3, 9}), RequestCheck::Incomplete, 14},
      {"name", bytes({5, 1, 0, 3, 9}) + "localhost", RequestCheck::Incomplete, 16},
      {"longest name", bytes({5, 1, 0, 3, 255}) + std::string(255, 'a') + bytes({0, 80}), RequestCheck::Complete, 262},
      {"version first", bytes({4, 2, 0, 9}), RequestCheck::BadVersion, 4},
      {"then the command", bytes({5, 2, 0, 9}), RequestCheck::BadCommand, 4},
      {"then the address type", bytes({5, 1, 0, 2}), RequestCheck::BadAddressType, 4},
      {"empty name", bytes({5, 1, 0, 3, 0, 0, 80}), RequestCheck::BadName, 7},
      {"zero byte in the name", bytes({5, 1, 0, 3, 3, 'a', 0, 'b', 0, 80}), RequestCheck::BadName, 10},
      {"bytes after the request are not used", bytes({5, 1, 7, 1, 1, 2, 3, 4, 0, 80, 'G', 'E', 'T'}), RequestCheck::Complete,
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new target for each case, so no row sees what an earlier one decoded.
    SocksTarget t;
    RequestParse p = parse(c.in, t);
    EXPECT_EQ(p.check, c.check);
    EXPECT_EQ(p.size, c.size);
  }
}

// One target serves all three parses, so each must overwrite the type and port left by the one
// before. Ports are high byte first: 1 * 256 + 187 = 443.
TEST(SocksRequest, DecodesEachAddressType) {
  SocksTarget t;
  ASSERT_EQ(parse(bytes({5, 1, 0, 1, 192, 0, 2, 10, 1, 187}), t).check, RequestCheck::Complete);
  EXPECT_EQ(t.atyp, kAtypIpv4);
  // The explicit length is needed because the address holds a zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t.addr), 4), bytes({192, 0, 2, 10}));
  EXPECT_EQ(t.port, 443);

  const std::string v6 = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  ASSERT_EQ(parse(bytes({5, 1, 0, 4}) + v6 + bytes({0, 80}), t).check, RequestCheck::Complete);
  EXPECT_EQ(t.atyp, kAtypIpv6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t.addr), 16), v6);
  EXPECT_EQ(t.port, 80);

  ASSERT_EQ(parse(bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({0x1f, 0x90}), t).check, RequestCheck::Complete);
  EXPECT_EQ(t.atyp, kAtypDomain);
  EXPECT_EQ(t.name, "example.com");
  EXPECT_EQ(t.port, 8080);
}

}  // namespace
