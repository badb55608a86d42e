// SendQueue: the packets a Face has handed over that its link has not taken yet, in two lanes.
//
// Interests (with Nacks and management commands) go before Data at every packet boundary, so a
// face whose Data the forwarder reads slowly still gets its own Interests out. Data is written
// only while the kernel holds less than `dataShare` bytes of the link's unsent bytes, which keeps
// the rest of the kernel buffer for Interests: when the forwarder stops reading this face,
// its Interests still fit in. Writes never block. Not thread-safe: the owner (FaceLink) locks.
#pragma once
#include "ndn/block.hpp"
#include "ndn/status.hpp"

#include <cstddef>
#include <deque>

namespace ndn {
namespace face {

class SendQueue {
public:
  enum Lane { INTEREST = 0, DATA = 1 };

  void push(Lane lane, Buffer packet);
  // Writes what the socket takes now. OK, or the link's error.
  Status flush(int fd);
  bool empty() const { return m_q[INTEREST].empty() && m_q[DATA].empty(); }
  size_t bytes(Lane lane) const { return m_bytes[lane]; }
  // The last flush stopped because of the Data share, not because the socket was full.
  bool heldBack() const { return m_heldBack; }
  void clear();
  // Kernel bytes that Data may take; 0 means no limit.
  void setDataShare(size_t bytes) { m_dataShare = bytes; }

private:
  bool pickNext(int fd);

  std::deque<Buffer> m_q[2];
  size_t m_bytes[2] = {0, 0};
  int m_current = -1;     // lane of the packet partly written, or -1
  size_t m_offset = 0;    // bytes of that packet already written
  size_t m_dataShare = 0;
  bool m_heldBack = false;
};

} // namespace face
} // namespace ndn
