// The forwarder's tables and time arithmetic on their own: keys that do not depend on how a
// sender encoded a name, and wire durations that saturate instead of overflowing the clock.
#include "forwarder/core/event-loop.hpp"
#include "forwarder/core/saturating-time.hpp"
#include "forwarder/core/memory-return.hpp"
#include "forwarder/table/cs.hpp"
#include "forwarder/table/name-key.hpp"
#include "forwarder/table/pit.hpp"
#include "forwarder/table/rib.hpp"

#include "ndn/data.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace fwd;
using ndn::Name;

namespace {

void putVarNumber3(ndn::Buffer& out, uint64_t n)  // always the 3-octet form
{
  out.push_back(0xFD);
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
}

// The Name element of `name` with every TLV-LENGTH (the Name's and each component's) written in
// the 3-octet form, which is legal but not minimal.
ndn::Buffer longFormNameTlv(const Name& name)
{
  ndn::Buffer value;
  for (const auto& c : name) {
    ndn::tlv::writeVarNumber(value, c.type());
    putVarNumber3(value, c.value_size());
    value.insert(value.end(), c.value().begin(), c.value().end());
  }
  ndn::Buffer out{ndn::tlv::Name};
  putVarNumber3(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Name decodeName(const ndn::Buffer& wire)
{
  ndn::Block b;
  EXPECT_TRUE(ndn::Block::fromBuffer(wire.data(), wire.size(), b));
  Name n;
  EXPECT_TRUE(Name::fromBlock(b, n));
  return n;
}

ndn::Interest interestFor(const Name& name, bool canBePrefix = false)
{
  ndn::Interest i(name);
  i.setCanBePrefix(canBePrefix);
  i.setNonce(7);
  return i;
}

SharedBuffer dataWire(const Name& name, std::chrono::milliseconds freshness)
{
  ndn::Data d(name);
  d.setFreshnessPeriod(freshness);
  d.setContent(reinterpret_cast<const uint8_t*>("x"), 1);
  d.setSignatureInfo(ndn::SignatureInfo(ndn::tlv::DigestSha256));
  d.setSignatureValue(ndn::Buffer(32, 0));
  ndn::Block w = d.wireEncode();
  return std::make_shared<std::vector<uint8_t>>(w.wire(), w.wire() + w.size());
}

} // namespace

// --- keys ----------------------------------------------------------------------------------

TEST(NameKey, LongFormLengthsGiveTheMinimalKey)
{
  const char* names[] = {"/abcde", "/a/b/c", "/", "/localhost/nfd/rib/register", "/x/%00%01/seg=3"};
  for (const char* uri : names) {
    SCOPED_TRACE(uri);
    Name minimal(uri);
    Name longForm = decodeName(longFormNameTlv(minimal));
    ASSERT_EQ(longForm, minimal);
    // the decoded name keeps the sender's bytes; the key does not
    if (!minimal.empty()) {
      EXPECT_GT(longForm.wireEncode().size(), minimal.wireEncode().size());
    }
    EXPECT_EQ(makeKey(longForm), makeKey(minimal));
  }
  // "/abcde": one component of 2 + 5 bytes
  EXPECT_EQ(makeKey(decodeName(longFormNameTlv(Name("/abcde")))).size(), 7u);
}

TEST(NameKey, IsEveryComponentInItsMinimalEncoding)
{
  // each VAR-NUMBER form of TLV-TYPE and TLV-LENGTH, at the edges between them
  struct Case {
    uint32_t type;
    size_t size;
  } cases[] = {{8, 0}, {8, 1}, {8, 252}, {8, 253}, {8, 65535}, {8, 65536},
               {252, 3}, {253, 3}, {65535, 2}, {65536, 2}, {0xFFFFFFFFu, 1}};
  Name name;
  ndn::Buffer expected;
  for (const Case& c : cases) {
    ndn::Buffer value(c.size);
    for (size_t i = 0; i < c.size; ++i)
      value[i] = static_cast<uint8_t>(i * 7 + c.type);
    name.append(Name::Component(c.type, value));
    ndn::tlv::writeHeader(expected, c.type, c.size);
    expected.insert(expected.end(), value.begin(), value.end());
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.size));
    NameKey key = makeKey(name);
    ASSERT_EQ(key.size(), expected.size());
    EXPECT_EQ(key, std::string(expected.begin(), expected.end()));
    EXPECT_EQ(componentEnds(key).size(), name.size());
  }
}

