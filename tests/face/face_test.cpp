// The Face against the real forwarder daemon.
#include "tests/face/face_helpers.hpp"


#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <set>

using namespace facetest;

namespace {

// The counters are atomic because callbacks raise them on a face thread while the test thread
// reads them in its checks.
struct Counts {
  std::atomic<int> data{0}, nack{0}, timeout{0};
};

// Callbacks that only count.
struct Counting {
  // The counts are shared with the callbacks, which hold their own reference, so one that a Face
  // still keeps stays valid after the Counting is gone. Copies of a Counting share one set of
  // counts.
  std::shared_ptr<Counts> c = std::make_shared<Counts>();
  DataCallback onData() {
    // The pointer is copied first so that the lambda captures it by value and not this.
    auto k = c;
    return [k](const Interest&, const Data&) { ++k->data; };
  }
  NackCallback onNack() {
    auto k = c;
    return [k](const Interest&, const lp::Nack&) { ++k->nack; };
  }
  TimeoutCallback onTimeout() {
    auto k = c;
    return [k](const Interest&) { ++k->timeout; };
  }
};

// A raw application connection to the forwarder, for packets the library refuses to build.
struct RawApp {
  // -1 stands for no connection; send() then returns false and the destructor closes nothing.
  int fd = -1;
  explicit RawApp(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The struct starts zeroed and the last byte is left alone, so the path stays terminated even
    // if it fills the field.
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawApp() {
    if (fd >= 0)
      ::close(fd);
  }
  // A short write counts as failure, since there is no loop to send the rest. Packets sent one
  // after another keep their order, because they share one stream.
  bool send(const Buffer& b) { return fd >= 0 && ::write(fd, b.data(), b.size()) == ssize_t(b.size()); }
};

// Lets a held face thread go when the test ends early, before the face thread is joined.
struct ReleaseOnExit {
  // Only a reference is held, so the promise must be declared before the guard. The guard itself
  // belongs after the FaceThread objects: locals are destroyed in reverse order, so it releases
  // the callback before their destructors run.
  std::promise<void>& p;
  bool done = false;
  // A second set_value on a promise throws, so done lets an explicit release and the destructor's
  // release both happen.
  void release() {
    if (!done)
      p.set_value();
    done = true;
  }
  ~ReleaseOnExit() { release(); }
};

// Writes type, length and value without checking any of them, which is what allows a malformed
// packet. Nesting works from the inside out: fill a buffer with the children, then pass it as the
// value of the parent. A GenericNameComponent holding 'x' becomes the bytes 08 01 78.
void appendTlv(Buffer& out, uint32_t type, const Buffer& value) {
  tlv::writeVarNumber(out, type);
  tlv::writeVarNumber(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

} // namespace

// Objects the callbacks capture are declared before the faces, so the face threads stop first.
using FaceTest = ForwarderTest;

TEST_F(FaceTest, RegisteredProducerAnswersAndConsumerGetsTheData) {
  std::atomic<int> interests{0}, other{0};
  std::promise<std::string> got;
  Face producer(uri), consumer(uri);
  FaceThread pt(producer), ct(consumer);
  // registerAndWait gives an empty string once the prefix is registered and the failure reason
  // otherwise, so comparing with "" prints the reason when it fails.
  ASSERT_EQ(registerAndWait(producer, "/facetest/p",
                            [&](const InterestFilter& f, const Interest& i) {
                              ++interests;
                              // The filter handed to the callback carries the registered prefix,
                              // while the Interest has the longer name /facetest/p/x.
                              EXPECT_EQ(f.getPrefix(), Name("/facetest/p"));
                              producer.put(makeData(i.getName(), "reply to " + i.getName().toUri()));
                            }),
            "");
  // A filter without registration that nothing matches stays silent.
  producer.setInterestFilter(InterestFilter("/facetest/elsewhere"), [&](const InterestFilter&, const Interest&) { ++other; });

  // Data, Nack and timeout all fulfil the same promise, so a wrong outcome shows up as a readable
  // string instead of a five-second wait.
  consumer.expressInterest(
      Interest(Name("/facetest/p/x"), time::milliseconds(2000)),
      [&](const Interest& i, const Data& d) {
        EXPECT_EQ(i.getName(), Name("/facetest/p/x"));
        EXPECT_EQ(d.getName(), Name("/facetest/p/x"));
        got.set_value(contentOf(d));
      },
      [&](const Interest&, const lp::Nack& n) { got.set_value("nack " + std::to_string(int(n.getReason()))); },
      [&](const Interest&) { got.set_value("timeout"); });
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "reply to /facetest/p/x");
  EXPECT_EQ(interests.load(), 1);
  EXPECT_EQ(other.load(), 0);
  // This runs as soon as the callback has set the value, so it relies on the entry being removed
  // before the Data callback is called.
  EXPECT_EQ(consumer.getNPendingInterests(), 0u);
}

// Six Interests are pending when a single Data goes out. Three of them match it and must each get
// it once; the other three must run into their timeouts.
TEST_F(FaceTest, OneDataSatisfiesEveryMatchingPendingInterest) {
  Data answer = makeData("/facetest/m/a", "A");
  // The full name ends in the digest of this very packet, so the same Data object has to be put
  // later; a Data with other bytes would have another digest.
  Name full = answer.getFullName();
  std::atomic<int> seen{0};
  Face producer(uri), consumer(uri);
  FaceThread pt(producer), ct(consumer);
  ASSERT_EQ(registerAndWait(producer, "/facetest/m", [&](const InterestFilter&, const Interest&) { ++seen; }), "");

  struct Case {
    const char* what;
    Interest interest;
    bool satisfied;
  };
  // Interests that should be satisfied live 1500 ms to leave time for all six to reach the
  // producer. The others live 600 ms, because the test has to sit through their timeouts.
  Interest exact(Name("/facetest/m/a"), time::milliseconds(1500));
  Interest prefix(Name("/facetest/m"), time::milliseconds(1500));
  prefix.setCanBePrefix(true);
  Interest digest(full, time::milliseconds(1500));
  Interest prefixNoCbp(Name("/facetest/m"), time::milliseconds(600));     // needs exact name
  Interest other(Name("/facetest/m/b"), time::milliseconds(600));
  // The component has the 32 bytes of a SHA-256 digest, so it is well formed and only its value
  // fails to match.
  Name wrongDigestName = Name("/facetest/m/a").append(name::Component(tlv::ImplicitSha256DigestComponent, Buffer(32, 0x11)));
  Interest wrongDigest(wrongDigestName, time::milliseconds(600));
  std::vector<Case> cases = {{"exact name", exact, true},           {"CanBePrefix", prefix, true},
                             {"implicit digest", digest, true},     {"prefix without CanBePrefix", prefixNoCbp, false},
                             {"other name", other, false},          {"wrong implicit digest", wrongDigest, false}};
  // Each element is constructed on its own and so has its own Counts. Filling the vector with
  // copies of one Counting would add all cases together.
  std::vector<Counting> counters(cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    consumer.expressInterest(cases[i].interest, counters[i].onData(), counters[i].onNack(), counters[i].onTimeout());
  // Answer once, after every Interest has reached the producer.
  ASSERT_TRUE(waitFor([&] { return seen.load() == int(cases.size()); })) << seen.load();
  // The filter callback only counts and does not reply; otherwise the first reply could go out
  // before the later Interests were pending. The six differ in name or CanBePrefix, so the
  // producer sees each one separately.
  producer.put(answer);
  // The count reaches zero only after the matching entries were satisfied and the 600 ms ones ran
  // out.
  ASSERT_TRUE(waitFor([&] { return consumer.getNPendingInterests() == 0; }));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(counters[i].c->data.load(), cases[i].satisfied ? 1 : 0);
    EXPECT_EQ(counters[i].c->timeout.load(), cases[i].satisfied ? 0 : 1);
    EXPECT_EQ(counters[i].c->nack.load(), 0);
  }
}

TEST_F(FaceTest, UnansweredInterestTimesOutAtItsLifetime) {
  std::promise<std::chrono::steady_clock::duration> fired;
  Counting other;
  Face producer(uri), consumer(uri);
  FaceThread pt(producer), ct(consumer);
  ASSERT_EQ(registerAndWait(producer, "/facetest/silent", [](const InterestFilter&, const Interest&) {}), "");
  // The clock starts before the Interest is expressed, so delays can only lengthen the measured
  // time and the 300 ms lower bound cannot fail because of a slow machine.
  auto start = std::chrono::steady_clock::now();
  consumer.expressInterest(
      Interest(Name("/facetest/silent/x"), time::milliseconds(300)), other.onData(), other.onNack(),
      [&](const Interest& i) {
        EXPECT_EQ(i.getName(), Name("/facetest/silent/x"));
        EXPECT_EQ(consumer.getNPendingInterests(), 0u);   // the entry left before the callback
        fired.set_value(std::chrono::steady_clock::now() - start);
      });
  // Read on the test thread right after the call, so the entry must exist by the time
  // expressInterest returns, not when the face thread gets round to it.
  EXPECT_EQ(consumer.getNPendingInterests(), 1u);
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_GE(f.get(), 300ms);
  EXPECT_EQ(other.c->data.load() + other.c->nack.load(), 0);
}

TEST_F(FaceTest, InterestWithoutRouteGetsNackNoRoute) {
  std::promise<lp::NackReason> reason;
  Face consumer(uri);
  FaceThread ct(consumer);
  Interest sent(Name("/facetest/no/route/here"), time::milliseconds(3000));
  // A flag that is off by default is set here so that the Nack callback can tell whether the
  // Interest inside the Nack kept its selectors and not just its name.
  sent.setMustBeFresh(true);
  // Data and timeout both report NONE, which fails the comparison with NO_ROUTE at once instead of
  // leaving the future unset.
  consumer.expressInterest(
      sent, [&](const Interest&, const Data&) { reason.set_value(lp::NackReason::NONE); },
      [&](const Interest& i, const lp::Nack& n) {
        EXPECT_EQ(i.getName(), sent.getName());
        EXPECT_TRUE(n.getInterest().getMustBeFresh());
        EXPECT_EQ(consumer.getNPendingInterests(), 0u);
        reason.set_value(n.getReason());
      },
      [&](const Interest&) { reason.set_value(lp::NackReason::NONE); });
  auto f = reason.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), lp::NackReason::NO_ROUTE);
}

