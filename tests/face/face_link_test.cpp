// The Face's link to its forwarder under pressure, with a raw Unix-socket peer in the place of
// the forwarder: one that stops reading (as the forwarder does with a face over its budget),
// answers with whatever a test wants, or goes away. No forwarder daemon is involved, so the
// peer can hold the face's stream exactly where a case needs it.
#include "ndn/data-encoder.hpp"
#include "ndn/face.hpp"
#include "ndn/lp/packet.hpp"
#include "ndn/transport/stream-transport.hpp"
#include "face_helpers.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using namespace facetest;

namespace {

// A listening Unix socket in a fresh directory; accept() gives the face's stream.
class RawForwarder {
public:
  RawForwarder()
  {
    char tmpl[] = "/tmp/facelink-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/fwd.sock";
    ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ok = ls >= 0 && ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(ls, 8) == 0;
  }
  ~RawForwarder()
  {
    if (peer >= 0)
      ::close(peer);
    if (ls >= 0)
      ::close(ls);
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
  std::string uri() const { return "unix://" + path; }
  bool accept()
  {
    peer = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    return peer >= 0;
  }
  // Reads whole elements until n have come or nothing came for the time given.
  std::vector<Block> read(size_t n, std::chrono::milliseconds quiet = 3000ms)
  {
    std::vector<Block> out;
    while (out.size() < n) {
      pollfd p{peer, POLLIN, 0};
      if (::poll(&p, 1, int(quiet.count())) <= 0)
        break;
      Status st = reader.readAvailable(peer, [&](const uint8_t* b, size_t len) {
        Block blk;
        if (Block::fromBuffer(b, len, blk).ok())
          out.push_back(blk);
        return true;
      });
      if (!st.ok())
        break;
    }
    return out;
  }
  void write(const Block& b) { ASSERT_EQ(::write(peer, b.wire(), b.size()), ssize_t(b.size())); }

  bool ok = false;
  int ls = -1, peer = -1;
  std::string dir, path;
  transport::FrameReader reader;
};

Data bigData(int i)
{
  return makeData(Name("/d/" + std::to_string(i)), std::string(8000, char('a' + i % 26)));
}

// Data names seen before the first Interest, and whether every Data came in put order.
struct Order {
  size_t dataBeforeInterest = 0;
  size_t data = 0;
  size_t interests = 0;
  bool inOrder = true;
};
Order orderOf(const std::vector<Block>& elems)
{
  Order o;
  for (const Block& b : elems) {
    if (b.type() == tlv::Interest) {
      ++o.interests;
    } else if (b.type() == tlv::Data) {
      Data d;
      if (!Data::decode(b, d).ok() || d.getName() != Name("/d/" + std::to_string(o.data)))
        o.inOrder = false;
      if (o.interests == 0)
        ++o.dataBeforeInterest;
      ++o.data;
    }
  }
  return o;
}

} // namespace

// Where each Interest is in the stream that the peer reads.
struct Placed {
  size_t dataBefore = 0;
  bool seen = false;
};
std::map<Name, Placed> placeInterests(const std::vector<Block>& elems)
{
  std::map<Name, Placed> out;
  size_t data = 0;
  for (const Block& b : elems) {
    if (b.type() == tlv::Data) {
      ++data;
    } else if (b.type() == tlv::Interest) {
      Interest i;
      if (Interest::decode(b, i).ok())
        out[i.getName()] = Placed{data, true};
    }
  }
  return out;
}

// The peer stops reading; an application thread puts far more Data than the socket holds and
// then expresses an Interest of its own (an announcement of those Data), while the face thread
// expresses another (a fetch). put returns (it queues); when the peer reads again the fetch
// comes before all but the few Data already in the kernel's buffer, and the announcement after
// every Data its thread put before it.
TEST(FaceLink, InterestsGoBeforeOtherThreadsDataButNeverBeforeTheirOwn)
{
  RawForwarder fwd;
  ASSERT_TRUE(fwd.ok);
  Face face(fwd.uri());
  ASSERT_TRUE(face.connect().ok());
  ASSERT_TRUE(fwd.accept());
  FaceThread loop(face);

  const int n = 300;   // 2.4 MB: under the queue's bound, so no put waits
  auto putter = std::async(std::launch::async, [&] {
    for (int i = 0; i < n; ++i)
      face.put(bigData(i));
    face.expressInterest(Interest(Name("/announce"), 4000ms), nullptr, nullptr, nullptr);
  });
  ASSERT_EQ(putter.wait_for(10s), std::future_status::ready) << "put waited for a peer that does not read";
  putter.get();
  std::atomic<bool> fetched{false};
  face.schedule(time::milliseconds(0), [&] {
    face.expressInterest(Interest(Name("/fetch"), 4000ms), nullptr, nullptr, nullptr);
    fetched = true;
  });
  ASSERT_TRUE(waitFor([&] { return fetched.load(); }));

  std::vector<Block> elems = fwd.read(n + 2);
  Order o = orderOf(elems);
  EXPECT_EQ(o.interests, 2u);
  EXPECT_EQ(o.data, size_t(n));
  EXPECT_TRUE(o.inOrder);
  auto placed = placeInterests(elems);
  ASSERT_TRUE(placed[Name("/fetch")].seen);
  ASSERT_TRUE(placed[Name("/announce")].seen);
  EXPECT_LT(placed[Name("/fetch")].dataBefore, 40u) << "the fetch waited behind another thread's Data";
  EXPECT_EQ(placed[Name("/announce")].dataBefore, size_t(n)) << "the announcement overtook its own Data";
}

// Callbacks on the face thread put megabytes toward a peer that does not read: the face
// thread never waits for the socket, keeps its event loop (a timer fires meanwhile), and
// everything arrives in order once the peer reads.
TEST(FaceLink, FaceThreadNeverWaitsToSend)
{
  RawForwarder fwd;
  ASSERT_TRUE(fwd.ok);
  Face face(fwd.uri());
  ASSERT_TRUE(face.connect().ok());
  ASSERT_TRUE(fwd.accept());
  FaceThread loop(face);

  const int n = 800;   // 6.4 MB: over the bound at which an application thread would wait
  std::atomic<bool> putDone{false}, laterTimer{false};
  face.schedule(time::milliseconds(0), [&] {
    for (int i = 0; i < n; ++i)
      face.put(bigData(i));
    putDone = true;
  });
  face.schedule(time::milliseconds(50), [&] { laterTimer = true; });
  ASSERT_TRUE(waitFor([&] { return putDone.load() && laterTimer.load(); }, 20000ms));

  Order o = orderOf(fwd.read(n));
  EXPECT_EQ(o.data, size_t(n));
  EXPECT_TRUE(o.inOrder);
}

// One thread's packets of every size, Data encoded both ways (one at a time and several in one
// put) and Interests among them, toward
// a peer that reads only after the socket filled (so writes end inside packets and batches):
// the peer gets exactly the bytes of each, whole, in the order they were handed over. The
// encoded Blocks are dropped right after put: the queue keeps what it shares alive.
TEST(FaceLink, BatchedWritesKeepEveryPacketWholeAndInOrder)
{
  RawForwarder fwd;
  ASSERT_TRUE(fwd.ok);
  Face face(fwd.uri());
  ASSERT_TRUE(face.connect().ok());
  ASSERT_TRUE(fwd.accept());
  FaceThread loop(face);

  security::DigestSha256Signer signer;
  DataEncoder enc(Name("/d"));
  const size_t sizes[] = {0, 1, 7, 100, 1000, 4095, 8000, 8700};
  std::vector<Buffer> sent;
  const int n = 600;   // about 2.5 MB: more than the kernel takes while the peer does not read
  for (int i = 0; i < n; ++i) {
    std::string body(sizes[i % 8], char('a' + i % 26));
    if (i % 5 == 4) {
      Interest in(Name("/i/" + std::to_string(i)), 4000ms);
      in.setNonce(uint32_t(i));
      sent.push_back(in.wireEncode().wireBuffer());
      face.expressInterest(in, nullptr, nullptr, nullptr);
    } else if (i % 2 == 0) {
      Data d = makeData(Name("/d/" + std::to_string(i)), body);
      sent.push_back(d.wireEncode().wireBuffer());
      face.put(d);
    } else if (i % 10 == 3) {
      std::vector<Block> three(3);   // several at once, in their order
      for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(enc.encode(std::to_string(i) + "-" + std::to_string(k),
                               {{reinterpret_cast<const uint8_t*>(body.data()), body.size()}}, signer, three[k])
                        .ok());
        sent.push_back(three[k].wireBuffer());
      }
      face.put(three);
    } else {
      Block wire;
      ASSERT_TRUE(enc.encode(std::to_string(i), {{reinterpret_cast<const uint8_t*>(body.data()), body.size()}},
                             signer, wire).ok());
      sent.push_back(wire.wireBuffer());
      face.put(wire);
    }
  }
  std::vector<Block> got = fwd.read(sent.size());
  ASSERT_EQ(got.size(), sent.size());
  for (size_t k = 0; k < sent.size(); ++k)
    ASSERT_EQ(got[k].wireBuffer(), sent[k]) << "packet " << k;
}

