// SegmentOpener: checks and decrypts a keyed stream's received segments on a thread of its own.
//
// On a keyed connection the reader's face thread would otherwise spend about half its time in
// the HMAC check and the AES-GCM decryption of each segment, and a bulk stream then goes at the
// pace of that one core. The socket's face thread hands each received segment over (submit,
// then handOver for a read's worth) and goes on decoding packets and sending fetches; the
// opener's thread opens the segments with the connection's receive channel, in the order they
// were handed over, and says when results wait (ready); the face thread takes them (take) and
// goes on with each as it would have at once.
//
// Who owns what: the opener owns its thread and the segments between submit and take. A
// segment is its fetch Interest and the received Data's wire (shared, not copied); its result
// shares that wire (a signed-only content stays where it lies) or owns the decrypted bytes,
// whose room the face thread made (so that its own heap frees them). Batches move between the
// threads whole: a hand-over and a take are a swap, not a copy per segment. Memory is bounded
// by the caller: only answers to its own fetches in flight are handed over.
//
// Threads: submit, handOver, take and pending are for one thread (the face thread); ready runs
// on the opener's thread, once for each time results start to wait after a take, and must not
// block for long. The destructor (or stop) waits for the batch being opened and drops the rest.
// The thread starts with the first submit, so a socket that never hands one over has none (the
// server's rendezvous socket, which forks, stays a one-thread socket).
#pragma once
#include "ndn/block.hpp"
#include "ndn/interest.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace secure {
class Channel;
}

class SegmentOpener {
public:
  struct Opened {
    ndn::Interest interest;           // the fetch the segment answered
    ndn::Block wire;                  // the Data as it came
    std::shared_ptr<const secure::Channel> channel;
    bool ok = false;                  // passed the channel's check (and decrypted)
    std::string why;                  // what failed, when not ok
    const char* bytes = nullptr;      // the plain content (size bytes)
    size_t size = 0;
    std::shared_ptr<const void> owner;  // keeps bytes alive
    std::shared_ptr<ndn::Buffer> plain;  // room for decrypted bytes, made by submit
  };

  explicit SegmentOpener(std::function<void()> ready);
  ~SegmentOpener();
  SegmentOpener(const SegmentOpener&) = delete;
  SegmentOpener& operator=(const SegmentOpener&) = delete;

  // Takes one received segment (dataWire: the Data's wire as it came), to be opened with
  // channel; it goes to the thread with the next handOver. False when the opener was stopped or
  // its thread could not be started: the caller opens it itself.
  bool submit(const ndn::Interest& interest, const ndn::Block& dataWire, std::shared_ptr<const secure::Channel> channel);
  // Hands what was submitted since the last call to the thread, in one piece (one lock, and one
  // wake-up when the thread waits): the owner calls it after each batch of packets.
  void handOver();
  // Appends the results that wait, in the order their segments were handed over.
  void take(std::vector<Opened>& out);
  // Handed over and not taken yet.
  size_t pending() const;
  // Ends the thread; what was not opened yet is dropped (pending() counts it no more).
  void stop();

private:
  void run();
  static void open(Opened& segment);

  std::function<void()> m_ready;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::vector<Opened> m_staged;       // submitted, not handed over (the owner's thread only)
  std::vector<Opened> m_jobs;         // handed over, not opened
  std::vector<Opened> m_done;         // opened, not taken
  size_t m_opening = 0;               // being opened now
  bool m_idle = false;                // the thread waits for a job
  bool m_told = false;                // ready was called since the last take
  bool m_stopped = false;
  bool m_started = false;
  std::thread m_thread;
};
