// Ndn_socket: a blocking byte-stream socket over NDN Interest/Data on one Face.
// Each write is one message: segments of at most 8000 bytes behind a 12-byte header are put as
// signed Data, then one announcement Interest names them to the peer, which fetches them,
// retransmits on Nack and timeout, reassembles in order and appends whole messages to a ring.
#pragma once
#include "varnel/PriorQueuePool/QueuePool.h"
#include "varnel/announced_ends.hpp"
#include "varnel/announcement.hpp"
#include "varnel/congestion_window.hpp"
#include "varnel/segment_store.hpp"
#include "varnel/fetch_window.hpp"
#include "varnel/peer_filter.hpp"
#include "varnel/peer_watch.hpp"
#include "varnel/path_floor.hpp"
#include "varnel/rtt_estimator.hpp"
#include "varnel/segment_names.hpp"
#include "varnel/segment_opener.hpp"
#include "varnel/stream_end.hpp"

#include "ndn/data-encoder.hpp"
#include "ndn/face.hpp"
#include "ndn/security/key-chain.hpp"
#include "ndn/security/portion-signer.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <pthread.h>
#include <mutex>
#include <memory>
#include <string>
#include <unordered_map>

namespace secure {
class Channel;
}

class Ndn_socket {
public:
  Ndn_socket();
  ~Ndn_socket();
  Ndn_socket(const Ndn_socket&) = delete;
  Ndn_socket& operator=(const Ndn_socket&) = delete;

  int listen(const char* prefix);
  int set_daddr(const char* prefix);
  std::string get_daddr();
  // Once a destination is set, only the peer's messages count (see PeerFilter). The segment base the peer's messages come from ("" until one came after set_daddr).
  std::string peer_base() const;
  // Takes no sender's announcements or signals until set_daddr: for a socket that listens
  // before it knows its peer.
  void refuse_until_peer() { m_filter.refuseUntilBound(); }
  // Takes a fresh stream stamp, as if made now: for a socket made ahead of its stream, before
  // set_daddr and the first write, so that stamps still follow the order in which streams begin.
  void restamp();
  // Small messages inside their announcements (inline_message.hpp), both ways: written so, and
  // taken so without a fetch; on a keyed stream as the sealed packet, which passes the receive
  // channel's check as a fetched one must. Off by default: the socket then writes and reads
  // announcements exactly as a peer that does not know the extension.
  void set_inline_messages(bool on) { m_inline.store(on); }
  // The done signal (stream_end.hpp), both ways: sent once the peer's whole stream up to its end
  // is here, answered, and taken to end this socket's linger at close. On by default; off, the
  // socket neither sends nor answers it, as a peer that does not know it.
  void set_done_signal(bool on) { m_doneSignal.store(on); }

  int write(const std::string& data);
  int write(const char* data, int len);
  int write(const char* data, int len, std::string dname_base);
  int write(const uint8_t* data, int len);
  int write(const uint8_t* data, int len, std::string dname_base);

  // Bytes copied (>= 1 for buf_sz >= 1); 0 at end of stream (the peer wrote an empty message
  // and every earlier byte has been read); -1 once the socket is closed.
  int read(char* data, int buf_sz);
  // The same read with no copy out: the bytes are handed to sink where they lie
  // (R_Queue::take_with; R_Queue::TAKE_SINK_FAILED when sink failed). direct, when given, must
  // never block: a small message that comes while this read waits is handed to it on the face
  // thread as it arrives (what it leaves is read on as usual), so that passing it on does not wait
  // for this thread to wake.
  int read_with(int max, const std::function<int(const char*, int)>& sink,
                const std::function<int(const char*, int)>* direct = nullptr);
  int close();
  // Ends the stream abortively: the peer is told with a reset signal, readers return -1, pending
  // fetches are dropped and the face shuts down without waiting for them (only for the reset's
  // answer, about a second at most). Returns 0; a closed socket returns at once.
  int abort();
  // Why the stream ended (StreamEnd::Open while it runs): after read returned -1, whether that
  // was a reset, a vanished peer, a fetch that gave up, a broken link or a local close.
  StreamEnd ending() const { return m_end.load(); }
  // Blocks until the stream ended abortively or the socket was closed here, or until timeout_ms
  // passed (-1: no limit); returns ending().
  StreamEnd wait_end(int timeout_ms = -1);

