// PathFloor: which peer prefixes share a floor, that the floor is the least round trip any of
// them reported (also from many threads at once), and that a full table gives no slot instead
// of a wrong one.
#include "varnel/path_floor.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {
using namespace std::chrono_literals;

TEST(PathFloor, KeyIsThePeerProcess)
{
  struct Case {
    const char* prefix;
    const char* key;
  };
  const std::vector<Case> cases = {
    {"/ndnsocks/server0", "/ndnsocks/server"},
    {"/ndnsocks/server12", "/ndnsocks/server"},
    {"/ndnsocks/server_base", "/ndnsocks/server_base"},
    // a client's connection prefix: number and random part go, the client's pid stays
    {"/ndnsocks/client/4711/0-5f1c2a9be04d7736", "/ndnsocks/client/4711/"},
    {"/ndnsocks/client/4711/12-ab12", "/ndnsocks/client/4711/"},
    {"/ndnsocks/client/4712/3", "/ndnsocks/client/4712/"},
    {"/a/b", "/a/b"},
    {"/", "/"},
    {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(PathFloor::keyOf(c.prefix), c.key);
  }
}

TEST(PathFloor, PrefixesOfOnePeerShareOneFloor)
{
  PathFloor* a = PathFloor::floorFor("/t1/server0");
  PathFloor* b = PathFloor::floorFor("/t1/server7");
  PathFloor* c = PathFloor::floorFor("/t1/client/99/0-ff");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a->least(), 0us);
  a->lower(900us);
  b->lower(2ms);    // later and longer: a queue, not the floor
  EXPECT_EQ(b->least(), 900us);
  b->lower(300us);
  EXPECT_EQ(a->least(), 300us);
  a->lower(0us);    // no measurement
  EXPECT_EQ(a->least(), 300us);
  EXPECT_EQ(c->least(), 0us);
}

TEST(PathFloor, ManyThreadsLowerToTheLeast)
{
  PathFloor* f = PathFloor::floorFor("/t2/server0");
  ASSERT_NE(f, nullptr);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([f, t] {
      for (int i = 1000; i >= 1; --i)
        f->lower(std::chrono::microseconds(i * 8 + t + 100));
    });
  for (auto& t : ts)
    t.join();
  EXPECT_EQ(f->least(), 108us);   // i = 1, t = 0
}

// Fills the table (each test runs in a process of its own).
TEST(PathFloor, FullTableGivesNoSlot)
{
  PathFloor* before = PathFloor::floorFor("/t1/server3");
  ASSERT_NE(before, nullptr);
  std::set<PathFloor*> seen{before};
  size_t given = 0;
  for (size_t i = 0; i < 2 * PathFloor::kSlots; ++i) {
    PathFloor* f = PathFloor::floorFor("/t3/peer" + std::to_string(i) + "x");
    if (f) {
      ++given;
      seen.insert(f);
    }
  }
  EXPECT_LE(given, PathFloor::kSlots - 1);
  EXPECT_EQ(seen.size(), given + 1);   // a slot is never handed to two keys
  EXPECT_EQ(PathFloor::floorFor("/t3/another-peerx"), nullptr);
  // a key that has a slot still finds it
  EXPECT_EQ(PathFloor::floorFor("/t1/server9"), before);
}

} // namespace
