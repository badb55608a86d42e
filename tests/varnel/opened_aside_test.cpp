// A keyed stream's segments are opened on the opener's thread once the stream shows itself a bulk
// one: between a Data's arrival and the taking of its opened result the fetch is answered, no
// longer pending at the face. Against a raw sealing writer on the real forwarder that answers a
// later fetch first and a burst of earlier ones right behind it (the order of arrivals then
// takes those for lost while their Data waits to be opened), the reader's count of fetches in
// flight must stay true: a timed-out fetch is still retried afterwards, and the stream reads on.
#include "fixed_keys.hpp"
#include "sealing_peer.hpp"
#include "socket_helpers.hpp"

#include <map>
#include <set>

using namespace socktest;
using testseg::pattern;

namespace {

// A message of the segments first..first+n-1 under base, sealed; its bytes go to msg.
std::vector<ndn::Data> sealedMessage(SealingPeer& w, const std::string& base, uint32_t first, const std::string& msg)
{
  std::vector<ndn::Data> out;
  uint32_t seq = first;
  for (auto& c : testseg::cut(first, msg))
    out.push_back(w.seal(base + std::to_string(seq++), c));
  return out;
}

} // namespace

TEST(OpenedAside, AnswersBeingOpenedAreNotWithdrawnAndRetriesStillGoOut)
{
  const std::string rPrefix = "/t/aside/r", wPrefix = "/t/aside/w";
  const std::string base = wPrefix + "/1/";
  auto ch = channel(13, true);
  auto r = listening(rPrefix);
  r->set_receive_channel(ch);
  SealingPeer w(ch);

  // What the writer answers at once (by name), and the burst it holds until `trigger` is asked.
  std::mutex m;
  std::map<std::string, ndn::Data> ready;
  std::vector<ndn::Data> held;
  std::string trigger;
  ASSERT_TRUE(w.peer.listen(wPrefix, [&](const ndn::Interest& i) {
    std::vector<ndn::Data> out;
    {
      std::lock_guard<std::mutex> lk(m);
      std::string name = i.getName().toUri();
      auto it = ready.find(name);
      if (it != ready.end())
        out.push_back(it->second);
      if (name == trigger) {
        // the later fetch's answer first, then every held earlier one, back to back
        for (auto& d : held) {
          ready[d.getName().toUri()] = d;
          out.push_back(d);
        }
        held.clear();
        trigger.clear();
      }
    }
    for (auto& d : out)
      w.peer.face.put(d);
  }));
  int announcements = 0;
  auto announce = [&](uint32_t first, uint32_t last) {
    w.announce(rPrefix + "/1/" + std::to_string(++announcements), base + std::to_string(first) + "-" + std::to_string(last));
  };
  auto expectRead = [&](const std::string& msg) {
    std::string got;
    ASSERT_EQ(readWithin(*r, got), int(msg.size()));
    EXPECT_TRUE(got == msg);
  };

  // 1. A bulk message, answered at once: from here on the reader opens segments aside.
  const std::string bulk = pattern(70 * 8000, 1);
  {
    std::lock_guard<std::mutex> lk(m);
    for (auto& d : sealedMessage(w, base, 0, bulk))
      ready[d.getName().toUri()] = d;
  }
  announce(0, 70);
  ASSERT_NO_FATAL_FAILURE(expectRead(bulk));

  // 2. Fifty segments whose fetches the writer holds, then one more, asked for well after them.
  const std::string held50 = pattern(50 * 8000, 2), one = pattern(100, 3);
  {
    std::lock_guard<std::mutex> lk(m);
    held = sealedMessage(w, base, 70, held50);
  }
  size_t before = w.peer.interests().size();
  announce(70, 120);
  ASSERT_TRUE(w.peer.waitFor(before + 1 + 50, 10s)) << "the held segments were not all fetched";
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard<std::mutex> lk(m);
    ndn::Data d = sealedMessage(w, base, 120, one).front();
    trigger = d.getName().toUri();
    ready[trigger] = d;
  }
  announce(120, 121);
  ASSERT_NO_FATAL_FAILURE(expectRead(held50));
  ASSERT_NO_FATAL_FAILURE(expectRead(one));

  // 3. A segment whose first fetch goes unanswered: it times out, and its retry (a longer
  // lifetime) must go out, which it does only while the count of fetches in flight is true.
  const std::string last = pattern(200, 4);
  ndn::Data lastSeg = sealedMessage(w, base, 121, last).front();
  announce(121, 122);
  auto retried = [&] {
    for (auto& s : w.peer.interestsNamed(lastSeg.getName()))
      if (s.interest.getInterestLifetime() > 1000ms)
        return true;
    return false;
  };
  for (int i = 0; i < 100 && !retried(); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(retried()) << "the timed-out fetch of " << lastSeg.getName() << " was never retried";
  {
    std::lock_guard<std::mutex> lk(m);
    ready[lastSeg.getName().toUri()] = lastSeg;
  }
  ASSERT_NO_FATAL_FAILURE(expectRead(last));
  r->close();
}
