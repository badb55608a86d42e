// SendQueue: the packets a Face has handed over that its link has not taken yet, in two lanes.
//
// Interests (with Nacks and management commands) go before the Data of other threads at every
// packet boundary, so a face whose Data the forwarder reads slowly still gets its fetches out;
// they never overtake Data that their own thread handed over earlier (an announcement must not
// arrive before the segments it names). Data is written only while the kernel holds less than
// `dataShare` bytes of the link's unsent bytes, which keeps the rest of the kernel buffer for
// Interests: when the forwarder stops reading this face, its Interests still fit in. Writes
// never block. A flush hands the kernel many packets in one sendmsg (in exactly the order
// above, each whole and in one piece on the stream), and a queued packet shares the buffer the
// caller encoded it in: nothing is copied on the way to the socket. Not thread-safe: the owner
// (FaceLink) locks.
#pragma once
#include "ndn/block.hpp"
#include "ndn/status.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <thread>

namespace ndn {
namespace face {

class SendQueue {
public:
  enum Lane { INTEREST = 0, DATA = 1 };

  // who: the thread that hands the packet over (its packets keep their order).
  // packet is one whole encoded element; its buffer is shared, not copied.
  void push(Lane lane, const Block& packet, std::thread::id who);
  // Writes what the socket takes now. OK, or the link's error.
  Status flush(int fd);
  bool empty() const { return m_q[INTEREST].empty() && m_q[DATA].empty(); }
  size_t bytes(Lane lane) const { return m_bytes[lane]; }
  // Data packets pushed so far, and of those the ones written whole (they leave in order).
  uint64_t dataPushed() const { return m_dataPushed; }
  uint64_t dataWritten() const { return m_dataDone; }
  // The last flush stopped because of the Data share, not because the socket was full.
  bool heldBack() const { return m_heldBack; }
  void clear();
  // Kernel bytes that Data may take; 0 means no limit.
  void setDataShare(size_t bytes) { m_dataShare = bytes; }

private:
  static constexpr size_t MAX_BATCH = 64;   // packets per sendmsg

  struct Packet {
    ConstBufferPtr buffer;   // keeps the bytes alive
    const uint8_t* wire;
    size_t size;
    uint64_t after;   // Interest: the last Data of its thread queued before it; Data: its number
    std::thread::id who;
  };
  // A packet of this flush: its lane and index in that lane's queue.
  struct Pick {
    int lane;
    size_t index;
  };
  // The packets the next sendmsg writes, in order, starting with a partly written one.
  size_t pickBatch(int fd, Pick* picks);
  // Takes n written bytes off the picked packets; the last one may stay partly written.
  void consume(const Pick* picks, size_t count, size_t n);
  void finishData();

  std::deque<Packet> m_q[2];
  size_t m_interestAt = 0;   // index of the Interest being written
  uint64_t m_dataPushed = 0, m_dataDone = 0;
  std::map<std::thread::id, uint64_t> m_lastData;   // threads with Data not yet written
  size_t m_bytes[2] = {0, 0};
  int m_current = -1;     // lane of the packet partly written, or -1
  size_t m_offset = 0;    // bytes of that packet already written
  size_t m_dataShare = 0;
  bool m_heldBack = false;
};

} // namespace face
} // namespace ndn