TEST_F(FaceTest, RetransmittedNoncelessInterestNeverRepeatsItsNonce) {
  // Guards nonces, which the producer's face thread fills and the test thread reads at the end.
  std::mutex m;
  std::vector<uint32_t> nonces;
  std::atomic<int> timeouts{0}, nacks{0};
  // Declared as a std::function before it is assigned, because the callback has to pass itself on
  // again. It is captured by reference and so must outlive both faces.
  std::function<void(const Interest&)> onTimeout;
  Face producer(uri), consumer(uri);
  FaceThread pt(producer), ct(consumer);
  ASSERT_EQ(registerAndWait(producer, "/facetest/retx",
                            [&](const InterestFilter&, const Interest& i) {
                              std::lock_guard<std::mutex> g(m);
                              nonces.push_back(i.getNonce());
                            }),
            "");
  // The same Interest object, expressed again after each timeout, as the stream socket does.
  const Interest interest(Name("/facetest/retx/x"), time::milliseconds(150));
  ASSERT_FALSE(interest.hasNonce());
  onTimeout = [&](const Interest&) {
    // The first expression is made below and the timeouts numbered 1, 2 and 3 each make another,
    // so four are sent. The fourth timeout raises the count to 4 and ends the chain.
    if (++timeouts < 4)
      consumer.expressInterest(interest, nullptr, [&](const Interest&, const lp::Nack&) { ++nacks; }, onTimeout);
  };
  consumer.expressInterest(interest, nullptr, [&](const Interest&, const lp::Nack&) { ++nacks; }, onTimeout);
  ASSERT_TRUE(waitFor([&] { return timeouts.load() == 4; }));
  EXPECT_EQ(nacks.load(), 0);   // a repeated nonce would come back as Nack Duplicate
  std::lock_guard<std::mutex> g(m);
  // One nonce for each of the four expressions: each one travelled as far as the producer, none
  // was absorbed on the way.
  ASSERT_EQ(nonces.size(), 4u);
  // A set drops duplicates, so a size of 4 means that all four nonces differ.
  EXPECT_EQ(std::set<uint32_t>(nonces.begin(), nonces.end()).size(), 4u);
  // The nonce must not be stored in the caller's Interest, or the next expression of the same
  // object would send it again.
  EXPECT_FALSE(interest.hasNonce());
}

