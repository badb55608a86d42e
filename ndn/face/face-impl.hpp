// FaceImpl: the inside of ndn::Face, shared (through shared_ptr) by the Face and its handles.
//
// Each job has a file of its own: face-impl.cpp the connection, sending, the event loop and
// the dispatch of what arrives; registration.cpp the Interest filters and prefix
// registrations; link.* the stream to the forwarder with its send queue; pending-table.* the
// pending Interests; timer-queue.* the timers and the timer descriptor.
//
// Threads: one thread runs processEvents() and every callback; any thread may call the rest at
// the same time. m_mutex guards the tables and the state; callbacks always run unlocked, after
// what they belong to has been taken out of its table, so a callback that throws (the loop
// catches and reports it) or calls back into the face leaves the bookkeeping right.
#pragma once
#include "ndn/face.hpp"
#include "ndn/face/link.hpp"
#include "ndn/face/pending-table.hpp"
#include "ndn/face/timer-queue.hpp"
#include "ndn/mgmt/control-parameters.hpp"
#include "ndn/util/process-id.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace ndn {

class FaceImpl : public std::enable_shared_from_this<FaceImpl> {
public:
  FaceImpl(std::string uri, Status configStatus);
  ~FaceImpl();

  const std::string& uri() const { return m_uri; }
  Status getStatus() const;
  Status connect();

  void putData(const Data& data);
  void putEncodedData(const Block* wires, size_t n);
  void flushQueued();
  void setAfterHandlers(std::function<void()> hook);
  bool inHandlers() const;
  void putNack(const lp::Nack& nack);
  uint64_t expressInterest(const Interest& interest, DataCallback onData, NackCallback onNack, TimeoutCallback onTimeout);
  void cancelPending(uint64_t id);
  size_t nPending() const;
  void dataProgress(uint64_t& put, uint64_t& written) const;

  uint64_t addFilter(const InterestFilter& filter, InterestCallback onInterest);
  void removeFilter(uint64_t id);
  uint64_t registerPrefix(const InterestFilter& filter, InterestCallback onInterest, RegisterPrefixSuccessCallback onSuccess,
                          RegisterPrefixFailureCallback onFailure, const security::SigningInfo& si, uint64_t flags);
  void unregisterPrefix(uint64_t id);

  uint64_t schedule(time::nanoseconds delay, std::function<void()> cb);
  void cancelTimer(uint64_t id);
  bool timerPending(uint64_t id) const;

  void processEvents(time::milliseconds timeout, bool keepThread);
  void shutdown();
  void closeInheritedAfterFork();

  static PendingInterestHandle makePendingHandle(const std::shared_ptr<FaceImpl>& f, uint64_t id);
  static RegisteredPrefixHandle makePrefixHandle(const std::shared_ptr<FaceImpl>& f, uint64_t id);
  static scheduler::EventId makeEventId(const std::shared_ptr<FaceImpl>& f, uint64_t id);
  static void cancelHandle(const PendingInterestHandle& h);
  static void unregisterHandle(const RegisteredPrefixHandle& h);
  static void cancelEvent(const scheduler::EventId& e);
  static bool eventPending(const scheduler::EventId& e);

private:
  using Clock = face::Clock;
  enum class State { Idle, Connected, Closed };

  struct FilterEntry {
    InterestFilter filter;
    InterestCallback onInterest;
  };
  struct Registration {
    uint64_t id = 0;
    Name prefix;
    uint64_t filterId = 0;
    RegisterPrefixSuccessCallback onSuccess;
    RegisterPrefixFailureCallback onFailure;
    security::SigningInfo signingInfo;
    uint64_t flags = 0;
    int attempts = 0;
    bool done = false;       // answered (success or failure) or unregistered
    bool registered = false;
  };

  // ---- connection and sending (face-impl.cpp) ----
  bool ensureConnected();
  bool send(face::SendQueue::Lane lane, const Block& packet) { return send(lane, &packet, 1); }
  bool send(face::SendQueue::Lane lane, const Block* packets, size_t n);
  bool onLoopThread() const;
  void wake();
  bool closedNow() const;
  // Ends the link: drops every table without callbacks, unblocks senders and the loop.
  // reason OK means a requested shutdown.
  void closeLink(const Status& reason);
  bool inheritedCopy() const { return m_forked.load() || util::processId() != m_ownerPid; }
  // Like inheritedCopy(); the first time a forked child uses the face, closes its copies.
  bool foreign();

  // ---- event loop and dispatch (face-impl.cpp) ----
  // Next wake-up of the loop; arms the alarm. m_mutex held.
  Clock::time_point nextDueLocked();
  void runExpired();
  void readTransport();
  void handleElement(const uint8_t* p, size_t n);
  void dispatchData(const Data& data);
  void dispatchNack(const lp::Nack& nack);
  // The owner's hook after the handlers of one read or one timer (loop thread).
  void runAfterHandlers();
  // Ends a batch of handlers (a read's, a timer's): the after-handlers hook, then one write of
  // what they sent.
  Status endBatch();

  // ---- filters and registration (registration.cpp) ----
  void dispatchInterest(const Interest& interest);
  Status makeCommand(const std::string& verb, const nfd::ControlParameters& params, const security::SigningInfo& si,
                     Interest& out, uint64_t minTimeMs);
  uint64_t randomBetween(uint64_t lo, uint64_t hi);
  void sendRegister(const std::shared_ptr<Registration>& reg, uint64_t minTimeMs);
  void onRegisterResponse(const std::shared_ptr<Registration>& reg, const Data& data);
  void finishRegistration(const std::shared_ptr<Registration>& reg, bool ok, const std::string& reason);

  const std::string m_uri;
  const Status m_configStatus;
  Status m_setupStatus;            // the face's own descriptors could not be made

  mutable std::mutex m_mutex;      // everything below up to m_afterHandlers
  State m_state = State::Idle;
  Status m_status;
  bool m_loopRunning = false;
  std::thread::id m_loopThread;
  // Copies of the two facts asked for on every packet, readable without the mutex: the loop's
  // thread while it runs (else no thread), and whether the face is closed. Written under it.
  std::atomic<std::thread::id> m_loopThreadNow{std::thread::id()};
  std::atomic<bool> m_closedNow{false};
  uint64_t m_lastId = 0;
  face::PendingTable m_pending;
  face::TimerQueue m_timers;
  face::Alarm m_alarm;             // fires at the earliest Interest deadline or timer
  std::map<uint64_t, FilterEntry> m_filters;
  std::map<uint64_t, std::shared_ptr<Registration>> m_registrations;
  std::mt19937_64 m_rng;
  std::function<void()> m_afterHandlers;

  std::mutex m_connectMutex;
  std::mutex m_keyChainMutex;
  std::unique_ptr<KeyChain> m_keyChain;

  face::FaceLink m_link;
  bool m_batching = false;         // loop thread only: the handlers of a read or of a timer run
  std::atomic<int> m_wakeFd{-1};   // wakes the loop: connect, queued bytes, shutdown
  std::atomic<bool> m_forked{false};
  const pid_t m_ownerPid;
};

namespace face {
// One write(2) per line: no stdio lock (a forked child could inherit it held) and lines of
// several threads or processes do not interleave.
void trace(const std::string& line);

// Runs user code on the face thread; its failure is reported and the loop goes on.
template <typename F>
void guarded(const char* what, F&& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    trace(std::string(what) + " callback failed: " + e.what());
  } catch (...) {
    trace(std::string(what) + " callback failed with a non-standard exception");
  }
}
} // namespace face

} // namespace ndn