  // Exactly one whole message (the bytes of one peer write), blocking until one is at the head of
  // the ring; returns its length, or -1 once the socket is closed. Must not be mixed with a
  // concurrent read() on the same socket. Used where message boundaries matter (rendezvous).
  // With timeout_ms >= 0, R_Queue::TAKE_TIMED_OUT when no message came in that time.
  int read_message(std::string& out, int timeout_ms = -1);

  // Keyed connections (ndn_socket_secure.cpp). From set_send_channel on, every segment,
  // announcement and signal this socket sends is sealed or signed with that channel; from
  // set_receive_channel on, every one it receives must pass that channel's check (a failure is
  // traced and dropped). Null: as without keys. Any thread.
  void set_send_channel(std::shared_ptr<const secure::Channel> channel);
  void set_receive_channel(std::shared_ptr<const secure::Channel> channel);

  // Not part of the stream protocol: what the owner needs to report start-up failures.
  // Face connection result (checked at construction).
  ndn::Status face_status() const;
  // Blocks until the registration of the listen prefix succeeded (OK), was refused, or the
  // timeout passed; the message carries the forwarder's reason.
  ndn::Status wait_registered(int timeout_ms);
  // In a forked child: drop the inherited link to the forwarder (no shutdown on the wire).
  void forget_after_fork();
  // In a forked child: whether every socket's face thread was parked at the fork (none held a
  // lock then), so that the child may go on in this copy rather than exec a fresh image.
  static bool fork_was_quiet();

  // Send window: the segments this socket keeps to answer its peer's fetches stay within
  // window_bytes (write blocks until they fit), and are let go keep_ms after their last fetch,
  // or after the peer stopped fetching anything. Defaults: 16 MB, 40 s.
  void set_send_limits(size_t window_bytes, int keep_ms);
  // Waits until the peer has fetched every segment written so far (false on timeout or close):
  // tells a peer that never asked from one that is slow to answer.
  bool wait_fetched(int timeout_ms);
  // Bytes of segments held for the peer's fetches, and those not fetched yet.
  size_t send_held_bytes() const;
  size_t send_unfetched_bytes() const;

private:
  void onInterest(const ndn::InterestFilter& filter, const ndn::Interest& interest);
  void onData(const ndn::Interest& interest, const ndn::Data& data);
  void onData_pre(const ndn::Interest& interest, const ndn::Data& data);
  void onNack(const ndn::Interest& interest, const ndn::lp::Nack& nack);
  void onNack_pre(const ndn::Interest& interest, const ndn::lp::Nack& nack);
  void onTimeout(const ndn::Interest& interest);
  void onTimeout_pre(const ndn::Interest& interest);
  void onRegisterFailed(const ndn::Name& prefix, const std::string& reason);
  // Whether the message that an announcement of ours named has segments nobody fetched yet.
  bool announcedUnfetched(const ndn::Interest& announcement);
  static void* run(void* param);
  int makeData(uint32_t seq, uint32_t seq_first, uint32_t len, const char* data, int datalen, char* resultData);
  int parseData(const char* dataSeg, int datalen, char* rawdata);
  // Puts the pkt_n segments of one message under base (which ends in '/'); false when one
  // could not be made (traced), and the message was cut short.
  // firstWire (when set) gets the first segment's Data packet as put.
  bool putSegments(const std::string& base, const char* data, int len, uint32_t pkt_n, uint32_t seq_first,
                   ndn::Block* firstWire = nullptr);

  // Expresses on m_face with the fetch (pre == false) or announcement handler family.
  void express(const ndn::Interest& interest, bool pre);
  // The shared retry step of onNack, onNack_pre and onTimeout.
  void retry(const ndn::Interest& failed, bool pre, bool nacked);
  void closeForRefusal();
  // Answers a fetch for one of our own segments from the send window; false when not held.
  bool answerFetch(const ndn::Interest& interest);
  void scheduleStoreExpiry();
  // Whether an announcement from this segment base counts (a refusal is traced).
  bool admitSender(const std::string& base);

