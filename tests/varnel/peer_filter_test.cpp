// Which senders a socket takes: everyone before it has a destination, then only the peer's one
// segment base; a rendezvous destination SERVER_base takes one of SERVER<N>.
#include "varnel/peer_filter.hpp"

#include <gtest/gtest.h>

using V = PeerFilter::Verdict;

TEST(PeerFilter, OpenUntilBoundThenOnlyThePeersFirstBase)
{
  PeerFilter f;
  EXPECT_EQ(f.admit("/anyone/1/"), V::Open);
  f.bind("/c/7-ab");
  struct {
    const char* base;
    V want;
  } table[] = {
    {"/evil/1/", V::Foreign},
    {"/c/7-abc/1/", V::Foreign},   // a longer component is another name
    {"/c/7-ab", V::Foreign},       // not a base
    {"/c/7-ab/", V::Foreign},      // no stamp
    {"/c/7-ab/55/", V::Peer},      // the first under the peer: pinned
    {"/c/7-ab/56/", V::Foreign},   // another stamp under the peer
    {"/c/7-ab/55/", V::Peer},
  };
  for (auto& t : table)
    EXPECT_EQ(f.admit(t.base), t.want) << t.base;
  EXPECT_EQ(f.pinned(), "/c/7-ab/55/");
  EXPECT_EQ(f.refused(), 5u);
  EXPECT_EQ(f.check("/c/7-ab/56/"), V::Foreign);
  f.bind("/c/7-ab");  // the same peer again keeps the pin
  EXPECT_EQ(f.admit("/c/7-ab/56/"), V::Foreign);
  f.bind("/d");       // another peer starts afresh
  EXPECT_EQ(f.pinned(), "");
  EXPECT_EQ(f.admit("/c/7-ab/55/"), V::Foreign);
  EXPECT_EQ(f.admit("/d/1/"), V::Peer);
}

TEST(PeerFilter, RendezvousTakesOneConnectionPrefixOfTheServer)
{
  PeerFilter f;
  f.bind("/s/srv_base");
  struct {
    const char* base;
    V want;
  } table[] = {
    {"/s/srv_base/9/", V::Foreign},  // the rendezvous listener never answers
    {"/s/srv/9/", V::Foreign},       // no number
    {"/s/srvx3/9/", V::Foreign},
    {"/s/srv3x/9/", V::Foreign},
    {"/s/srv3/", V::Foreign},        // no stamp
    {"/evil/3/9/", V::Foreign},
    {"/s/srv12/900/", V::Peer},
    {"/s/srv13/900/", V::Foreign},   // one server process only
  };
  for (auto& t : table)
    EXPECT_EQ(f.admit(t.base), t.want) << t.base;
  f.bind("/s/srv12");  // the prefix that came: the pin stays
  EXPECT_EQ(f.pinned(), "/s/srv12/900/");
  EXPECT_EQ(f.admit("/s/srv12/901/"), V::Foreign);
  EXPECT_EQ(f.admit("/s/srv12/900/"), V::Peer);
}

TEST(PeerFilter, StateStaysOneBaseWhateverOthersSend)
{
  PeerFilter f;
  f.bind("/c");
  ASSERT_EQ(f.admit("/c/1/"), V::Peer);
  for (int i = 0; i < 100000; ++i)
    ASSERT_EQ(f.admit("/c/" + std::to_string(i + 2) + "/"), V::Foreign);
  EXPECT_EQ(f.pinned(), "/c/1/");
  EXPECT_EQ(f.refused(), 100000u);
}
