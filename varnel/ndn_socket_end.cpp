// Ndn_socket: how a stream ends. Resets, probes and dones travel as signals that only sockets
// which know them answer; a peer is taken for gone when the forwarder no longer routes toward it.
// A closing socket lingers while its reader may still fetch what it wrote, and watches that
// reader meanwhile; a reader that says it holds everything up to our end (done) ends that.
#include "varnel/ndn_socket.hpp"

#include <unistd.h>

#include <future>
#include <iostream>

namespace {
using namespace std::chrono_literals;

constexpr auto TICK = 500ms;
// How long abort waits for the answer to its reset before it shuts the face down.
constexpr auto RESET_ANSWER_WAIT = 1100ms;
// A reader whose answer was lost asks again once its Interest's lifetime ran out: up to 3.2 s on
// the retry schedule, one second more after a Nack, and under load its retry may wait for room in
// its window first. The linger watches the reader meanwhile, so a reader that is done and gone
// (its prefix no longer routed) ends it within a second or two.
constexpr auto RETRY_QUIET = 5000ms;
// How long close waits for the Interests still pending once nothing is left to answer.
constexpr auto PENDING_WAIT = 30s;
// Attempts of one done, each for the signal's lifetime (1 s): one lost Interest or answer is
// made up for; a peer that never answers (it does not know the signal) costs three Interests.
constexpr int DONE_ATTEMPTS = 3;

bool setEnd(std::atomic<StreamEnd>& end, StreamEnd why, bool (*replaceable)(StreamEnd))
{
  StreamEnd cur = end.load();
  do {
    if (!replaceable(cur))
      return false;
  } while (!end.compare_exchange_weak(cur, why));
  return true;
}

bool openOrEnded(StreamEnd e) { return !stream_end_is_abort(e); }
bool open(StreamEnd e) { return e == StreamEnd::Open; }
} // namespace

std::string Ndn_socket::peerPrefix()
{
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_peer;
}

bool Ndn_socket::peerLost() const
{
  StreamEnd e = m_end.load();
  return stream_end_is_abort(e) && e != StreamEnd::Closed;
}

bool Ndn_socket::endStream(StreamEnd why, const std::string& detail)
{
  if (!setEnd(m_end, why, why == StreamEnd::EndOfStream ? &open : &openOrEnded))
    return false;
  if (why != StreamEnd::EndOfStream && why != StreamEnd::Closed) {
    // A refused registration and a broken link have lines of their own.
    if (why != StreamEnd::Refused && why != StreamEnd::LinkLost)
      std::cout << "stream with " << peerPrefix() << " ended: " << stream_end_text(why)
                << (detail.empty() ? std::string() : " (" + detail + ")") << std::endl;
    // A failed fetch leaves its mark in the ring after the bytes delivered; the other endings
    // are resets, whose unread bytes are dropped.
    // A peer gone after its own end of stream leaves its bytes to be read to that end.
    if (why != StreamEnd::FetchFailed && !(why == StreamEnd::PeerGone && m_peerEnded))
      qp.r_queue.close();
    // nobody will fetch what is written from now on: a writer waiting for room returns
    if (why != StreamEnd::FetchFailed)
      m_store.close();
    if (why == StreamEnd::Reset || why == StreamEnd::PeerGone)
      m_store.readerGone();  // and a close does not wait for its fetches, not even for late ones
  }
  {
    std::lock_guard<std::mutex> lk(m_mutex);
  }
  m_endCond.notify_all();
  return true;
}

StreamEnd Ndn_socket::wait_end(int timeout_ms)
{
  std::unique_lock<std::mutex> lk(m_mutex);
  auto ended = [&] { return stream_end_is_abort(m_end.load()); };
  if (timeout_ms < 0)
    m_endCond.wait(lk, ended);
  else
    m_endCond.wait_for(lk, std::chrono::milliseconds(timeout_ms), ended);
  return m_end.load();
}

