// Small helpers shared by the Face tests: a face thread, waiting, signed Data.
#pragma once
#include "ndn/face.hpp"
#include "tests/common/forwarder_process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace facetest {

using namespace ndn;
using namespace std::chrono_literals;

// Runs processEvents(0, keepThread) on its own thread; shutdown() and join on destruction.
class FaceThread {
public:
  explicit FaceThread(Face& face) : m_face(face), m_thread([&face] { face.processEvents(time::milliseconds::zero(), true); }) {
    m_id = m_thread.get_id();
  }
  ~FaceThread() { stop(); }
  void stop() {
    m_face.shutdown();
    if (m_thread.joinable())
      m_thread.join();
  }
  std::thread::id id() const { return m_id; }

private:
  Face& m_face;
  std::thread m_thread;
  std::thread::id m_id;
};

// Polls pred until it holds or the time is up; says which.
inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline Data makeData(const Name& name, const std::string& content) {
  static KeyChain keyChain;
  static std::mutex m;
  Data d(name);
  d.setContent(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  std::lock_guard<std::mutex> g(m);
  keyChain.sign(d, SigningInfo::sha256());
  return d;
}

inline std::string contentOf(const Data& d) {
  return d.getContent().valueAsString();
}

// Registers prefix on face and waits for the answer: "" on success, else the failure reason.
inline std::string registerAndWait(Face& face, const Name& prefix, InterestCallback onInterest,
                                   const SigningInfo& si = SigningInfo()) {
  struct Outcome {
    std::mutex m;
    int done = 0;   // 1 success, 2 failure
    std::string reason;
  };
  auto out = std::make_shared<Outcome>();   // the callbacks may outlive a timed-out wait
  face.setInterestFilter(
      InterestFilter(prefix), onInterest,
      [out](const Name&) {
        std::lock_guard<std::mutex> g(out->m);
        out->done = 1;
      },
      [out](const Name&, const std::string& r) {
        std::lock_guard<std::mutex> g(out->m);
        out->reason = r;
        out->done = 2;
      },
      si);
  bool answered = waitFor(
      [&] {
        std::lock_guard<std::mutex> g(out->m);
        return out->done != 0;
      },
      15000ms);
  if (!answered)
    return "no answer to the registration";
  std::lock_guard<std::mutex> g(out->m);
  return out->done == 1 ? "" : (out->reason.empty() ? "failed without reason" : out->reason);
}

class ForwarderTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(fwd.ok()) << "forwarder did not start: " << fwd.log();
    uri = fwd.transportUri();
  }
  ForwarderProcess fwd;
  std::string uri;
};

} // namespace facetest