  // Messages carried in their announcement (ndn_socket_inline.cpp): the segment content on
  // unkeyed streams, the sealed Data packet (wire, as put) on keyed ones. What a one-segment
  // message appends to its range text ("" for none); and whether a received one was taken (then
  // nothing is fetched; key is the current stream of qp).
  std::string inlineSuffix(uint32_t seq, const char* data, int len, const ndn::Block& wire);
  bool takeInline(const std::string& key, const ndn::Block& params, const AnnouncedRange& range);
  // An announcement of ours was answered: an inline message in it counts as fetched.
  void inlineAnswered(const ndn::Interest& announcement);

  // Keyed connections (ndn_socket_secure.cpp). The content set and the Data signed; false
  // (traced) when that failed.
  bool sealSegment(ndn::Data& data, const char* content, int size);
  // The send channel's one-pass segment signer (null: no channel); sealer gets the channel when
  // it encrypts (then each segment is made with encodeSealed), null otherwise.
  std::unique_ptr<ndn::security::PortionSigner> keyedSigner(std::shared_ptr<const secure::Channel>& sealer);
  // One encrypted segment laid out in one pass: header and payload sealed straight into it.
  ndn::Status encodeSealed(const ndn::DataEncoder& encoder, const secure::Channel& sealer, const std::string& last,
                           ndn::ByteRange header, ndn::ByteRange payload, ndn::security::PortionSigner& signer,
                           ndn::Block& out);
  // Signs an outgoing Interest with the send channel; nothing without one.
  bool signOutgoing(ndn::Interest& interest);
  // A received announcement or signal passes the receive channel (a refusal is traced).
  bool admitSigned(const ndn::Interest& interest, const char* what);
  // The plain content of a received segment; false (traced) when it must be dropped.
  bool openSegment(const ndn::Data& data, ndn::Buffer& scratch, const char*& bytes, size_t& size);
  void traceRefused(const ndn::Name& segment, const std::string& why);
  // A fetched segment's plain content goes to reassembly, or (refused) it is fetched again.
  void segmentOpened(const ndn::Interest& interest, const char* bytes, size_t size, std::shared_ptr<const void> owner);
  void segmentRefused(const ndn::Interest& interest);
  // Goes on with the segments the opener's thread has opened (face thread).
  void takeOpened();

  // Stream endings (ndn_socket_end.cpp).
  void onSignal(const ndn::Interest& interest, uint32_t type);
  // An empty Data for an Interest that was heard (ndn_socket_answer.cpp).
  void answerHeard(const ndn::Interest& interest);
  // The answer to the announcement being taken, if it is still to go (face thread).
  void answerPending();
  // The first abortive ending wins; readers are woken. True when this call set it.
  bool endStream(StreamEnd why, const std::string& detail);
  bool peerLost() const;
  void noteNack(const ndn::Interest& interest, const ndn::lp::Nack& nack);
  void notePeerHeard(const std::string& streamKey);
  void notePeerEnded(const std::string& streamKey);
  bool isPeerStream(const std::string& streamKey);
  void startWatch();
  // close lingers for its reader: the watch goes on meanwhile, with a probe at once.
  void watchWhileLingering();
  // The reader side of done: sent (face thread) once the peer's stream reached its end with
  // every segment before it here; again when an attempt is not answered, a few times at most.
  // stopDone (any thread) ends the attempts, so that they never hold up a close.
  void sendDoneIfComplete();
  void expressDone();
  void stopDone();
  void tick();
  std::string peerPrefix();