TEST_F(FaceTest, RefusedRegistrationReachesOnFailureWithTheReason) {
  // The loop appends /c0 to /c32, which is 33 components, one more than the 32 that the second
  // half of the test shows to be accepted.
  std::string tooLong;
  for (int i = 0; i < 33; ++i)
    tooLong += "/c" + std::to_string(i);
  std::atomic<int> interests{0};
  Face face(uri);
  FaceThread t(face);
  std::string reason = registerAndWait(face, Name(tooLong), [&](const InterestFilter&, const Interest&) { ++interests; });
  // The forwarder's status code has to survive into the text given to onFailure, so that a caller
  // can see why the prefix was refused.
  EXPECT_NE(reason.find("414"), std::string::npos) << reason;
  // A prefix of exactly 32 components is accepted.
  std::string longest;
  for (int i = 0; i < 32; ++i)
    longest += "/c" + std::to_string(i);
  EXPECT_EQ(registerAndWait(face, Name(longest), [](const InterestFilter&, const Interest&) {}), "");
}

TEST_F(FaceTest, StaleTimestampRetriesAreBoundedAndReported) {
  // Another process signs with a timestamp a minute ahead: every DigestSha256 command from
  // this process now looks stale to the forwarder.
  std::string cmd = std::string(REGISTER_PEER_PATH) + " '" + uri + "' stamp-ahead /facetest/ahead 60000";
  // popen goes through the shell, hence the quotes around the URI in the command. The helper's
  // standard output is read back through p.
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {0};
  ASSERT_NE(std::fgets(line, sizeof(line), p), nullptr);
  // pclose waits for the helper and returns its exit status, so its command has been answered
  // before this process tries to register.
  ASSERT_EQ(::pclose(p), 0) << line;
  ASSERT_STREQ(line, "200\n");

  Face face(uri);
  FaceThread t(face);
  // The signing is named explicitly because the stale timestamp concerns commands signed with
  // DigestSha256. The other process is 60000 ms ahead, so the retries give up long before the
  // clock catches up.
  std::string reason = registerAndWait(face, "/facetest/late", [](const InterestFilter&, const Interest&) {}, SigningInfo::sha256());
  EXPECT_NE(reason.find("403"), std::string::npos) << reason;
  // The reason must give the number of attempts as well as the last status, which proves that the
  // face retried and then stopped.
  EXPECT_NE(reason.find("after 10 attempts"), std::string::npos) << reason;
}

