/*
 * Sends an arriving Interest to every next hop the host allows, skipping the ingress face. While
 * an earlier sending is still pending, a repeat goes out only after the entry's suppression
 * interval has passed. Nacks go to the handling shared with the other strategy.
 */
#include "forwarder/fw/multicast-strategy.hpp"
#include "forwarder/fw/process-nack.hpp"

#include <algorithm>

namespace fwd {

namespace {
constexpr auto MAX_SUPPRESSION = std::chrono::milliseconds(250);
} // namespace

void MulticastStrategy::afterReceiveInterest(StrategyHost& host, FaceId ingress, PitEntry& entry, const FibEntry* fib, TimePoint now)
{
  std::vector<FaceId> eligible;
  if (fib != nullptr)
    for (auto& h : fib->nextHops)
      if (h.face != ingress && host.mayForwardTo(entry, h.face))
        eligible.push_back(h.face);

  if (entry.hasPendingOut(now)) {
    // The interval runs from the latest sending on any upstream.
    TimePoint last{};
    for (auto& o : entry.out)
      last = std::max(last, o.lastSent);
    if (now < last + entry.suppression)
      return;
    // 160 ms doubles to 320 and is cut to 250.
    entry.suppression = std::min<Clock::duration>(entry.suppression * 2, MAX_SUPPRESSION);
    for (FaceId f : eligible)
      host.sendInterest(entry, f);
    return;
  }
  if (eligible.empty()) {
    host.rejectPendingInterest(entry);
    return;
  }
  for (FaceId f : eligible)
    host.sendInterest(entry, f);
}

void MulticastStrategy::afterReceiveNack(StrategyHost& host, FaceId, ndn::lp::NackReason, PitEntry& entry, TimePoint now)
{
  nackWhenAllUpstreamsNacked(host, entry, now);
}

} // namespace fwd
