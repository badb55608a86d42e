#include "forwarder/fw/strategy.hpp"
#include "forwarder/fw/process-nack.hpp"

#include <algorithm>

namespace fwd {

namespace {
constexpr auto MAX_SUPPRESSION = std::chrono::milliseconds(250);
} // namespace

void BestRouteStrategy::afterReceiveInterest(StrategyHost& host, FaceId ingress, PitEntry& entry, const FibEntry* fib, TimePoint now)
{
  std::vector<NextHop> eligible;
  if (fib != nullptr)
    for (auto& h : fib->nextHops)
      if (h.face != ingress && host.mayForwardTo(entry, h.face))
        eligible.push_back(h);

  if (!entry.hasPendingOut(now)) {
    // a new Interest (or one whose upstreams all answered or expired)
    if (eligible.empty()) {
      host.sendNack(entry, ingress, ndn::lp::NackReason::NO_ROUTE);
      host.rejectPendingInterest(entry);
      return;
    }
    host.sendInterest(entry, eligible.front().face);
    return;
  }

  // retransmission: suppressed within the interval since the last forwarding
  TimePoint last{};
  for (auto& o : entry.out)
    last = std::max(last, o.lastSent);
  if (now < last + entry.suppression)
    return;
  entry.suppression = std::min<Clock::duration>(entry.suppression * 2, MAX_SUPPRESSION);
  if (eligible.empty())
    return;  // the pending upstream may still answer
  // an upstream not tried yet, else the one used longest ago
  for (auto& h : eligible) {
    if (entry.findOut(h.face) == nullptr) {
      host.sendInterest(entry, h.face);
      return;
    }
  }
  const NextHop* oldest = nullptr;
  TimePoint oldestTime = TimePoint::max();
  for (auto& h : eligible) {
    OutRecord* o = entry.findOut(h.face);
    if (o != nullptr && o->lastSent < oldestTime) {
      oldestTime = o->lastSent;
      oldest = &h;
    }
  }
  if (oldest != nullptr)
    host.sendInterest(entry, oldest->face);
}

void BestRouteStrategy::afterReceiveNack(StrategyHost& host, FaceId, ndn::lp::NackReason, PitEntry& entry, TimePoint now)
{
  nackWhenAllUpstreamsNacked(host, entry, now);
}

} // namespace fwd
