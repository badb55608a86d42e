/*
 * Holds SegmentNames to the plain ndn::Name route: its keys, URIs and fetch names must equal what
 * parsing and printing through the library give. Each test keeps one instance for its whole list,
 * so state left by an earlier name can show up as a wrong result for a later one.
 */
#include "varnel/segment_names.hpp"

#include <gtest/gtest.h>

namespace {
// A negative count drops components from the end: /seg/1 gives /seg.
std::string slowKey(const ndn::Name& n) { return n.getPrefix(-1).toUri(); }
} // namespace

TEST(SegmentNames, KeyIsThePrefixAsUriText)
{
  SegmentNames names;
  // runs of one stream, switches between streams, names of other lengths and escaped bytes
  const char* uris[] = {
    "/srv/conn/1/171/0", "/srv/conn/1/171/1", "/srv/conn/1/171/2", "/srv/conn/1/172/0", "/srv/conn/1/171/3",
    "/srv/conn/1/171", "/srv/conn/1/171/4/x", "/a%2Fb/c%00/7", "/a%2Fb/c%01/7", "/8=x/9=y/5", "/seg/1",
    "/seg/1", "/", "/x",
  };
  for (const char* u : uris) {
    SCOPED_TRACE(u);
    ndn::Name n(u);
    ASSERT_TRUE(n.isValid());
    EXPECT_EQ(names.keyOf(n), slowKey(n));
    EXPECT_EQ(names.uriOf(n), n.toUri());
  }
  EXPECT_EQ(names.uriOf(ndn::Name()), ndn::Name().toUri());
}

TEST(SegmentNames, FetchNameEqualsTheParsedText)
{
  SegmentNames names;
  // odd bases too: the result must always be what parsing base + number gives
  const char* bases[] = {
    "/srv/conn/1/171/", "/srv/conn/1/171/", "/srv/conn/1/172/", "/srv/conn/1/171", "//host/a/", "//", "/a//",
    "ndn:/a/b/", "/a/.../", "/8=x/", "/a%2F/", "/a/8=", "/", "",
  };
  for (const char* b : bases) {
    for (uint32_t seq : {0u, 7u, 123456u, 4294967295u}) {
      SCOPED_TRACE(std::string(b) + " " + std::to_string(seq));
      ndn::Name want;
      // Without a closing slash the number joins the last component: /srv/conn/1/171 with 7 parses
      // as /srv/conn/1/1717.
      bool parses = ndn::Name::fromUri(std::string(b) + std::to_string(seq), want).ok();
      // Preset so that a refused base can be seen to leave the output name as it was.
      ndn::Name got("/untouched");
      EXPECT_EQ(names.fetchName(b, seq, got), parses);
      if (parses)
        EXPECT_EQ(got.wireEncode(), want.wireEncode());
      else
        EXPECT_EQ(got, ndn::Name("/untouched"));
    }
  }
}