// Every kind of callback throws; each is reported on stderr, nothing it belonged to stays
// pending, and the face goes on answering.
TEST(FaceLink, ThrowingCallbacksLeaveTheBookkeepingRight)
{
  RawForwarder fwd;
  ASSERT_TRUE(fwd.ok);
  Face face(fwd.uri());
  ASSERT_TRUE(face.connect().ok());
  ASSERT_TRUE(fwd.accept());
  testing::internal::CaptureStderr();
  std::atomic<int> ran{0};
  face.setInterestFilter(InterestFilter("/t/in"), [&](const InterestFilter&, const Interest&) {
    ++ran;
    throw std::runtime_error("interest handler");
  });
  face.expressInterest(
    Interest(Name("/t/data"), 4000ms), [&](const Interest&, const Data&) { ++ran; throw std::runtime_error("data"); },
    nullptr, nullptr);
  face.expressInterest(
    Interest(Name("/t/nack"), 4000ms), nullptr,
    [&](const Interest&, const lp::Nack&) { ++ran; throw std::logic_error("nack"); }, nullptr);
  face.expressInterest(Interest(Name("/t/timeout"), 200ms), nullptr, nullptr, [&](const Interest&) {
    ++ran;
    throw 42;
  });
  face.schedule(time::milliseconds(50), [&] {
    ++ran;
    throw std::runtime_error("timer");
  });
  FaceThread loop(face);

  std::vector<Block> sent = fwd.read(3);
  ASSERT_EQ(sent.size(), 3u);
  for (const Block& b : sent) {
    Interest i;
    ASSERT_TRUE(Interest::decode(b, i).ok());
    if (i.getName() == Name("/t/data"))
      fwd.write(makeData(i.getName(), "x").wireEncode());
    else if (i.getName() == Name("/t/nack"))
      fwd.write(lp::encodeNack(lp::Nack(i, lp::NackReason::NO_ROUTE)));
  }
  fwd.write(Interest(Name("/t/in/x"), 1000ms).wireEncode());
  ASSERT_TRUE(waitFor([&] { return ran.load() == 5; }, 5000ms)) << ran.load();
  EXPECT_EQ(face.getNPendingInterests(), 0u);

  std::atomic<bool> answered{false};
  face.expressInterest(Interest(Name("/t/after"), 4000ms), [&](const Interest&, const Data&) { answered = true; },
                       nullptr, nullptr);
  std::vector<Block> more = fwd.read(1);
  ASSERT_EQ(more.size(), 1u);
  fwd.write(makeData(Name("/t/after"), "y").wireEncode());
  EXPECT_TRUE(waitFor([&] { return answered.load(); }));
  EXPECT_EQ(face.getNPendingInterests(), 0u);
  loop.stop();
  std::string err = testing::internal::GetCapturedStderr();
  size_t reports = 0;
  for (size_t p = err.find("callback failed"); p != std::string::npos; p = err.find("callback failed", p + 1))
    ++reports;
  EXPECT_EQ(reports, 5u) << err;
}