int Ndn_socket::close()
{
  if (!state.exchange(false))
    return 0;
  endStream(StreamEnd::Closed, "");
  qp.r_queue.close();  // never blocks; readers return -1, a face thread waiting for room gives up
  m_store.close();     // a writer waiting for room returns; what is held still answers fetches
  // the peer may still be fetching the end of what we wrote: only this face can answer it
  if (m_running && m_face.getStatus().ok()) {
    // While it waits for that the watch goes on, so that a reader gone without a word (its
    // program ended while a message of ours counted as unfetched, or it closed once it had
    // everything) ends the wait within a second or two rather than the segments' keep or the
    // quiet time for retries.
    watchWhileLingering();
    if (!m_store.lingerUntilFetched())
      std::cout << "close: " << m_store.unfetchedBytes() << " bytes written were never fetched" << std::endl;
    else
      m_store.lingerWhileAsked(RETRY_QUIET);
    m_lingering = false;
  }
  // Our own done to the peer has had the linger's time to go out: no attempt holds the face now.
  stopDone();
  auto deadline = std::chrono::steady_clock::now() + PENDING_WAIT;
  while (m_running && m_face.getStatus().ok() && (m_outstanding.load() > 0 || m_face.getNPendingInterests() > 0)) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::cout << "close: Interests still pending after 30 s; shutting down anyway" << std::endl;
      break;
    }
    ::usleep(10000);
  }
  m_face.shutdown();
  return 0;
}

void Ndn_socket::watchWhileLingering()
{
  m_lingering = true;
  m_face.schedule(ndn::time::nanoseconds::zero(), [this] {
    // The peer may have been heard a moment ago: it is asked at once whether it is still there.
    m_watch.probeSoon(std::chrono::steady_clock::now());
    if (!m_ticking.exchange(true))
      tick();
  });
}

int Ndn_socket::abort()
{
  m_aborted = true;  // before readers wake: nothing they write may overtake the reset
  if (!state.exchange(false))
    return 0;
  std::string peer, stamp, base;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    peer = m_peer;
    stamp = m_peerStamp;
    base = m_ownBase;
  }
  bool tell = m_running && m_faceStatus.ok() && !peerLost() && !peer.empty();
  stopDone();
  endStream(StreamEnd::Closed, "");
  qp.r_queue.close();
  m_store.close();  // no linger: what was written is abandoned
  if (tell) {
    ndn::Interest reset = stream_signal::makeReset(peer, stamp, base);
    auto answered = std::make_shared<std::promise<void>>();
    auto settle = [answered] {
      try {
        answered->set_value();
      } catch (const std::future_error&) {
      }
    };
    std::future<void> f = answered->get_future();
    if (!reset.getName().empty() && signOutgoing(reset)) {
      m_face.expressInterest(
        reset, [settle](const ndn::Interest&, const ndn::Data&) { settle(); },
        [settle](const ndn::Interest&, const ndn::lp::Nack&) { settle(); }, [settle](const ndn::Interest&) { settle(); });
      f.wait_for(RESET_ANSWER_WAIT);
    }
  }
  m_face.shutdown();
  return 0;
}

void Ndn_socket::onSignal(const ndn::Interest& interest, uint32_t type)
{
  std::string base;
  if (!stream_signal::parameterText(interest, base))
    return;
  answerHeard(interest);
  std::string peer = peerPrefix();
  const char* what = type == stream_signal::RESET_TYPE ? "reset" : type == stream_signal::DONE_TYPE ? "done" : nullptr;
  if (peer.empty() || m_filter.check(base) != PeerFilter::Verdict::Peer) {
    if (what != nullptr)
      std::cout << what << " ignored: it does not come from the peer " << peer << std::endl;
    return;
  }
  if (what != nullptr && !admitSigned(interest, what))
    return;
  m_watch.heard(std::chrono::steady_clock::now());
  if (type == stream_signal::RESET_TYPE) {
    endStream(StreamEnd::Reset, "");
  } else if (type == stream_signal::DONE_TYPE) {
    // Before our end of stream the reader cannot hold all of it: that done is for another stream.
    if (m_endWritten.load())
      m_store.readerHasAll();
    else
      std::cout << "done ignored: our end of stream was not written yet" << std::endl;
  }
}

void Ndn_socket::sendDoneIfComplete()
{
  if (!m_peerEnded || m_doneSent || !m_doneSignal.load() || m_doneStopped.load() || !qp.reachedEnd(m_peerEndedKey))
    return;
  m_doneSent = true;
  m_doneAttempts = 0;
  expressDone();
}