  // Fetch scheduling (ndn_socket_fetch.cpp).
  void queueFetches(const std::string& key, const std::string& base, int first, int last);
  void pumpFetches();
  // pumpFetches and the stall check after a fetch ended: inside the face's handlers once for
  // all of them, from the after-handlers hook (pumpDeferred); elsewhere at once.
  void pumpAfterFetch();
  void pumpDeferred();
  // A fetch ended: Data came (gaveUp false) or its retries are used up.
  void fetchEnded(const ndn::Name& name, bool gaveUp);
  void failIfStalledAfterPeer();
  // A fetch attempt timed out: the path is told (see CongestionWindow).
  void fetchTimedOut(const ndn::Interest& interest);
  // A timed-out fetch's retry goes out while fewer fetches than the path's window are pending;
  // otherwise it waits its turn, before any new fetch: retries of a burst sent into congestion
  // must not keep it up.
  void retryWhenRoom(const ndn::Interest& interest);
  void expressDeferred();
  // Early resends (ndn_socket_rto.cpp): an attempt was expressed, its Data came, the fetch
  // ended, an attempt ended by Nack or timeout; attempt `token` is resent, after its RTO
  // (byTimer) or because fetches sent after it were answered (resendLost finds those).
  struct Flight;
  void trackFetch(const ndn::Interest& interest, const ndn::PendingInterestHandle& handle);
  void armResend(const std::string& key, Flight& f);
  // The attempt waits in line behind answers still coming: its timer goes again one RTO on.
  void rearmResend(const std::string& key, Flight& f);
  // Whether the round trip shows a queue, held against the least round trip of this socket or
  // of any of the process's sockets to the same peer process (m_floor).
  bool queueOnPath() const;
  void fetchAnswered(const ndn::Interest& interest);
  void resendLost(std::chrono::steady_clock::time_point now);
  void forgetFetch(const ndn::Name& name);
  void attemptEnded(const ndn::Interest& interest);
  // Its Data came and waits in the segment opener: the attempt is no longer pending at the face,
  // so nothing may withdraw it (and count it out a second time) before the result is taken.
  void attemptAnswered(const ndn::Interest& interest);
  void resendEarly(const std::string& key, uint64_t token, bool byTimer);
  std::string listenPrefix();
  ndn::security::SigningInfo registrationSigner();
  // fork() while a face thread is inside the allocator (or holds any lock) can leave the child
  // deadlocked; around every fork each live socket's face thread waits in a timer callback.
  static void forkPrepare();
  static void forkParent();
  static void forkChild();

  pthread_t m_tid;
  std::string maddr;
  std::string daddr;
  std::string faddr;
  uint32_t seq;
  QueuePool qp;
  std::string start_ts;
  std::atomic<bool> state;
  ndn::Face m_face;
  ndn::KeyChain m_keyChain;
  ndn::security::DigestSha256Signer m_digest;  // the writing thread's

  ndn::Status m_faceStatus;
  bool m_threadStarted = false;
  std::atomic<bool> m_running{false};   // the face thread is in its event loop
  bool m_forgotten = false;
  // Interests expressed and retries scheduled whose outcome has not come yet; close waits for 0.
  std::atomic<int> m_outstanding{0};
  std::mutex m_mutex;                  // guards maddr (read by onNack_pre) and the registration
  std::condition_variable m_regCond;
  int m_regState = 0;                  // 0 not listening, 1 waiting, 2 registered, 3 refused
  std::string m_regReason;
  SegmentStore m_store;  // what we wrote, until the peer has fetched it

  ndn::security::SigningInfo m_signer;  // the registration's; made by listen
  bool m_ownSigner = false;