// shutdown() from another thread races the face thread's own close of the descriptor, while
// this thread keeps making descriptors that may get the face's number once it is closed. None
// of them is ever shut down by the face.
TEST(FaceLink, ShutdownNeverTouchesAReusedDescriptor)
{
  RawForwarder fwd;
  ASSERT_TRUE(fwd.ok);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    auto face = std::make_unique<Face>(fwd.uri());
    ASSERT_TRUE(face->connect().ok());
    ASSERT_TRUE(fwd.accept());
    std::thread loop([&] { face->processEvents(time::milliseconds::zero(), true); });
    std::thread stopper([&] { face->shutdown(); });
    std::vector<std::pair<int, int>> pairs;
    for (int k = 0; k < 20; ++k) {
      int sv[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      pairs.emplace_back(sv[0], sv[1]);
    }
    stopper.join();
    loop.join();
    face.reset();
    for (auto& p : pairs) {
      char c = 'x';
      EXPECT_EQ(::send(p.first, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT), 1) << "descriptor " << p.first << " was shut down";
      EXPECT_EQ(::recv(p.second, &c, 1, MSG_DONTWAIT), 1);
      ::close(p.first);
      ::close(p.second);
    }
    ::close(fwd.peer);
    fwd.peer = -1;
  }
}

// With no descriptor left for the face's own wake-up and timer descriptors, the face says so
// and its loop returns at once instead of running blind.
TEST(FaceLink, DescriptorsThatCannotBeMadeAreReported)
{
  RawForwarder fwd;
  ASSERT_TRUE(fwd.ok);
  // One Face made and dropped first: UBSan's check of a type's first use reads /proc, which
  // needs a descriptor of its own (in a process of its own, this test makes that first use).
  std::make_unique<Face>(fwd.uri()).reset();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d))
      highest = std::max(highest, std::atoi(e->d_name));
    ::closedir(d);
  }
  rlimit tight = old;
  tight.rlim_cur = rlim_t(highest) + 1;   // every number up to the highest open one is taken or skipped
  std::vector<int> fillers;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (int fd; (fd = ::dup(0)) >= 0;)
    fillers.push_back(fd);   // take the gaps below the limit too
  auto face = std::make_unique<Face>(fwd.uri());
  for (int fd : fillers)
    ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  Status st = face->connect();
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("descriptor"), std::string::npos) << st.message();
  auto loop = std::async(std::launch::async, [&] { face->processEvents(time::milliseconds::zero(), true); });
  EXPECT_EQ(loop.wait_for(5s), std::future_status::ready);
}