void Ndn_socket::expressDone()
{
  if (m_doneStopped.load() || m_doneAttempts >= DONE_ATTEMPTS)
    return;
  std::string peer, stamp, base;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    peer = m_peer;
    stamp = m_peerStamp;
    base = m_ownBase;
  }
  ndn::Interest done = stream_signal::makeDone(peer, stamp, base);
  if (done.getName().empty() || !signOutgoing(done))
    return;
  ++m_doneAttempts;
  m_doneHandle = m_face.expressInterest(
    done, [this](const ndn::Interest&, const ndn::Data&) { m_watch.heard(std::chrono::steady_clock::now()); },
    [this](const ndn::Interest& i, const ndn::lp::Nack& n) {
      noteNack(i, n);
      if (n.getReason() != ndn::lp::NackReason::NO_ROUTE)
        expressDone();
    },
    [this](const ndn::Interest&) { expressDone(); });
}

void Ndn_socket::stopDone()
{
  if (m_doneStopped.exchange(true) || !m_running || !m_face.getStatus().ok())
    return;
  m_face.schedule(ndn::time::nanoseconds::zero(), [this] { m_doneHandle.cancel(); });
}

bool Ndn_socket::isPeerStream(const std::string& streamKey)
{
  return stream_signal::baseIsUnder(streamKey, peerPrefix());
}

void Ndn_socket::notePeerHeard(const std::string& streamKey)
{
  if (isPeerStream(streamKey))
    m_watch.heard(std::chrono::steady_clock::now());
}

void Ndn_socket::notePeerEnded(const std::string& streamKey)
{
  if (!isPeerStream(streamKey))
    return;
  // The peer may leave now; its bytes stay readable up to the end (see endStream). Watching goes
  // on: a peer that left still tells our side of the stream that nobody listens any more.
  m_peerEnded = true;
  m_peerEndedKey = streamKey;
  endStream(StreamEnd::EndOfStream, "");
}

void Ndn_socket::noteNack(const ndn::Interest& interest, const ndn::lp::Nack& nack)
{
  if (nack.getReason() != ndn::lp::NackReason::NO_ROUTE)
    return;
  ndn::Name peer;
  if (!ndn::Name::fromUri(peerPrefix(), peer).ok() || peer.empty() || !peer.isPrefixOf(interest.getName()))
    return;
  bool forProbe = stream_signal::parameterType(interest) == stream_signal::PROBE_TYPE;
  if (!m_watch.noRoute(std::chrono::steady_clock::now(), forProbe))
    return;
  // Also after a close, when the stream's ending is set already: nobody lingers for that reader.
  m_store.readerUnreachable();
  if (endStream(StreamEnd::PeerGone, "no route to " + peer.toUri()))
    failIfStalledAfterPeer();
}

void Ndn_socket::startWatch()
{
  if (!m_running || !m_faceStatus.ok())
    return;
  m_face.schedule(ndn::time::nanoseconds::zero(), [this] {
    m_peerEnded = false;
    m_doneSent = false;
    m_watch.start(std::chrono::steady_clock::now());
    if (!m_ticking.exchange(true))
      tick();
  });
}

void Ndn_socket::tick()
{
  // A closing socket that lingers for its reader's fetches goes on watching that reader.
  if (!m_lingering.load() && (!state.load() || peerLost())) {
    m_ticking = false;
    return;
  }
  if (m_watch.probeDue(std::chrono::steady_clock::now())) {
    std::string peer, stamp, base;
    {
      std::lock_guard<std::mutex> lk(m_mutex);
      peer = m_peer;
      stamp = m_peerStamp;
      base = m_ownBase;
    }
    ndn::Interest probe = stream_signal::makeProbe(peer, stamp, base, ++m_probes);
    if (!probe.getName().empty())
      m_face.expressInterest(
        probe, [this](const ndn::Interest&, const ndn::Data&) { m_watch.heard(std::chrono::steady_clock::now()); },
        [this](const ndn::Interest& i, const ndn::lp::Nack& n) { noteNack(i, n); }, [](const ndn::Interest&) {});
  }
  m_face.schedule(TICK, [this] { tick(); });
}
