#include "forwarder/core/buffer-return.hpp"

namespace fwd {

BufferReturn::BufferReturn(EventLoop& home) : home_(home), pending_(std::make_shared<Pending>()) {}

BufferReturn::~BufferReturn() { flush(); }

void BufferReturn::give(EventLoop* heap, std::shared_ptr<const void> buf)
{
  if (!buf)
    return;
  // use_count is exact for the last owner on this thread: nobody else can add a reference to a
  // buffer that only we hold
  if (heap == nullptr || buf.use_count() > 1) {
    buf.reset();
    return;
  }
  ++returned_;
  std::vector<std::shared_ptr<const void>>* batch = nullptr;
  for (auto& h : pending_->byHeap)
    if (h.first == heap)
      batch = &h.second;
  if (batch == nullptr) {
    pending_->byHeap.emplace_back(heap, std::vector<std::shared_ptr<const void>>());
    batch = &pending_->byHeap.back().second;
  }
  batch->push_back(std::move(buf));
  if (batch->size() >= BATCH) {
    send(heap, *batch);
    return;
  }
  if (!pending_->flushPosted) {
    pending_->flushPosted = true;
    std::weak_ptr<Pending> weak = pending_;
    // after the current event: one batch's evictions go back in one call
    home_.post([this, weak] {
      if (auto p = weak.lock()) {
        p->flushPosted = false;
        flush();
      }
    });
  }
}

void BufferReturn::send(EventLoop* heap, std::vector<std::shared_ptr<const void>>& batch)
{
  if (batch.empty())
    return;
  auto gone = std::make_shared<std::vector<std::shared_ptr<const void>>>(std::move(batch));
  batch.clear();
  heap->postFromAnyThread([gone] { gone->clear(); });
}

void BufferReturn::flush()
{
  for (auto& h : pending_->byHeap)
    send(h.first, h.second);
}

} // namespace fwd
