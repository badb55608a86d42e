// The Nack handling both built-in strategies share: wait while some upstream may still answer,
// then pass the least severe reason to every downstream and end the entry.
#pragma once
#include "forwarder/fw/strategy.hpp"

namespace fwd {

void nackWhenAllUpstreamsNacked(StrategyHost& host, PitEntry& entry, TimePoint now);

} // namespace fwd
