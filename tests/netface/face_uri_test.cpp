// Face URIs: the canonical forms NFD accepts in faces/create, and the ones it refuses.
#include "forwarder/face/face-uri.hpp"

#include <gtest/gtest.h>

using fwd::FaceUri;
using P = FaceUri::Parse;

// One row gives the same text to both parsers, with the result expected from each.
struct UriCase {
  const char* text;
  P strict;
  P lenient;
  const char* canonical;  // what the lenient parse prints ("" when it fails)
};

// The fixture has no state; it exists to carry the table row into the test.
class FaceUriTable : public ::testing::TestWithParam<UriCase> {};

TEST_P(FaceUriTable, Parse)
{
  const UriCase& c = GetParam();
  FaceUri u;
  EXPECT_EQ(FaceUri::parse(c.text, u), c.strict) << c.text;
  // The lenient parse gets an object of its own, so nothing the strict parse left in u can make it
  // pass.
  FaceUri l;
  ASSERT_EQ(FaceUri::parseLenient(c.text, l), c.lenient) << c.text;
  // After a failed parse there is no URI to print, so the canonical column of such a row is not
  // looked at.
  if (c.lenient == P::Ok) {
    EXPECT_EQ(l.toString(), c.canonical);
  }
}

INSTANTIATE_TEST_SUITE_P(
  Cases, FaceUriTable,
  ::testing::Values(UriCase{"tcp4://127.0.0.1:6363", P::Ok, P::Ok, "tcp4://127.0.0.1:6363"},
                    UriCase{"udp4://10.1.2.3:56000", P::Ok, P::Ok, "udp4://10.1.2.3:56000"},
                    UriCase{"tcp6://[::1]:6363", P::Ok, P::Ok, "tcp6://[::1]:6363"},
                    UriCase{"udp6://[fe80::1:2]:6363", P::Ok, P::Ok, "udp6://[fe80::1:2]:6363"},
                    UriCase{"tcp6://[0:0:0:0:0:0:0:1]:6363", P::NonCanonical, P::Ok, "tcp6://[::1]:6363"},
                    UriCase{"tcp://127.0.0.1:6363", P::NonCanonical, P::Ok, "tcp4://127.0.0.1:6363"},
                    UriCase{"tcp4://127.0.0.1", P::NonCanonical, P::Ok, "tcp4://127.0.0.1:6363"},
                    UriCase{"udp://[::1]", P::NonCanonical, P::Ok, "udp6://[::1]:6363"},
                    UriCase{"tcp6://[::ffff:1.2.3.4]:1", P::NonCanonical, P::NonCanonical, ""},
                    UriCase{"tcp://[::ffff:1.2.3.4]:1", P::NonCanonical, P::Ok, "tcp4://1.2.3.4:1"},
                    UriCase{"tcp4://127.000.0.1:6363", P::NonCanonical, P::NonCanonical, ""},
                    UriCase{"tcp4://localhost:6363", P::NonCanonical, P::NonCanonical, ""},
                    UriCase{"tcp4://[::1]:6363", P::NonCanonical, P::NonCanonical, ""},
                    UriCase{"tcp6://127.0.0.1:6363", P::NonCanonical, P::NonCanonical, ""},
                    UriCase{"udp4://127.0.0.1:6363/path", P::NonCanonical, P::NonCanonical, ""},
                    UriCase{"tcp4://127.0.0.1:65536", P::NonCanonical, P::NonCanonical, ""},
                    UriCase{"tcp4://127.0.0.1:06363", P::NonCanonical, P::NonCanonical, ""},
                    UriCase{"tcp4://224.0.23.170:6363", P::NonCanonical, P::NonCanonical, ""},
                    UriCase{"unix:///run/nfd.sock", P::NonCanonical, P::NonCanonical, ""},
                    UriCase{"foo://bar", P::NonCanonical, P::NonCanonical, ""},
                    UriCase{"not a uri", P::Malformed, P::Malformed, ""},
                    UriCase{"://x", P::Malformed, P::Malformed, ""}));

TEST(FaceUri, Properties)
{
  FaceUri u;
  ASSERT_EQ(FaceUri::parse("udp4://127.5.0.1:9", u), P::Ok);
  EXPECT_TRUE(u.isLoopback());
  EXPECT_FALSE(u.isV6());
  EXPECT_EQ(u.port(), 9);
  // The same u is parsed into again, so each parse must replace every property of the one before:
  // loopback was true a moment ago and must now be false.
  ASSERT_EQ(FaceUri::parse("tcp6://[::]:6363", u), P::Ok);
  EXPECT_TRUE(u.isAny());
  EXPECT_FALSE(u.isLoopback());
  // The multicast group that the table refuses for tcp4 is accepted for udp4, since TCP has no
  // multicast.
  ASSERT_EQ(FaceUri::parse("udp4://224.0.23.170:56363", u), P::Ok);
  EXPECT_TRUE(u.isMulticast());
}
