// The writer's segment store on its own: the window that blocks a writer, what a fetch frees,
// what is evicted for room and what goes when its reader stops asking.
#include "varnel/segment_store.hpp"

#include "ndn/security/key-chain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {
using namespace std::chrono_literals;

using Seg = std::shared_ptr<const ndn::Data>;

Seg segment(const std::string& name, size_t payload)
{
  static ndn::KeyChain keyChain;
  auto d = std::make_shared<ndn::Data>(ndn::Name(name));
  std::string content(payload, 'x');
  d->setContent(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  keyChain.sign(*d);
  d->wireEncode();
  return d;
}

size_t wireSize(const Seg& s) { return s->wireEncode().size(); }

// Whether the store holds back a retry of that name because its last answer is still queued.
bool queued(const SegmentStore& store, const ndn::Name& name, uint64_t written)
{
  SegmentStore::Segment seg;
  std::string key;
  return store.lookup(name, written, seg, key) == SegmentStore::Lookup::Queued;
}

// The store keeps a segment as its wire, under its name.
void put(SegmentStore& store, const Seg& d)
{
  store.add(d->getName(), d->wireEncode());
}

TEST(SegmentStore, AnswerGivesTheSegmentAndFreesTheWindow)
{
  SegmentStore store(100000, 10s);
  auto a = segment("/w/1/0", 8000);
  ASSERT_TRUE(store.reserve(wireSize(a)));
  put(store, a);
  EXPECT_EQ(store.unfetchedBytes(), wireSize(a));
  EXPECT_FALSE(store.answer(ndn::Name("/w/1/9")));
  auto got = store.answer(ndn::Name("/w/1/0"));
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == a->wireEncode());
  EXPECT_EQ(store.unfetchedBytes(), 0u);
  // still held for a retry of the same fetch
  EXPECT_EQ(store.heldBytes(), wireSize(a));
  EXPECT_TRUE(store.answer(ndn::Name("/w/1/0")));
  EXPECT_EQ(store.answered(), 2u);
  // answered as the face's Data number 7: while fewer than 7 are written, that copy is still
  // queued here and a retry gets no second one; once it has left, it does
  store.sent(a->getName(), 7);
  EXPECT_TRUE(queued(store, a->getName(), 6));
  EXPECT_FALSE(queued(store, a->getName(), 7));
  EXPECT_FALSE(queued(store, ndn::Name("/w/1/9"), 0));
  // an answer of unknown number is never held as queued
  store.sent(a->getName());
  EXPECT_FALSE(queued(store, a->getName(), 0));
}

// A message's segments go in together, each under the name its Data carries; the face thread's
// look-up tells a held segment from one whose answer still waits to be written, and from none.
TEST(SegmentStore, MessageAddedAtOnceIsFoundByEachName)
{
  SegmentStore store(1 << 20, 10s);
  auto a = segment("/w/1/0", 8000), b = segment("/w/1/1", 3), c = segment("/w/1/%FF%00", 0);
  std::vector<ndn::Block> wires{a->wireEncode(), ndn::encoding::makeStringBlock(ndn::tlv::Name, "x"),
                                b->wireEncode(), c->wireEncode()};
  store.addAll(wires);
  EXPECT_EQ(store.segments(), 3u) << "a Name element is not a segment";
  EXPECT_EQ(store.unfetchedBytes(), wireSize(a) + wireSize(b) + wireSize(c));
  for (const Seg& s : {a, b, c}) {
    SegmentStore::Segment got;
    std::string key;
    ASSERT_EQ(store.lookup(s->getName(), 0, got, key), SegmentStore::Lookup::Held) << s->getName();
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == s->wireEncode());
    store.sentKey(key, 5);
    EXPECT_EQ(store.lookup(s->getName(), 4, got, key), SegmentStore::Lookup::Queued);
    EXPECT_EQ(store.lookup(s->getName(), 5, got, key), SegmentStore::Lookup::Held);
  }
  EXPECT_EQ(store.unfetchedBytes(), 0u);
  EXPECT_EQ(store.answered(), 3u);
  SegmentStore::Segment none;
  std::string key;
  EXPECT_EQ(store.lookup(ndn::Name("/w/1/2"), 0, none, key), SegmentStore::Lookup::Missing);
  EXPECT_FALSE(none);
}