TEST_F(FaceTest, ManyProcessesRegisteringAtOnceAllSucceed) {
  constexpr int N = 64;
  int barrier[2];
  // The peers inherit the read end and get its number on their command line. Reading ends for them
  // only when no process holds the write end any more, so a peer that kept a copy of it would
  // leave them all blocked.
  ASSERT_EQ(::pipe(barrier), 0);
  ::fcntl(barrier[1], F_SETFD, FD_CLOEXEC);   // only the read end goes to the peers
  std::vector<FILE*> peers;
  for (int i = 0; i < N; ++i) {
    std::string cmd = std::string(REGISTER_PEER_PATH) + " '" + uri + "' register /facetest/many/" + std::to_string(i) + " " +
                      std::to_string(barrier[0]);
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    peers.push_back(p);
  }
  // Every peer connects and then blocks on the barrier; closing it releases all at once.
  for (FILE* p : peers) {
    char line[512] = {0};
    // Reading one line from each peer in turn means that the release below waits for the slowest
    // of the 64.
    ASSERT_NE(std::fgets(line, sizeof(line), p), nullptr);
    ASSERT_STREQ(line, "ready\n");
  }
  ::close(barrier[1]);
  ::close(barrier[0]);
  int ok = 0;
  for (FILE* p : peers) {
    char line[512] = {0};
    bool read = std::fgets(line, sizeof(line), p) != nullptr;
    // Called whether or not a line came, so that every child is waited for. A peer counts as
    // successful only if it printed ok and also exited with 0.
    int rc = ::pclose(p);
    if (read && std::string(line) == "ok\n" && rc == 0)
      ++ok;
    else
      ADD_FAILURE() << "peer: " << line;
  }
  EXPECT_EQ(ok, N);
}

TEST_F(FaceTest, PutAndExpressFromOtherThreadsWhileTheFaceThreadIsHeld) {
  std::promise<void> release;
  // The callback waits on this future. One set_value on the promise wakes it, and a later wait
  // returns at once.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  std::promise<Name> pinged;
  std::promise<std::string> data;
  Face producer(uri), consumer(uri);
  FaceThread pt(producer), ct(consumer);
  // Declared after the two FaceThreads and so destroyed before them. If an assertion returns
  // early, the blocked callback is let go before the producer's thread is joined.
  ReleaseOnExit guard{release};
  ASSERT_EQ(registerAndWait(producer, "/facetest/held",
                            [&](const InterestFilter&, const Interest& i) {
                              // Only this name blocks. The Interest for /facetest/held/data cannot
                              // be handled by the callback meanwhile, so its Data has to come from
                              // the other thread.
                              if (i.getName() == Name("/facetest/held/block")) {
                                // Set before the wait, so the test thread knows that the face
                                // thread is inside the callback.
                                held = true;
                                released.wait();   // as a full reassembly ring holds it
                              }
                            }),
            "");
  ASSERT_EQ(registerAndWait(consumer, "/facetest/consumer",
                            [&](const InterestFilter&, const Interest& i) { pinged.set_value(i.getName()); }),
            "");

  consumer.expressInterest(Interest(Name("/facetest/held/block"), time::milliseconds(4000)), nullptr, nullptr, nullptr);
  ASSERT_TRUE(waitFor([&] { return held.load(); }));

  // The pending entry in the forwarder is what brings the Data back to the consumer. Data arriving
  // ahead of this Interest would be unsolicited, hence the pause below.
  consumer.expressInterest(
      Interest(Name("/facetest/held/data"), time::milliseconds(4000)),
      [&](const Interest&, const Data& d) { data.set_value(contentOf(d)); }, nullptr, nullptr);
  std::this_thread::sleep_for(50ms);   // let the Interest reach the forwarder's PIT

  std::thread other([&] {
    producer.put(makeData("/facetest/held/data", "while held"));
    // Checks the sending of Interests as well as Data: the ping must leave through the held
    // producer and arrive at the consumer's own filter.
    producer.expressInterest(Interest(Name("/facetest/consumer/ping"), time::milliseconds(4000)), nullptr, nullptr, nullptr);
  });
  auto fd = data.get_future();
  auto fp = pinged.get_future();
  // Both results are stored and asserted only after the release and the join. An early return with
  // other still joinable would end the process through std::terminate.
  bool gotData = fd.wait_for(5s) == std::future_status::ready;
  bool gotPing = fp.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(held.load());   // still inside the callback
  guard.release();
  other.join();
  ASSERT_TRUE(gotData);
  EXPECT_EQ(fd.get(), "while held");
  ASSERT_TRUE(gotPing);
  EXPECT_EQ(fp.get(), Name("/facetest/consumer/ping"));
}

