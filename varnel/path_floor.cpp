#include "varnel/path_floor.hpp"

#include <functional>

namespace {

PathFloor g_slots[PathFloor::kSlots];

} // namespace

std::string PathFloor::keyOf(const std::string& peerPrefix)
{
  size_t slash = peerPrefix.rfind('/');
  if (slash == std::string::npos)
    return peerPrefix;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // A component that starts with the connection's number ("5-ab12") is the connection's own.
  if (slash + 1 < peerPrefix.size() && digit(peerPrefix[slash + 1]))
    return peerPrefix.substr(0, slash + 1);
  // One that counts at its end ("server12") is the peer process's name and the count.
  size_t end = peerPrefix.size();
  while (end > slash + 1 && digit(peerPrefix[end - 1]))
    --end;
  return peerPrefix.substr(0, end);
}

PathFloor* PathFloor::floorFor(const std::string& peerPrefix)
{
  uint64_t h = std::hash<std::string>()(keyOf(peerPrefix));
  if (h == 0)
    h = 1;   // 0 marks a free slot
  for (size_t i = 0; i < kSlots; ++i) {
    PathFloor& s = g_slots[(h + i) % kSlots];
    uint64_t k = s.m_key.load(std::memory_order_acquire);
    if (k == h)
      return &s;
    if (k == 0) {
      if (s.m_key.compare_exchange_strong(k, h, std::memory_order_acq_rel) || k == h)
        return &s;
    }
  }
  return nullptr;
}

void PathFloor::lower(Duration rtt)
{
  int64_t us = rtt.count();
  if (us <= 0)
    return;
  int64_t cur = m_least.load(std::memory_order_relaxed);
  while ((cur == 0 || us < cur) && !m_least.compare_exchange_weak(cur, us, std::memory_order_relaxed)) {
  }
}