// A writer waiting for room for two segments' worth goes on only once both were fetched.
TEST(SegmentStore, BlockedWriterWaitsUntilItsWholeMessageFits)
{
  auto a = segment("/w/1/0", 8000), b = segment("/w/1/1", 8000), c = segment("/w/1/2", 8000);
  SegmentStore store(wireSize(a) * 3, 10s);
  std::vector<ndn::Block> wires{a->wireEncode(), b->wireEncode(), c->wireEncode()};
  ASSERT_TRUE(store.reserve(3 * wireSize(a)));
  store.addAll(wires);
  auto blocked = std::async(std::launch::async, [&] { return store.reserve(2 * wireSize(a)); });
  ASSERT_TRUE(store.answer(a->getName()));
  EXPECT_EQ(blocked.wait_for(500ms), std::future_status::timeout) << "one fetch freed room for one segment only";
  ASSERT_TRUE(store.answer(b->getName()));
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
}

TEST(SegmentStore, FullWindowBlocksTheWriterUntilAFetch)
{
  auto a = segment("/w/1/0", 8000), b = segment("/w/1/1", 8000);
  SegmentStore store(wireSize(a) + wireSize(b) / 2, 10s);
  ASSERT_TRUE(store.reserve(wireSize(a)));
  put(store, a);
  auto blocked = std::async(std::launch::async, [&] { return store.reserve(wireSize(b)); });
  EXPECT_EQ(blocked.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(store.answer(a->getName()));
  ASSERT_EQ(blocked.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  put(store, b);
  // the fetched segment made way: the store stays within its bound
  EXPECT_EQ(store.segments(), 1u);
  EXPECT_FALSE(store.answer(a->getName()));
  EXPECT_LE(store.heldBytes(), wireSize(a) + wireSize(b) / 2);
}

TEST(SegmentStore, MessageLargerThanTheBoundWaitsForAnEmptyWindow)
{
  auto a = segment("/w/1/0", 8000);
  SegmentStore store(1000, 10s);
  EXPECT_TRUE(store.reserve(5 * wireSize(a)));  // nothing unfetched: it goes
  put(store, a);
  auto blocked = std::async(std::launch::async, [&] { return store.reserve(10); });
  EXPECT_EQ(blocked.wait_for(300ms), std::future_status::timeout);
  store.answer(a->getName());
  ASSERT_EQ(blocked.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
}

TEST(SegmentStore, CloseReleasesABlockedWriter)
{
  auto a = segment("/w/1/0", 8000);
  SegmentStore store(wireSize(a), 10s);
  ASSERT_TRUE(store.reserve(wireSize(a)));
  put(store, a);
  auto blocked = std::async(std::launch::async, [&] { return store.reserve(wireSize(a)); });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
  store.close();
  ASSERT_EQ(blocked.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  // what was written still answers
  EXPECT_TRUE(store.answer(a->getName()));
}

TEST(SegmentStore, UnfetchedStaysWhileTheReaderAsksAndGoesWhenItStops)
{
  SegmentStore store(1 << 20, 600ms);
  auto a = segment("/w/1/0", 100), b = segment("/w/1/1", 100);
  put(store, a);
  put(store, b);
  // the reader keeps asking for a: b, not yet asked for, stays
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(200ms);
    store.answer(a->getName());
    store.expireOld();
  }
  EXPECT_EQ(store.unfetchedBytes(), wireSize(b));
  // the reader is gone: after `keep` without a fetch, everything goes
  std::this_thread::sleep_for(700ms);
  store.expireOld();
  EXPECT_EQ(store.heldBytes(), 0u);
  EXPECT_EQ(store.segments(), 0u);
}

TEST(SegmentStore, LingerEndsWhenAllIsFetchedOrTheReaderIsUnreachable)
{
  SegmentStore store(1 << 20, 10s);
  auto a = segment("/w/1/0", 100), b = segment("/w/1/1", 100);
  put(store, a);
  // nothing was ever fetched: no reader to wait for
  EXPECT_FALSE(store.lingerUntilFetched());
  store.answer(a->getName());
  put(store, b);
  auto linger = std::async(std::launch::async, [&] { return store.lingerUntilFetched(); });
  EXPECT_EQ(linger.wait_for(300ms), std::future_status::timeout);
  store.answer(b->getName());
  ASSERT_EQ(linger.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(linger.get());

  auto c = segment("/w/1/2", 100);
  put(store, c);
  auto linger2 = std::async(std::launch::async, [&] { return store.lingerUntilFetched(); });
  EXPECT_EQ(linger2.wait_for(300ms), std::future_status::timeout);
  store.readerUnreachable();
  ASSERT_EQ(linger2.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(linger2.get());
}

// A reader that reset the stream stays gone: fetches it sent before the reset may still reach
// the writer and be answered, and the writer's close must not wait for that reader again.
TEST(SegmentStore, LateAnswerAfterTheReaderWentDoesNotBringItBack)
{
  SegmentStore store(1 << 20, 30s);
  auto a = segment("/w/1/0", 100), b = segment("/w/1/1", 100);
  put(store, a);
  put(store, b);
  store.readerGone();
  EXPECT_TRUE(store.answer(a->getName()));  // a fetch from before the reset
  auto linger = std::async(std::launch::async, [&] { return store.lingerUntilFetched(); });
  ASSERT_EQ(linger.wait_for(2s), std::future_status::ready) << "a close waited for a reader that is gone";
  EXPECT_FALSE(linger.get());
  EXPECT_EQ(store.unfetchedBytes(), wireSize(b));
  auto quiet = std::async(std::launch::async, [&] { store.lingerWhileAsked(10s); });
  EXPECT_EQ(quiet.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(store.waitAllFetched(10s));

  // whereas a reader that was only unreachable is back with its next fetch
  SegmentStore other(1 << 20, 30s);
  put(other, a);
  put(other, b);
  other.readerUnreachable();
  other.answer(a->getName());
  auto waiting = std::async(std::launch::async, [&] { return other.lingerUntilFetched(); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  other.answer(b->getName());
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

// Messages carried inside their announcements: the reader's answer to the announcement says
// that it has the message, and its answer to a later one of the same stream says so for every
// message carried before (its own answers may have been lost, or it missed one and fetches it
// now). A message whose own announcement was answered is no Data of ours that a retry could ask
// for: a close does not wait out the quiet time for it; one counted by a later answer leaves
// that time for the fetch of a reader that missed it.
TEST(SegmentStore, CarriedMessagesCountAsTakenByTheReadersAnswers)
{
  SegmentStore store(1 << 20, 30s);
  auto m0 = segment("/w/1/0", 100), m1 = segment("/w/1/1", 100), m2 = segment("/w/1/2", 100);
  auto other = segment("/w/2/0", 100);  // another stream (another peer's) carried the same way
  auto big = segment("/w/1/3", 100);    // a fetched one: never counted as taken
  for (const Seg& d : {m0, m1, m2, other, big})
    put(store, d);
  store.carried("/w/1/", 0, m0->getName());
  store.carried("/w/1/", 1, m1->getName());
  store.carried("/w/1/", 2, m2->getName());
  store.carried("/w/2/", 0, other->getName());
  EXPECT_EQ(store.unfetchedBytes(), 5 * wireSize(m0));

  // the answer to the announcement of message 2 came; those of 0 and 1 were lost
  store.answeredFrom("/w/1/", 2);
  store.taken(m2->getName());
  EXPECT_EQ(store.unfetchedBytes(), 2 * wireSize(m0)) << "the other stream's and the fetched one stay";
  // a taken segment is still held: a reader that missed its announcement fetches it now
  SegmentStore::Segment held;
  std::string key;
  EXPECT_EQ(store.lookup(m0->getName(), 0, held, key), SegmentStore::Lookup::Held);
  EXPECT_EQ(store.answered(), 3u);

  // nothing was served as Data yet: a close that has all fetched does not wait
  store.answer(big->getName());
  store.taken(other->getName());
  EXPECT_EQ(store.unfetchedBytes(), 0u);
  auto quiet = std::async(std::launch::async, [&] { store.lingerWhileAsked(10s); });
  EXPECT_EQ(quiet.wait_for(300ms), std::future_status::timeout) << "the Data just served may be lost";
  store.readerGone();
  EXPECT_EQ(quiet.wait_for(2s), std::future_status::ready);

  SegmentStore implied(1 << 20, 30s);
  put(implied, m0);
  implied.carried("/w/1/", 0, m0->getName());
  implied.answeredFrom("/w/1/", 1);
  EXPECT_TRUE(implied.lingerUntilFetched());
  auto gapFetch = std::async(std::launch::async, [&] { implied.lingerWhileAsked(10s); });
  EXPECT_EQ(gapFetch.wait_for(300ms), std::future_status::timeout) << "no time left for the fetch of a missed one";
  implied.readerGone();
  EXPECT_EQ(gapFetch.wait_for(2s), std::future_status::ready);

  SegmentStore onlyTaken(1 << 20, 30s);
  put(onlyTaken, m0);
  onlyTaken.carried("/w/1/", 0, m0->getName());
  onlyTaken.taken(m0->getName());
  EXPECT_TRUE(onlyTaken.lingerUntilFetched());
  auto none = std::async(std::launch::async, [&] { onlyTaken.lingerWhileAsked(10s); });
  EXPECT_EQ(none.wait_for(2s), std::future_status::ready) << "a close waited for retries of Data never sent";
}

} // namespace

// A received fetch finds its segment by the name as it lies in the Interest's wire, whatever else
// the Interest carries; the same entry (and key) as a look-up by name, and nothing for another name.
TEST(SegmentStore, AReceivedFetchFindsItsSegmentByTheNameOnItsWire)
{
  SegmentStore store(1 << 20, 10s);
  const std::vector<std::string> names = {"/w/1/0", "/w/%00%FF%2F/1234567890", "/" + std::string(300, 'n') + "/7"};
  for (const std::string& n : names) {
    auto d = segment(n, 100);
    put(store, d);
  }
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    for (bool fresh : {false, true}) {
      ndn::Interest sent{ndn::Name(n), 1234ms};
      sent.setMustBeFresh(fresh);
      ndn::Interest fetch;
      ASSERT_TRUE(ndn::Interest::decode(sent.wireEncode(), fetch).ok());   // as the face hands it over
      SegmentStore::Segment byWire, byName;
      std::string wireKey, nameKey;
      ASSERT_EQ(store.lookup(fetch, 0, byWire, wireKey), SegmentStore::Lookup::Held);
      ASSERT_EQ(store.lookup(ndn::Name(n), 0, byName, nameKey), SegmentStore::Lookup::Held);
      EXPECT_EQ(wireKey, nameKey);
      EXPECT_TRUE(*byWire == *byName);
      ndn::Data held;
      ASSERT_TRUE(ndn::Data::decode(*byWire, held).ok());
      EXPECT_EQ(held.getName(), ndn::Name(n));
    }
  }
  ndn::Interest other;
  ASSERT_TRUE(ndn::Interest::decode(ndn::Interest(ndn::Name("/w/1/00"), 1000ms).wireEncode(), other).ok());
  SegmentStore::Segment none;
  std::string key;
  EXPECT_EQ(store.lookup(other, 0, none, key), SegmentStore::Lookup::Missing);
}