TEST_F(FaceTest, ShutdownDropsPendingInterestsWithoutCallbacks) {
  enum class From { OtherThread, Callback, BeforeLoop };
  for (From from : {From::OtherThread, From::Callback, From::BeforeLoop}) {
    SCOPED_TRACE(int(from));
    Face producer(uri), consumer(uri);
    FaceThread pt(producer);
    // The producer takes the Interests and never answers. Without this route the forwarder would
    // send Nacks and the Interests would not stay pending.
    ASSERT_EQ(registerAndWait(producer, "/facetest/sd", [](const InterestFilter&, const Interest&) {}), "");
    Counting c;
    for (int i = 0; i < 5; ++i)
      consumer.expressInterest(Interest(Name("/facetest/sd/" + std::to_string(i)), time::milliseconds(200)), c.onData(),
                               c.onNack(), c.onTimeout());
    if (from == From::Callback) {
      // A scheduled event on the face thread shuts the face down; the Interests are still pending.
      consumer.schedule(time::milliseconds(20), [&] { consumer.shutdown(); });
    } else if (from == From::BeforeLoop) {
      consumer.shutdown();
    }
    // Only the BeforeLoop case has been shut down by now. The Callback case has merely scheduled
    // its shutdown, which cannot run until the loop starts on the next line.
    ASSERT_EQ(consumer.getNPendingInterests(), from == From::BeforeLoop ? 0u : 5u);
    // With true as the second argument the loop keeps running without work, so in this test it is
    // the shutdown that makes it return and lets the join succeed.
    std::thread loop([&] { consumer.processEvents(time::milliseconds::zero(), true); });
    if (from == From::OtherThread) {
      std::this_thread::sleep_for(20ms);
      consumer.shutdown();
      consumer.shutdown();   // again: no effect
    }
    loop.join();
    EXPECT_EQ(consumer.getNPendingInterests(), 0u);
    // The Interests live 200 ms, so 400 ms would be enough for a forgotten timeout to fire and be
    // counted.
    std::this_thread::sleep_for(400ms);   // past every lifetime
    EXPECT_EQ(c.c->data.load() + c.c->nack.load() + c.c->timeout.load(), 0);
    // Later calls do nothing and do not hang.
    consumer.expressInterest(Interest(Name("/facetest/sd/late")), c.onData(), c.onNack(), c.onTimeout());
    EXPECT_EQ(consumer.getNPendingInterests(), 0u);
    // Runs on the test thread, so if a face that was shut down entered its loop again, the test
    // would hang here.
    consumer.processEvents(time::milliseconds::zero(), true);
  }
}

TEST_F(FaceTest, UndecodableInterestIsDroppedWithATraceAndTheFaceGoesOn) {
  std::mutex m;
  std::vector<Name> got;
  Face producer(uri);
  FaceThread pt(producer);
  ASSERT_EQ(registerAndWait(producer, "/facetest/bad",
                            [&](const InterestFilter&, const Interest& i) {
                              std::lock_guard<std::mutex> g(m);
                              got.push_back(i.getName());
                            }),
            "");
  RawApp raw(fwd.socketPath());
  ASSERT_GE(raw.fd, 0);
  // /facetest/bad/x with ApplicationParameters whose digest component is wrong.
  Buffer name, body, interest;
  appendTlv(name, tlv::GenericNameComponent, Buffer{'f', 'a', 'c', 'e', 't', 'e', 's', 't'});
  appendTlv(name, tlv::GenericNameComponent, Buffer{'b', 'a', 'd'});
  appendTlv(name, tlv::GenericNameComponent, Buffer{'x'});
  // The component has the right length of 32 bytes, but its value is not the SHA-256 of the
  // parameters, so the packet is well formed TLV that fails only on the digest.
  appendTlv(name, tlv::ParametersSha256DigestComponent, Buffer(32, 0xAB));
  // The components were collected first because the length of the name must be known before its
  // header is written. The body and the Interest around it are built the same way.
  appendTlv(body, tlv::Name, name);
  appendTlv(body, tlv::Nonce, Buffer{1, 2, 3, 4});
  appendTlv(body, tlv::ApplicationParameters, Buffer{0xCA, 0xFE});
  appendTlv(interest, tlv::Interest, body);

  testing::internal::CaptureStderr();
  ASSERT_TRUE(raw.send(interest));
  Interest good(Name("/facetest/bad/y"));
  const Block& w = good.wireEncode();
  // Sent on the same stream after the bad packet, so when this one is delivered the producer has
  // already been past the bad one.
  ASSERT_TRUE(raw.send(Buffer(w.wire(), w.wire() + w.size())));
  // The outcome is kept in a variable and asserted later, so that a timeout here still ends the
  // stderr capture.
  bool delivered = waitFor([&] {
    std::lock_guard<std::mutex> g(m);
    return !got.empty();
  });
  std::this_thread::sleep_for(50ms);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(delivered);
  std::lock_guard<std::mutex> g(m);
  // Exactly one name may be present: a second would mean that the Interest with the wrong digest
  // had reached the filter callback.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Name("/facetest/bad/y"));
  EXPECT_NE(err.find("dropped"), std::string::npos) << err;
  EXPECT_TRUE(producer.getStatus().ok());
}