TEST(NameKey, ComponentEndsOfAKeyArePrefixKeys)
{
  Name n("/a/bb/ccc");
  NameKey key = makeKey(decodeName(longFormNameTlv(n)));
  std::vector<size_t> ends = componentEnds(key);
  ASSERT_EQ(ends.size(), 3u);
  for (size_t k = 1; k <= 3; ++k)
    EXPECT_EQ(key.substr(0, ends[k - 1]), makeKey(n.getPrefix(static_cast<ptrdiff_t>(k))));
}

TEST(NameKey, FibPitAndStoreMatchALongFormName)
{
  Name longForm = decodeName(longFormNameTlv(Name("/abcde/f")));
  TimePoint now = Clock::now();

  Rib rib;
  Route r;
  r.face = 300;
  rib.addRoute(Name("/abcde"), r);
  const FibEntry* hit = rib.findLongestPrefix(makeKey(longForm));
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->name, Name("/abcde"));

  Pit pit;
  bool created = false;
  PitEntry& pending = pit.findOrInsert(interestFor(longForm), makeKey(longForm), created);
  EXPECT_TRUE(created);
  auto matches = pit.findAllMatches(makeKey(Name("/abcde/f")), [] { return NameKey(); });
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0], &pending);

  ContentStore cs(10, 1 << 20);
  ASSERT_TRUE(cs.insert(makeKey(Name("/abcde/f")), dataWire("/abcde/f", std::chrono::seconds(1)), std::chrono::seconds(1),
                        now));
  EXPECT_TRUE(cs.lookup(interestFor(longForm), makeKey(longForm), now));
  Name longPrefix = decodeName(longFormNameTlv(Name("/abcde")));
  EXPECT_TRUE(cs.lookup(interestFor(longPrefix, true), makeKey(longPrefix), now));
}

// Idle entries leave the store, oldest first: those not asked for since the cutoff (their bytes
// reported); one hit since stays until its own idle time has passed.
TEST(ContentStoreIdle, EntriesNotAskedForLeave)
{
  using std::chrono::seconds;
  TimePoint t0 = Clock::now();
  ContentStore cs(10, 1 << 20);
  auto put = [&](const char* n, TimePoint at) {
    SharedBuffer w = dataWire(Name(n), std::chrono::milliseconds(0));
    size_t size = w->size();
    EXPECT_TRUE(cs.insert(makeKey(Name(n)), w, std::chrono::milliseconds(0), at));
    return size;
  };
  size_t old = put("/idle/old", t0);
  size_t a = put("/idle/a", t0 + seconds(1));
  size_t b = put("/idle/b", t0 + seconds(2));
  size_t hit = put("/idle/hit", t0 + seconds(2));
  EXPECT_TRUE(cs.lookup(interestFor(Name("/idle/hit")), makeKey(Name("/idle/hit")), t0 + seconds(5)));

  EXPECT_EQ(cs.dropIdle(t0 + seconds(1)), old + a);
  EXPECT_EQ(cs.size(), 2u);
  EXPECT_FALSE(cs.lookup(interestFor(Name("/idle/a")), makeKey(Name("/idle/a")), t0 + seconds(6)));
  EXPECT_FALSE(cs.lookup(interestFor(Name("/idle/old")), makeKey(Name("/idle/old")), t0 + seconds(6)));
  EXPECT_EQ(cs.dropIdle(t0 + seconds(2)), b);
  EXPECT_EQ(cs.dropIdle(t0 + seconds(4)), 0u) << "the entry hit at 5 s was dropped";
  EXPECT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs.dropIdle(t0 + seconds(5)), hit);
  EXPECT_EQ(cs.size(), 0u);
  EXPECT_EQ(cs.bytes(), 0u);
}

// What a shrinking store frees goes back in few heap walks: once enough came together, at most
// once per interval (100 ms), and the tail once nothing more is being freed.
TEST(ContentStoreIdle, FreedMemoryIsReturnedInFewTrims)
{
  using std::chrono::milliseconds;
  const size_t MB = size_t(1) << 20;
  TimePoint t0 = Clock::now();
  MemoryReturn r;
  struct Step {
    int atMs;
    size_t freed;
    bool trims;
  } steps[] = {
      {0, 1 * MB, false},      // too little yet
      {10, 4 * MB, true},      // enough together
      {20, 8 * MB, false},     // enough, but trimmed just now
      {120, 1 * MB, true},     // the 9 MB waiting, an interval later
      {130, 1 * MB, false},    // still being freed, little
      {140, 0, false},         // freeing stopped, but within the interval
      {230, 0, true},          // the tail
      {340, 0, false},         // nothing left to give back
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.atMs);
    EXPECT_EQ(r.freed(s.freed, t0 + milliseconds(s.atMs)), s.trims);
  }
}

