// Multicast strategy: an Interest goes to every next hop that is up, except the face it came
// from; with no such next hop the Interest is dropped without a Nack (as NFD's multicast
// strategy does). Retransmissions are suppressed like best-route's (10 ms doubling to 250 ms),
// then go to every next hop again. Nacks: passed on once every upstream has Nacked.
// Stateless; one instance serves every prefix that chooses it.
#pragma once
#include "forwarder/fw/strategy.hpp"

namespace fwd {

class MulticastStrategy : public Strategy {
public:
  void afterReceiveInterest(StrategyHost& host, FaceId ingress, PitEntry& entry, const FibEntry* fib, TimePoint now) override;
  void afterReceiveNack(StrategyHost& host, FaceId ingress, ndn::lp::NackReason reason, PitEntry& entry, TimePoint now) override;
};

} // namespace fwd