TEST_F(FaceTest, ThrowingCallbackIsReportedAndTheLoopGoesOn) {
  std::atomic<int> calls{0};
  std::promise<std::string> second;
  Face producer(uri), consumer(uri);
  FaceThread pt(producer), ct(consumer);
  ASSERT_EQ(registerAndWait(producer, "/facetest/throw",
                            [&](const InterestFilter&, const Interest& i) {
                              // The first Interest gets an exception instead of a reply; the
                              // second is answered by the same callback, which shows that the
                              // filter stayed in place.
                              if (++calls == 1)
                                throw std::runtime_error("producer exploded");
                              producer.put(makeData(i.getName(), "second"));
                            }),
            "");
  testing::internal::CaptureStderr();
  Counting first;
  consumer.expressInterest(Interest(Name("/facetest/throw/1"), time::milliseconds(300)), first.onData(), first.onNack(),
                           first.onTimeout());
  // Waiting for the first call makes sure that /facetest/throw/1 is the Interest that throws and
  // /facetest/throw/2 the one that is answered.
  ASSERT_TRUE(waitFor([&] { return calls.load() == 1; }));
  consumer.expressInterest(
      Interest(Name("/facetest/throw/2"), time::milliseconds(2000)),
      [&](const Interest&, const Data& d) { second.set_value(contentOf(d)); }, nullptr, nullptr);
  auto f = second.get_future();
  bool answered = f.wait_for(5s) == std::future_status::ready;
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answered);
  EXPECT_EQ(f.get(), "second");
  EXPECT_NE(err.find("producer exploded"), std::string::npos) << err;
}

TEST_F(FaceTest, ScheduledEventsRunInOrderOnTheFaceThreadAndCancelWorks) {
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> wrongThread{0};
  Face face(uri);
  FaceThread t(face);
  auto add = [&](int v) {
    // v is captured by value because it is a parameter of add and is gone when the event runs. The
    // other captures are locals of the test.
    return [&, v] {
      if (std::this_thread::get_id() != t.id())
        ++wrongThread;
      std::lock_guard<std::mutex> g(m);
      order.push_back(v);
    };
  };
  // The events are scheduled in the order 60, 40, 20, 0, so a scheduler that ran them in order of
  // insertion would fail the check on order.
  face.schedule(time::milliseconds(60), add(60));
  scheduler::EventId cancelled = face.schedule(time::milliseconds(40), add(40));
  scheduler::EventId first = face.schedule(time::milliseconds(20), add(20));
  face.schedule(time::milliseconds(0), add(0));
  EXPECT_TRUE(bool(cancelled));
  cancelled.cancel();
  // An EventId converts to false once its event can no longer run, here after a cancel and further
  // down after the event has run.
  EXPECT_FALSE(bool(cancelled));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> g(m);
    return order.size() == 3;
  }));
  EXPECT_FALSE(bool(first));   // ran
  // Gives the cancelled 40 ms event more time to show up wrongly before the order is compared.
  std::this_thread::sleep_for(60ms);
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(order, (std::vector<int>{0, 20, 60}));
  EXPECT_EQ(wrongThread.load(), 0);
}

// In the child only the forking thread exists and the face's locks may be held by threads that
// do not: the child either says so (closeInheritedAfterFork) or the face finds out by itself.
// Either way nothing the child does reaches the parent's link.
TEST_F(FaceTest, ForkedChildNeverTouchesTheParentsLink) {
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "closeInheritedAfterFork" : "child just uses the face");
    std::promise<std::string> got;
    // Each round has its own prefix, /facetest/fork1 or /facetest/fork2, so Data cached in the
    // first round cannot answer the second.
    std::string prefix = std::string("/facetest/fork") + (announced ? "1" : "2");
    Face producer(uri), consumer(uri);
    FaceThread pt(producer), ct(consumer);
    ASSERT_EQ(registerAndWait(producer, prefix,
                              [&](const InterestFilter&, const Interest& i) { producer.put(makeData(i.getName(), "parent")); }),
              "");
    // If this reached the forwarder, its content store would answer the parent's Interest below.
    Data fromChild = makeData(prefix + "/after", "child");
    pid_t child = ::fork();
    // The child leaves through _exit, which runs no destructors. Those of the FaceThreads would
    // otherwise try to join threads that do not exist in the child.
    if (child == 0) {
      if (announced)
        producer.closeInheritedAfterFork();
      producer.put(fromChild);
      producer.expressInterest(Interest(Name(prefix + "/x")), nullptr, nullptr, nullptr);
      // In the child, the Interest must not have been recorded and the status must be an error.
      // The result travels to the parent as the exit code.
      bool ok = producer.getNPendingInterests() == 0 && !producer.getStatus().ok();
      producer.shutdown();   // must not shut the parent's socket down
      ::_exit(ok ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int st = 0;
    // Waiting for the child first means that anything it managed to send was sent before the
    // consumer asks.
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

    // Asks for the name the child tried to publish. The content "parent" proves that the answer
    // came from the live producer; "child" would mean that the put had leaked.
    consumer.expressInterest(
        Interest(Name(prefix + "/after"), time::milliseconds(2000)),
        [&](const Interest&, const Data& d) { got.set_value(contentOf(d)); }, nullptr,
        [&](const Interest&) { got.set_value("timeout"); });
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), "parent");
    EXPECT_TRUE(producer.getStatus().ok());
  }
}