  FetchWindow m_window;                // face thread only
  SegmentNames m_names;                // face thread only
  AnnouncedEnds m_announced;           // face thread only: to fetch what a lost announcement named
  CongestionWindow m_path;             // face thread only: how much of m_window the path takes
  size_t m_activeFetches = 0;          // face thread only: fetch Interests pending at the face
  bool m_pumpPending = false;          // face thread only: a fetch ended in this batch of handlers
  std::deque<ndn::Interest> m_deferred;  // face thread only: retries waiting for room
  RttEstimator m_rtt;                  // face thread only: the round trip to the peer
  // face thread only: the least round trip of this process's sockets to the same peer process
  // (see PathFloor), found again when the peer changes; null: none (the table was full)
  PathFloor* m_floor = nullptr;
  std::string m_floorPeer;
  struct Flight {                      // the latest attempt of one fetch
    std::chrono::steady_clock::time_point sentAt;
    std::chrono::milliseconds lifetime{0};
    bool mustBeFresh = false;
    bool retried = false;              // any attempt after the first: no round-trip sample
    int early = 0;                     // resends before the lifetime ran out
    int timerResends = 0;              // of those, after the RTO
    int backoff = 0;                   // of those, with nothing answered meanwhile: doubles the RTO
    int orderResends = 0;              // of those, after later fetches were answered
    bool cut = false;                  // a resend of it cut the congestion window, at cutAt
    std::chrono::steady_clock::time_point cutAt;
    uint64_t token = 0;                // 0: the attempt ended, nothing to withdraw
    bool opening = false;              // its Data came and is being opened: nothing to withdraw
    ndn::PendingInterestHandle handle;
    ndn::scheduler::EventId timer;
  };
  std::unordered_map<std::string, Flight> m_flights;  // face thread only, by fetch name
  uint64_t m_flightToken = 0;          // face thread only
  // face thread only: attempts that may yet be resent on evidence of loss, in the order they
  // went out (by token); the latest-sent fetch answered on its first attempt, and its round trip
  std::map<uint64_t, std::string> m_sendOrder;
  std::chrono::steady_clock::time_point m_lastAnswer{};  // face thread only: the latest fetch's Data
  uint64_t m_orderToken = 0;
  RttEstimator::Duration m_orderRtt{0};
  // face thread only: the RTO times resends once a fetch expressed after the first answer (a
  // token above m_rttFirstToken) was answered on its first attempt (see ndn_socket_rto.cpp)
  uint64_t m_rttFirstToken = 0;
  bool m_rttSettled = false;
  bool m_peerAnswersAnnouncements = false;  // face thread only: one came back answered
  PeerWatch m_watch;                   // face thread only
  PeerFilter m_filter;                 // which senders count; thread-safe
  bool m_peerEnded = false;            // face thread only: the peer's end-of-stream mark came
  std::string m_peerEndedKey;          // face thread only: the stream whose end it was
  bool m_doneSent = false;             // face thread only: done went for that end
  int m_doneAttempts = 0;              // face thread only
  ndn::PendingInterestHandle m_doneHandle;  // face thread only: the latest attempt
  std::atomic<bool> m_doneStopped{false};   // stopDone ran: no attempt any more
  std::atomic<bool> m_doneSignal{true};     // set_done_signal
  std::atomic<bool> m_endWritten{false};    // our end-of-stream mark was written
  uint64_t m_probes = 0;               // face thread only
  std::chrono::steady_clock::time_point m_capTraced{};  // face thread only
  std::atomic<StreamEnd> m_end{StreamEnd::Open};
  std::atomic<bool> m_ticking{false};
  std::atomic<bool> m_lingering{false};  // close waits for the reader's fetches
  std::atomic<bool> m_aborted{false};  // abort() ran: nothing more is written
  std::atomic<bool> m_inline{false};   // set_inline_messages
  // daddr, start_ts and the own segment base as other threads see them, under m_mutex (empty
  // peer: no destination yet).
  std::string m_peer;
  std::string m_peerStamp;
  std::string m_ownBase;
  std::condition_variable m_endCond;   // with m_mutex: the stream ended or the socket closed
  // Read and replaced with std::atomic_load/store: any thread.
  std::shared_ptr<const secure::Channel> m_sendChannel;
  std::shared_ptr<const secure::Channel> m_recvChannel;
  uint64_t m_badSegments = 0;          // face thread only: segments refused by the receive channel
  uint64_t m_keyedSegments = 0;        // face thread only: keyed segments received before the opener
  std::unique_ptr<SegmentOpener> m_opener;  // made by the face thread; its thread opens keyed segments
  std::vector<SegmentOpener::Opened> m_openedBatch;  // face thread only: the batch takeOpened goes through
  uint64_t m_badInterests = 0;         // face thread only: announcements and resets refused by it
  const ndn::Interest* m_answerPending = nullptr;  // face thread only: see onInterest
};
