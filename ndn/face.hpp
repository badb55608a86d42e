// Face: an application's link to the local forwarder.
//
// One thread runs processEvents() and every callback; any other thread may call every public
// operation at the same time. Sending never blocks the face thread: packets go into the face's
// own send queue and are written as the link takes them, Interests (and Nacks) before Data, so a
// face whose Data the forwarder reads slowly still gets its Interests out. The caller writes what
// the socket takes at once; only an application thread with more than a few MB of Data queued
// waits (writing) until the queue is under that bound. The inside lives in ndn/face/.
#pragma once
#include "ndn/data.hpp"
#include "ndn/interest-filter.hpp"
#include "ndn/interest.hpp"
#include "ndn/lp/nack.hpp"
#include "ndn/security/key-chain.hpp"
#include "ndn/status.hpp"
#include "ndn/time.hpp"

#include <functional>
#include <memory>

namespace ndn {

using DataCallback = std::function<void(const Interest&, const Data&)>;
using NackCallback = std::function<void(const Interest&, const lp::Nack&)>;
using TimeoutCallback = std::function<void(const Interest&)>;
using InterestCallback = std::function<void(const InterestFilter&, const Interest&)>;
using RegisterPrefixSuccessCallback = std::function<void(const Name&)>;
using RegisterPrefixFailureCallback = std::function<void(const Name&, const std::string&)>;

class FaceImpl;

// Dropping a handle keeps the Interest pending / the registration in force. cancel() undoes.
class PendingInterestHandle {
public:
  PendingInterestHandle() = default;
  void cancel();
private:
  friend class FaceImpl;
  std::weak_ptr<FaceImpl> m_face;
  uint64_t m_id = 0;
};

class RegisteredPrefixHandle {
public:
  RegisteredPrefixHandle() = default;
  void unregister();
private:
  friend class FaceImpl;
  std::weak_ptr<FaceImpl> m_face;
  uint64_t m_id = 0;
};

// Where the forwarder is: "unix:///path" or "tcp://host[:port]".
struct TransportConfig {
  std::string uri;
  // NDN_CLIENT_TRANSPORT, then ~/.ndn/client.conf, then /etc/ndn/client.conf, then the default
  // Unix socket (/run/nfd/nfd.sock).
  static Status fromEnvironment(TransportConfig& out);
  static std::string defaultUnixSocketPath();   // "/run/nfd/nfd.sock"
};

namespace scheduler {
class EventId {
public:
  EventId() = default;
  void cancel();
  explicit operator bool() const;
private:
  friend class ::ndn::FaceImpl;
  std::weak_ptr<FaceImpl> m_face;
  uint64_t m_id = 0;
};
} // namespace scheduler

class Face {
public:
  // Uses the default transport (TransportConfig::fromEnvironment). Connects on the first
  // operation; connect() connects now and tells why it could not.
  Face();
  explicit Face(const std::string& transportUri);
  ~Face();
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  // Connects to the forwarder. Idempotent. The message names the transport and the reason,
  // e.g. "cannot connect to unix:///run/nfd/nfd.sock: No such file or directory".
  // A failed connect() may be retried. When an operation cannot connect, or the link fails
  // later (the forwarder goes away, a garbled or oversize stream), the face ends: getStatus()
  // keeps the error, one line goes to stderr, pending Interests are dropped without callbacks
  // and processEvents returns.
  Status connect();
  // The last fatal transport error (OK while connected or not yet tried).
  Status getStatus() const;
  const std::string& getTransportUri() const;

  PendingInterestHandle expressInterest(const Interest& interest, const DataCallback& onData,
                                        const NackCallback& onNack, const TimeoutCallback& onTimeout);

  RegisteredPrefixHandle setInterestFilter(const InterestFilter& filter, const InterestCallback& onInterest,
                                           const RegisterPrefixSuccessCallback& onSuccess,
                                           const RegisterPrefixFailureCallback& onFailure,
                                           const security::SigningInfo& signingInfo = security::SigningInfo(),
                                           uint64_t flags = nfd::ROUTE_FLAG_CHILD_INHERIT);
  // Filter only, no registration.
  void setInterestFilter(const InterestFilter& filter, const InterestCallback& onInterest);

  void put(const Data& data);
  // An encoded Data (DataEncoder's): queued as it is, its buffer shared, not copied.
  void put(const Block& dataWire);
  // Several, in this order, with one write for as many as the socket takes. None is sent when
  // one is not a Data or is over the size limit.
  void put(const std::vector<Block>& dataWires);
  // On the face thread, inside a handler: writes what the handlers of this read queued so far
  // (they go out together after the read); for a handler about to wait. Elsewhere nothing.
  void flushQueued();
  // Not in ndn-cxx: hook runs on the face thread after the handlers of each read from the link,
  // and of each timer, ran (before what they sent goes out): handlers that collect work for
  // another thread hand it over there in one piece, not one hand-over per packet. One hook per
  // face (empty: none); any thread.
  void setAfterHandlers(std::function<void()> hook);
  // Whether the caller is a handler of a read or of a timer on the face thread, whose batch
  // ends with the after-handlers hook: work it defers to that hook is done before the loop goes
  // on. False on any other thread and outside those handlers.
  bool inHandlers() const;
  void put(const lp::Nack& nack);

  // Runs the event loop on the calling thread. timeout 0 with keepThread true: until shutdown().
  // timeout 0 with keepThread false: until no work (pending Interests, filters, timers) remains.
  // One thread at a time: a call while another thread runs the loop returns at once.
  void processEvents(time::milliseconds timeout = time::milliseconds::zero(), bool keepThread = false);

  // Writes what is still queued (up to 30 s; a failed link ends that at once), then closes the
  // link, drops pending Interests without callbacks, makes processEvents return.
  // Any thread, any number of times, also before processEvents or from a callback. Final: later
  // operations do nothing and processEvents returns at once. A callback that another thread's
  // shutdown() finds already running is not interrupted.
  void shutdown();

  // After fork(): closes this process's copy of the transport descriptor without sending
  // anything or touching the parent's link. The face is unusable afterwards. A child that uses
  // an inherited face without calling this gets the same: the face sees that its process
  // changed and does nothing (destruction included) but close its copies.
  void closeInheritedAfterFork();

  size_t getNPendingInterests() const;
  // Not in ndn-cxx: how many Data packets were handed to put() so far, and how many of them the
  // link has written out (in the order of put). Data number n still waits in this process while
  // written < n: a producer need not send it again.
  void getDataProgress(uint64_t& put, uint64_t& written) const;

  // Timers on the face's event loop; the callback runs on the face thread.
  scheduler::EventId schedule(time::nanoseconds delay, std::function<void()> callback);

private:
  std::shared_ptr<FaceImpl> m_impl;
};

} // namespace ndn