TEST_F(FaceTest, ProducerNackReachesTheConsumer) {
  std::promise<lp::NackReason> reason;
  Face producer(uri), consumer(uri);
  FaceThread pt(producer), ct(consumer);
  // CONGESTION differs from the NO_ROUTE that the forwarder gives by itself, so the consumer can
  // tell that the reason came from the producer.
  ASSERT_EQ(registerAndWait(producer, "/facetest/refuse",
                            [&](const InterestFilter&, const Interest& i) { producer.put(lp::Nack(i, lp::NackReason::CONGESTION)); }),
            "");
  consumer.expressInterest(
      Interest(Name("/facetest/refuse/x"), time::milliseconds(3000)),
      [&](const Interest&, const Data&) { reason.set_value(lp::NackReason::NONE); },
      [&](const Interest& i, const lp::Nack& n) {
        EXPECT_EQ(i.getName(), Name("/facetest/refuse/x"));
        reason.set_value(n.getReason());
      },
      [&](const Interest&) { reason.set_value(lp::NackReason::NONE); });
  auto f = reason.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), lp::NackReason::CONGESTION);
}

TEST_F(FaceTest, UnregisterRemovesFilterAndRoute) {
  std::atomic<int> interests{0}, done{0};
  Face producer(uri), consumer(uri);
  FaceThread pt(producer), ct(consumer);
  // done becomes 1 on success and 2 on failure, so the wait below ends on either and the assertion
  // after it tells them apart.
  RegisteredPrefixHandle handle = producer.setInterestFilter(
      InterestFilter("/facetest/unreg"), [&](const InterestFilter&, const Interest&) { ++interests; }, [&](const Name&) { done = 1; },
      [&](const Name&, const std::string&) { done = 2; });
  ASSERT_TRUE(waitFor([&] { return done.load() != 0; }));
  ASSERT_EQ(done.load(), 1);
  handle.unregister();
  handle.unregister();   // again: nothing more happens
  // Once the forwarder has taken the route away, the consumer gets NoRoute.
  std::atomic<int> attempts{0};
  // The route may outlast unregister() for a while. Until it goes, an attempt runs out after 100
  // ms and yields false, and waitFor tries again with the next name, /facetest/unreg/1, then /2
  // and so on.
  bool gone = waitFor([&] {
    // Held by shared_ptr and captured by value, because a callback may come after this attempt has
    // stopped waiting and its locals are gone.
    auto r = std::make_shared<std::promise<bool>>();
    auto f = r->get_future();
    ++attempts;
    consumer.expressInterest(
        Interest(Name("/facetest/unreg/" + std::to_string(attempts.load())), time::milliseconds(100)),
        [r](const Interest&, const Data&) { r->set_value(false); },
        [r](const Interest&, const lp::Nack& n) { r->set_value(n.getReason() == lp::NackReason::NO_ROUTE); },
        [r](const Interest&) { r->set_value(false); });
    return f.wait_for(2s) == std::future_status::ready && f.get();
  });
  EXPECT_TRUE(gone);
  EXPECT_EQ(interests.load(), 0);   // the filter went at once, before the route
}

TEST_F(FaceTest, ProcessEventsWithoutKeepThreadReturnsWhenTheWorkIsDone) {
  // No FaceThread is used here: processEvents runs on the test thread, so the callbacks have
  // finished and the counters can be read once it returns.
  Face face(uri);
  // Nothing to do: returns at once.
  face.processEvents(time::milliseconds::zero(), false);
  // One Interest that ends in a Nack, one timer: returns after both ran.
  std::atomic<int> nacks{0}, timers{0};
  face.expressInterest(Interest(Name("/facetest/nowhere"), time::milliseconds(3000)), nullptr,
                       [&](const Interest&, const lp::Nack&) { ++nacks; }, nullptr);
  face.schedule(time::milliseconds(30), [&] { ++timers; });
  // The Nack and the 30 ms timer may finish in either order, so the loop has to stay until both
  // kinds of work are gone.
  face.processEvents(time::milliseconds::zero(), false);
  EXPECT_EQ(nacks.load(), 1);
  EXPECT_EQ(timers.load(), 1);
  // A filter is work that never ends: the timeout bounds the run.
  face.setInterestFilter(InterestFilter("/facetest/forever"), [](const InterestFilter&, const Interest&) {});
  auto start = std::chrono::steady_clock::now();
  face.processEvents(time::milliseconds(100), false);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(face.getStatus().ok());
}

TEST_F(FaceTest, ForwarderGoingAwayEndsTheLoopWithAnErrorAndDropsPendingInterests) {
  Counting c;
  Face producer(uri), face(uri);
  FaceThread pt(producer);   // a route to nobody who answers
  ASSERT_EQ(registerAndWait(producer, "/facetest/gone", [](const InterestFilter&, const Interest&) {}), "");
  // Connecting explicitly makes sure that the link exists before the forwarder is stopped, so the
  // error below is a lost link and not a failed connect.
  ASSERT_TRUE(face.connect().ok());
  face.expressInterest(Interest(Name("/facetest/gone/x"), time::milliseconds(300)), c.onData(), c.onNack(), c.onTimeout());
  testing::internal::CaptureStderr();
  std::thread loop([&] { face.processEvents(time::milliseconds::zero(), true); });
  fwd.stop();
  loop.join();   // ends by itself: the link is gone
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(face.getStatus().ok());
  EXPECT_NE(face.getStatus().message().find(uri), std::string::npos) << face.getStatus().message();
  EXPECT_NE(err.find(uri), std::string::npos) << err;
  EXPECT_EQ(face.getNPendingInterests(), 0u);
  // Past the 300 ms lifetime, so a timeout left behind for the dropped Interest would have been
  // counted by now.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(c.c->data.load() + c.c->nack.load() + c.c->timeout.load(), 0);
}

