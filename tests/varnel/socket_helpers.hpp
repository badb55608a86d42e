// Shared pieces of the socket tests: one real forwarder per test executable, sockets that
// listen and wait for their registration, and a raw peer (a plain Face) that records the
// Interests reaching its prefix and sends whatever packets a test wants.
#pragma once
#include "tests/common/forwarder_process.hpp"
#include "varnel/ndn_socket.hpp"
#include "segments.hpp"

#include "ndn/face.hpp"
#include "ndn/lp/nack.hpp"
#include "ndn/security/key-chain.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace socktest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline ForwarderProcess& forwarder() { return sharedForwarder(); }

// A socket listening on prefix, registered (the test fails otherwise).
inline std::unique_ptr<Ndn_socket> listening(const std::string& prefix)
{
  forwarder();
  auto s = std::make_unique<Ndn_socket>();
  EXPECT_TRUE(s->face_status().ok()) << s->face_status().message();
  s->listen(prefix.c_str());
  ndn::Status st = s->wait_registered(10000);
  EXPECT_TRUE(st.ok()) << prefix << ": " << st.message();
  return s;
}

// One read_message, giving up after the timeout (the socket is then closed to free the reader).
inline int readWithin(Ndn_socket& s, std::string& out, std::chrono::milliseconds t = 10000ms)
{
  auto f = std::async(std::launch::async, [&] { return s.read_message(out); });
  if (f.wait_for(t) != std::future_status::ready) {
    ADD_FAILURE() << "no message within " << t.count() << " ms";
    s.close();
  }
  return f.get();
}

// w writes each of messages and then its end of stream; r reads them back one message each,
// byte-exact, then the end of stream after every byte.
inline void expectMessagesCross(Ndn_socket& w, Ndn_socket& r, const std::vector<std::string>& messages)
{
  for (const auto& m : messages)
    ASSERT_EQ(w.write(m.data(), int(m.size())), int(m.size()));
  w.write("", 0);
  for (const auto& m : messages) {
    std::string got;
    ASSERT_EQ(readWithin(r, got), int(m.size()));
    EXPECT_TRUE(got == m);
  }
  char c;
  EXPECT_EQ(r.read(&c, 1), 0);
}

// Captures standard output (every thread's) until take() or the end of the scope, so that a
// failed assertion does not leave the capture open for the next test.
class StdoutCapture {
public:
  StdoutCapture() { testing::internal::CaptureStdout(); }
  ~StdoutCapture()
  {
    if (!taken)
      testing::internal::GetCapturedStdout();
  }
  std::string take()
  {
    taken = true;
    return testing::internal::GetCapturedStdout();
  }

private:
  bool taken = false;
};

struct Seen {
  ndn::Interest interest;
  Clock::time_point at;
};

class RawPeer {
public:
  RawPeer()
  {
    forwarder();
    status = face.connect();
    loop = std::thread([this] { face.processEvents(ndn::time::milliseconds::zero(), true); });
  }
  ~RawPeer()
  {
    face.shutdown();
    loop.join();
  }

  // Registers prefix; every Interest under it is recorded, then given to the handler if any.
  bool listen(const std::string& prefix, std::function<void(const ndn::Interest&)> handler = {})
  {
    auto done = std::make_shared<std::promise<bool>>();
    auto fut = done->get_future();
    face.setInterestFilter(
      ndn::InterestFilter(ndn::Name(prefix)),
      [this, handler](const ndn::InterestFilter&, const ndn::Interest& i) {
        {
          std::lock_guard<std::mutex> lk(m);
          seen.push_back({i, Clock::now()});
        }
        cv.notify_all();
        if (handler)
          handler(i);
      },
      [done](const ndn::Name&) { done->set_value(true); },
      [done](const ndn::Name&, const std::string&) { done->set_value(false); });
    return fut.wait_for(10s) == std::future_status::ready && fut.get();
  }

  std::vector<Seen> interests()
  {
    std::lock_guard<std::mutex> lk(m);
    return seen;
  }
  std::vector<Seen> interestsNamed(const ndn::Name& name)
  {
    std::vector<Seen> out;
    for (auto& s : interests())
      if (s.interest.getName() == name)
        out.push_back(s);
    return out;
  }
  // Waits until at least n Interests are recorded.
  bool waitFor(size_t n, std::chrono::milliseconds t)
  {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, t, [&] { return seen.size() >= n; });
  }

  void putSegment(const std::string& name, const std::string& content)
  {
    ndn::Data d{ndn::Name(name)};
    d.setContent(reinterpret_cast<const uint8_t*>(content.data()), content.size());
    keyChain.sign(d);
    face.put(d);
  }
  // The segments of msg under base (ending in "/"), numbered from seq_first.
  void putMessage(const std::string& base, uint32_t seq_first, const std::string& msg)
  {
    uint32_t seq = seq_first;
    for (auto& c : testseg::cut(seq_first, msg))
      putSegment(base + std::to_string(seq++), c);
  }

  // An announcement to name with the given ApplicationParameters value (raw bytes).
  void announceRaw(const std::string& name, const std::string& paramsValue)
  {
    ndn::Interest i{ndn::Name(name), 1000ms};
    i.setMustBeFresh(true);
    i.setParameters(reinterpret_cast<const uint8_t*>(paramsValue.data()), paramsValue.size());
    express(i);
  }
  // The announcement a writer sends: a type-129 block over the range text.
  void announce(const std::string& name, const std::string& rangeText)
  {
    announceRaw(name, rangeBlock(rangeText));
  }
  static std::string rangeBlock(const std::string& rangeText)
  {
    ndn::Block b = ndn::encoding::makeBinaryBlock(129, rangeText.data(), rangeText.size());
    return std::string(reinterpret_cast<const char*>(b.wire()), b.size());
  }
  void express(const ndn::Interest& i)
  {
    face.expressInterest(i, [](const ndn::Interest&, const ndn::Data&) {},
                         [](const ndn::Interest&, const ndn::lp::Nack&) {}, [](const ndn::Interest&) {});
  }
  // Fetches name and returns its Content value, or "<none>".
  std::string fetch(const std::string& name)
  {
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    face.expressInterest(
      ndn::Interest(ndn::Name(name), 2000ms),
      [p](const ndn::Interest&, const ndn::Data& d) { p->set_value(d.getContent().valueAsString()); },
      [p](const ndn::Interest&, const ndn::lp::Nack&) { p->set_value("<nack>"); },
      [p](const ndn::Interest&) { p->set_value("<timeout>"); });
    return f.wait_for(5s) == std::future_status::ready ? f.get() : "<none>";
  }
  void nack(const ndn::Interest& i) { face.put(ndn::lp::Nack(i, ndn::lp::NackReason::NO_ROUTE)); }

  ndn::Status status;
  // The forwarder runs (and its transport is exported) before the face is made: a test that
  // runs alone in its process makes the first use of it here.
  bool forwarder_started = (forwarder(), true);
  ndn::Face face;
  ndn::KeyChain keyChain;

private:
  std::thread loop;
  std::mutex m;
  std::condition_variable cv;
  std::vector<Seen> seen;
};

} // namespace socktest
