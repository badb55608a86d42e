// BufferReturn: packet buffers (and decoded Interests) that the forwarding thread is done with go back to the face I/O
// thread whose heap they came from, to be freed there.
//
// A face I/O thread allocates each packet it decodes from its own malloc arena; the content
// store keeps the Data and drops it on the forwarding thread when it evicts it. Freed there, every
// 8 KB buffer took the I/O thread's arena lock while that thread was allocating the next ones:
// under a bulk load a third of the forwarding thread's time went to free() and to waiting for
// that lock. Handed back in batches, the I/O thread frees them in its own arena, uncontended.
//
// A buffer somebody else still holds (a send queue) is only let go of here: whoever drops it
// last frees it. Buffers without a heap loop (faces of the forwarding thread itself) are freed
// at once.
// Thread contract: give and flush on the forwarding thread (`home`). Every heap loop must outlive
// the calls posted to it (main destroys the I/O threads after the forwarder).
#pragma once
#include "forwarder/core/event-loop.hpp"
#include "forwarder/face/transport.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace fwd {

class BufferReturn {
public:
  // Beyond this many buffers for one heap, a batch goes at once rather than after the event.
  static constexpr size_t BATCH = 256;

  explicit BufferReturn(EventLoop& home);
  ~BufferReturn();
  BufferReturn(const BufferReturn&) = delete;
  BufferReturn& operator=(const BufferReturn&) = delete;

  // Takes a packet buffer or a decoded packet; it is freed on `heap`'s thread, or here when heap
  // is null or when another owner still holds it.
  void give(EventLoop* heap, std::shared_ptr<const void> buf);
  // Hands every pending batch to its heap loop now.
  void flush();
  // Buffers handed back so far (for the counters line).
  uint64_t returned() const { return returned_; }

private:
  struct Pending {
    std::vector<std::pair<EventLoop*, std::vector<std::shared_ptr<const void>>>> byHeap;
    bool flushPosted = false;
  };
  void send(EventLoop* heap, std::vector<std::shared_ptr<const void>>& batch);

  EventLoop& home_;
  std::shared_ptr<Pending> pending_;  // a posted flush finds it empty once we are gone
  uint64_t returned_ = 0;
};

} // namespace fwd