// The dead nonces of a burst leave once their lifetime passed even when no Interest follows;
// a later nonce is recorded afresh.
TEST(DeadNonceListPrune, ExpiredNoncesLeaveWithoutFurtherInterests)
{
  using std::chrono::seconds;
  TimePoint t0 = Clock::now();
  DeadNonceList dnl(seconds(6));
  NameKey key = makeKey(Name("/dnl/a"));
  for (uint32_t n = 0; n < 5000; ++n)
    dnl.add(key, n, t0);
  EXPECT_EQ(dnl.size(), 5000u);
  dnl.prune(t0 + seconds(5));
  EXPECT_EQ(dnl.size(), 5000u) << "pruned before their lifetime";
  dnl.prune(t0 + seconds(7));
  EXPECT_EQ(dnl.size(), 0u);
  dnl.add(key, 1, t0 + seconds(8));
  EXPECT_TRUE(dnl.has(key, 1, t0 + seconds(9)));
  EXPECT_FALSE(dnl.has(key, 2, t0 + seconds(9)));
}

// A burst's pending Interests leave the table's bucket array at its peak size; once the table
// is empty it goes back to a small one, and never while entries are pending.
TEST(PitCompact, AnEmptiedTableGivesItsRoomBack)
{
  Pit pit;
  std::vector<PitEntry*> entries;
  for (int i = 0; i < 5000; ++i) {
    Name n("/pit/compact/" + std::to_string(i));
    bool created = false;
    entries.push_back(&pit.findOrInsert(interestFor(n), makeKey(n), created));
    ASSERT_TRUE(created);
  }
  size_t peak = pit.bucketCount();
  EXPECT_GE(peak, 5000u);
  for (size_t i = 0; i + 1 < entries.size(); ++i)
    pit.erase(entries[i]);
  pit.compact();
  EXPECT_EQ(pit.bucketCount(), peak) << "compacted with an entry pending";
  Name last("/pit/compact/4999");
  EXPECT_EQ(pit.find(interestFor(last), makeKey(last)), entries.back());
  pit.erase(entries.back());
  pit.compact();
  EXPECT_EQ(pit.size(), 0u);
  EXPECT_LE(pit.bucketCount(), 64u);
  // and the table works as before
  bool created = false;
  PitEntry& again = pit.findOrInsert(interestFor(last), makeKey(last), created);
  EXPECT_TRUE(created);
  EXPECT_EQ(pit.find(interestFor(last), makeKey(last)), &again);
  auto matches = pit.findAllMatches(makeKey(last), [] { return NameKey(); });
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0], &again);
}

// The timer index (one timer per pending Interest under a load) shrinks once few timers are
// left, cancelled or run; the timers left still run, and new ones too.
TEST(EventLoopTimers, TheIndexShrinksAfterALoadsTimersEnded)
{
  EventLoop loop;
  std::vector<EventLoop::TimerId> ids;
  for (int i = 0; i < 5000; ++i)
    ids.push_back(loop.schedule(std::chrono::hours(1), [] { ADD_FAILURE() << "a cancelled timer ran"; }));
  int ran = 0;
  for (int i = 0; i < 3; ++i)
    loop.schedule(std::chrono::milliseconds(0), [&ran] { ++ran; });
  size_t peak = loop.timerBuckets();
  EXPECT_GE(peak, 5000u);
  for (size_t i = 0; i < 4000; ++i)
    loop.cancel(ids[i]);
  loop.runDue();
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(loop.timerBuckets(), peak) << "shrunk with a fifth of the timers pending";
  for (size_t i = 4000; i < ids.size(); ++i)
    loop.cancel(ids[i]);
  loop.runDue();
  EXPECT_LE(loop.timerBuckets(), 64u);
  loop.schedule(std::chrono::milliseconds(0), [&ran] { ++ran; });
  loop.runDue();
  EXPECT_EQ(ran, 4);
}

