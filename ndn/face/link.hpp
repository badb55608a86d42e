// FaceLink: the Face's stream to the forwarder — the descriptor, the send queue in front of it
// and the framing of what comes back.
//
// The descriptor is opened, shut down and closed only under the link's lock, so a shutdown from
// one thread never hits a number that another thread has closed and the system has reused.
// Sending never blocks the face thread: packets are queued (Interests before Data, see
// SendQueue) and written as the socket takes them, by the sender at once and by the face thread
// on POLLOUT. Only an application thread whose Data backlog is over DATA_QUEUE_MAX waits, and
// it waits writing itself, so a face with no event loop still drains.
// Any thread may call every operation but read(), which is for the face thread.
#pragma once
#include "ndn/face/send-queue.hpp"
#include "ndn/status.hpp"
#include "ndn/transport/stream-transport.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace ndn {
namespace face {

class FaceLink {
public:
  static constexpr size_t DATA_QUEUE_MAX = size_t(4) << 20;

  FaceLink() = default;
  FaceLink(const FaceLink&) = delete;
  FaceLink& operator=(const FaceLink&) = delete;

  // Opens the stream to uri. The link can be opened once.
  Status open(const std::string& uri);
  bool isOpen() const { return m_fd.load() >= 0; }
  // The descriptor for the face thread's poll (-1 when none).
  int pollFd() const { return m_fd.load(); }

  // Queues one whole packet (its buffer is shared, not copied) and writes what the socket takes now. mayWait: the caller is not the
  // face thread and may wait while the Data lane is over its bound. An error means the link
  // failed. left tells whether bytes stay queued on a queue that was empty before
  // (the face thread must start watching POLLOUT; with an older backlog it already does).
  Status send(SendQueue::Lane lane, const Block& packet, bool mayWait, bool& left)
  {
    return send(lane, &packet, 1, mayWait, left);
  }
  // The same for n packets at once (one lock, one write for as many as the socket takes).
  Status send(SendQueue::Lane lane, const Block* packets, size_t n, bool mayWait, bool& left);
  // Face thread, while it handles what it read: only queues (flush() writes the lot at once).
  void queue(SendQueue::Lane lane, const Block& packet);
  // Face thread: writes what the socket takes now.
  Status flush();
  // What the face thread's poll should wait for: POLLOUT (watchOut), or a short nap while Data
  // is held back on a link whose POLLOUT does not mean room for it (napMs > 0).
  void writeInterest(bool& watchOut, int& napMs) const;
  // Writes what is queued for up to limit (a face's last words before shutdown).
  void drain(std::chrono::milliseconds limit);
  size_t queuedBytes() const;
  // SendQueue::dataPushed and dataWritten, read together.
  void dataProgress(uint64_t& pushed, uint64_t& written) const;

  // Face thread: cuts what arrived into elements for handler (see FrameReader).
  Status read(const std::function<bool(const uint8_t*, size_t)>& handler);

  // Ends both directions; the descriptor stays open for whoever polls it. Drops the queue.
  void shutdown();
  // Closes the descriptor (the face thread on its way out, or anyone when no loop runs).
  void close();
  // After fork: closes this process's copy without locks (the lock may have been copied held).
  void forgetAfterFork();

private:
  mutable std::mutex m_mutex;
  std::atomic<int> m_fd{-1};
  bool m_down = false;        // shut down: nothing more is queued or written
  bool m_unix = false;        // POLLOUT means the kernel queue is under a quarter of its buffer
  SendQueue m_queue;
  // Face thread only. 64 KiB: eight segments per read instead of one.
  transport::FrameReader m_reader{"the forwarder", size_t(64) << 10};
};

} // namespace face
} // namespace ndn
