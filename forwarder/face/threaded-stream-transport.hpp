// ThreadedStreamTransport: a connected stream socket (an application's Unix face) whose I/O runs
// on a face I/O thread. That thread reads, cuts the bytes into packets and decodes them, then
// hands each read's packets to the forwarding thread as one batch (onDecoded), run by itself
// in that thread's place when it is free (EventLoop::runInline); it also writes the send queue
// out. The forwarding thread sees the same Transport as StreamTransport gives:
// send queue bound and bytes, queued-copy lookup, read pausing, receipts, close.
//
// Reading stays in step with the forwarding thread: the I/O thread reads on while less than
// MAX_UNHANDLED bytes wait to be handled, and a pause takes effect before its next read, so a
// paused face is read at most that much further than by the single-threaded forwarder (what
// was read is still handled).
// A receipt is reported exactly once on the forwarding thread: after its packet was written,
// or when the queue is discarded (close, peer gone).
//
// Thread contract: every public member is called on the forwarding thread (`home`, or a thread
// running in its place under its loop's lock), where all callbacks run too, except send, congestionQueueBytes and isQueued, which the forwarding shards
// also call (one at a time, under their face's send lock). The socket belongs to the I/O thread (`io`) from construction until the
// I/O thread closes it after close(). Both loops must outlive the transport's last posted call:
// main destroys the I/O threads after the forwarder.
#pragma once
#include "forwarder/face/transport.hpp"

#include <memory>
#include <string>

namespace fwd {

class ThreadedStreamTransport : public Transport {
public:
  static constexpr size_t MAX_UNHANDLED = 256 * 1024;

  ThreadedStreamTransport(EventLoop& home, EventLoop& io, int fd, std::string description, bool local,
                          size_t maxSendQueue);
  ~ThreadedStreamTransport() override;
  ThreadedStreamTransport(const ThreadedStreamTransport&) = delete;
  ThreadedStreamTransport& operator=(const ThreadedStreamTransport&) = delete;

  void setCallbacks(Callbacks cb) override;
  bool send(SharedBuffer packet, SendReceipt receipt = {}) override;
  size_t sendQueueBytes() const override;
  size_t congestionQueueBytes() const override;
  bool isQueued(const SharedBuffer& packet) const override;
  void setReadPaused(bool paused) override;
  void close() override;
  std::string describe() const override;
  bool isLocal() const override;
  EventLoop* heapLoop() const override;
  bool sendsFromAnyThread() const override { return true; }

  struct Link;  // the state both threads share

private:
  std::shared_ptr<Link> link_;
};

} // namespace fwd