// --- time ----------------------------------------------------------------------------------

TEST(SaturatingTime, WireDurationsNeverOverflowTheClock)
{
  using std::chrono::milliseconds;
  TimePoint now = Clock::now();
  struct Case {
    const char* what;
    milliseconds in;
    Clock::duration out;
  } cases[] = {
      {"zero", milliseconds(0), Clock::duration::zero()},
      {"negative", milliseconds(-5), Clock::duration::zero()},
      {"ordinary", milliseconds(4000), milliseconds(4000)},
      {"just under the cap", MAX_DURATION - milliseconds(1), MAX_DURATION - milliseconds(1)},
      {"2^62 ms", milliseconds(int64_t(1) << 62), MAX_DURATION},
      {"largest", milliseconds::max(), MAX_DURATION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(clampDuration(c.in), c.out);
    EXPECT_EQ(expiryAfter(now, c.in), now + c.out);
  }
  EXPECT_EQ(clampDuration(std::numeric_limits<uint64_t>::max()), Clock::duration(MAX_DURATION));
  EXPECT_EQ(clampDuration(uint64_t(1500)), Clock::duration(milliseconds(1500)));
  EXPECT_EQ(addSaturating(TimePoint::max() - std::chrono::seconds(1), std::chrono::hours(1)), TimePoint::max());
  EXPECT_EQ(addSaturating(TimePoint::min() + std::chrono::seconds(1), -std::chrono::hours(1)), TimePoint::min());
}

TEST(SaturatingTime, HugeFreshnessPeriodStaysFresh)
{
  TimePoint now = Clock::now();
  ContentStore cs(10, 1 << 20);
  Name n("/fresh/forever");
  std::chrono::milliseconds huge(int64_t(1) << 62);
  ASSERT_TRUE(cs.insert(makeKey(n), dataWire(n, huge), huge, now));
  ndn::Interest i = interestFor(n);
  i.setMustBeFresh(true);
  EXPECT_TRUE(cs.lookup(i, makeKey(n), now + std::chrono::hours(24 * 365)));
}

// --- clearing ------------------------------------------------------------------------------

TEST(ContentStoreClear, EmptiesTheStore)
{
  TimePoint now = Clock::now();
  ContentStore cs(2, 1 << 20);
  Name first("/c/first"), second("/c/second");
  ASSERT_TRUE(cs.insert(makeKey(first), dataWire(first, milliseconds(10000)), milliseconds(10000), now));
  ASSERT_TRUE(cs.insert(makeKey(second), dataWire(second, milliseconds(10000)), milliseconds(10000), now));
  ASSERT_EQ(cs.size(), 2u);

  cs.clear();
  EXPECT_EQ(cs.size(), 0u);
  EXPECT_EQ(cs.bytes(), 0u);
  EXPECT_FALSE(cs.lookup(interestFor(first), makeKey(first), now));
  EXPECT_FALSE(cs.lookup(interestFor(second), makeKey(second), now));
  // still usable, with the whole capacity: two entries again without an eviction
  uint64_t evictions = cs.counters().evictions;
  EXPECT_TRUE(cs.insert(makeKey(first), dataWire(first, milliseconds(10000)), milliseconds(10000), now));
  EXPECT_TRUE(cs.insert(makeKey(second), dataWire(second, milliseconds(10000)), milliseconds(10000), now));
  EXPECT_EQ(cs.counters().evictions, evictions);
  EXPECT_TRUE(cs.lookup(interestFor(first), makeKey(first), now));
}

TEST(DeadNonceListClear, ForgetsEveryNonce)
{
  TimePoint now = Clock::now();
  DeadNonceList dnl;
  NameKey a = makeKey(Name("/d/a")), b = makeKey(Name("/d/b"));
  dnl.add(a, 1, now);
  dnl.add(b, 2, now);
  ASSERT_TRUE(dnl.has(a, 1, now));
  dnl.clear();
  EXPECT_EQ(dnl.size(), 0u);
  EXPECT_FALSE(dnl.has(a, 1, now));
  EXPECT_FALSE(dnl.has(b, 2, now));
  dnl.add(a, 3, now);
  EXPECT_TRUE(dnl.has(a, 3, now));
  // what was cleared does not expire a later entry early
  EXPECT_TRUE(dnl.has(a, 3, now + std::chrono::seconds(1)));
}