TEST_F(FaceTest, UnsendablePacketsAreRefusedWithATraceAndTheLinkStays) {
  std::promise<std::string> got;
  Face producer(uri), face(uri);
  FaceThread pt(producer), ft(face);
  ASSERT_EQ(registerAndWait(producer, "/facetest/after",
                            [&](const InterestFilter&, const Interest& i) { producer.put(makeData(i.getName(), "still fine")); }),
            "");
  // Built without a signature, unlike the results of makeData, and so not a complete packet to
  // send.
  Data unsigned_(Name("/facetest/unsigned"));
  // 9000 bytes of content alone exceed the 8800-byte limit on an NDN packet. The parameters of
  // bigInterest below are over it for the same reason.
  Data huge = makeData("/facetest/huge", std::string(9000, 'h'));
  Interest bigInterest(Name("/facetest/after/big"));
  Buffer params(9000, 0x55);
  bigInterest.setParameters(params.data(), params.size());
  Counting c;

  testing::internal::CaptureStderr();
  face.put(unsigned_);
  face.put(huge);
  face.expressInterest(bigInterest, c.onData(), c.onNack(), c.onTimeout());
  // A refused Interest must leave no pending entry behind, since it was never sent and nothing
  // could answer it.
  EXPECT_EQ(face.getNPendingInterests(), 0u);
  // Sent on the same face after the three refusals, so the reply shows that none of them damaged
  // the stream.
  face.expressInterest(
      Interest(Name("/facetest/after/x"), time::milliseconds(2000)),
      [&](const Interest&, const Data& d) { got.set_value(contentOf(d)); }, nullptr, [&](const Interest&) { got.set_value("timeout"); });
  auto f = got.get_future();
  bool answered = f.wait_for(5s) == std::future_status::ready;
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answered);
  EXPECT_EQ(f.get(), "still fine");
  EXPECT_TRUE(face.getStatus().ok());
  // Each trace has to name its packet, so that a dropped one can be found from the log.
  EXPECT_NE(err.find("/facetest/unsigned"), std::string::npos) << err;
  EXPECT_NE(err.find("/facetest/huge"), std::string::npos) << err;
  EXPECT_NE(err.find("/facetest/after/big"), std::string::npos) << err;
  EXPECT_EQ(c.c->data.load() + c.c->nack.load() + c.c->timeout.load(), 0);
}

TEST_F(FaceTest, InterestBeforeTheRegistrationAnswerReachesTheNewFilter) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  std::mutex m;
  std::vector<std::string> seen;   // "<filter prefix> <interest name>"
  std::atomic<int> answered{0};
  // Both filters use this callback, so one Interest matching two filters leaves two entries that
  // differ in the filter prefix. It runs on the producer's face thread, hence the lock.
  auto record = [&](const InterestFilter& f, const Interest& i) {
    std::lock_guard<std::mutex> g(m);
    seen.push_back(f.getPrefix().toUri() + " " + i.getName().toUri());
  };
  Face producer(uri), consumer(uri);
  FaceThread pt(producer), ct(consumer);
  ReleaseOnExit guard{release};
  // This shorter prefix gives the forwarder a route for /facetest/early/x/1 before the longer one
  // is registered.
  ASSERT_EQ(registerAndWait(producer, "/facetest/early", record), "");
  // Hold the producer's face thread, so that what arrives waits in its socket in order.
  producer.schedule(time::nanoseconds::zero(), [&] {
    held = true;
    released.wait();
  });
  ASSERT_TRUE(waitFor([&] { return held.load(); }));
  consumer.expressInterest(Interest(Name("/facetest/early/x/1"), time::milliseconds(2000)), nullptr, nullptr, nullptr);
  std::this_thread::sleep_for(100ms);   // the Interest is now queued ahead of any registration answer
  // The new filter is set from the test thread while the face thread is held. The answer to its
  // registration lands in the socket behind the Interest, so the filter has to match before
  // success is reported.
  producer.setInterestFilter(InterestFilter("/facetest/early/x"), record, [&](const Name&) { answered = 1; },
                             [&](const Name&, const std::string&) { answered = 2; });
  guard.release();
  ASSERT_TRUE(waitFor([&] { return answered.load() != 0; }));
  EXPECT_EQ(answered.load(), 1);
  std::lock_guard<std::mutex> g(m);
  // Sorted because the order in which the two filters are called does not matter here. The space
  // after /facetest/early sorts before the slash, so the shorter prefix comes first in the
  // expected list.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"/facetest/early /facetest/early/x/1", "/facetest/early/x /facetest/early/x/1"}));
}
