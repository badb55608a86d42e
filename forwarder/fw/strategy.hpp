// Forwarding strategy. The strategy decides where an Interest goes; the forwarder does the
// sending through StrategyHost.
#pragma once
#include "forwarder/table/pit.hpp"
#include "forwarder/table/rib.hpp"

#include "ndn/lp/nack.hpp"

namespace fwd {

class StrategyHost {
public:
  virtual ~StrategyHost() = default;
  virtual void sendInterest(PitEntry& entry, FaceId upstream) = 0;
  virtual void sendNack(PitEntry& entry, FaceId downstream, ndn::lp::NackReason reason) = 0;
  // Nacks every downstream with an unexpired in-record, then ends the entry.
  virtual void nackAllAndFinish(PitEntry& entry, ndn::lp::NackReason reason) = 0;
  // Ends the entry at once (no Data will be waited for).
  virtual void rejectPendingInterest(PitEntry& entry) = 0;
  virtual bool faceUp(FaceId face) const = 0;
  // Whether the entry's Interest may go to this upstream: the face is up and the name's scope
  // lets it leave there.
  virtual bool mayForwardTo(const PitEntry& entry, FaceId upstream) const = 0;
};

class Strategy {
public:
  virtual ~Strategy() = default;
  virtual void afterReceiveInterest(StrategyHost& host, FaceId ingress, PitEntry& entry, const FibEntry* fib, TimePoint now) = 0;
  virtual void afterReceiveNack(StrategyHost& host, FaceId ingress, ndn::lp::NackReason reason, PitEntry& entry, TimePoint now) = 0;
};

// Lowest-cost next hop other than the ingress face; NoRoute when none; retransmissions are
// suppressed for an interval that starts at 10 ms and doubles up to 250 ms.
class BestRouteStrategy : public Strategy {
public:
  void afterReceiveInterest(StrategyHost& host, FaceId ingress, PitEntry& entry, const FibEntry* fib, TimePoint now) override;
  void afterReceiveNack(StrategyHost& host, FaceId ingress, ndn::lp::NackReason reason, PitEntry& entry, TimePoint now) override;
};

} // namespace fwd
