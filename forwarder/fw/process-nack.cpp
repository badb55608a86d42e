/*
 * Scans an entry's out-records once and ends the entry only when a Nack has come and no silent
 * upstream is still within its expiry.
 */
#include "forwarder/fw/process-nack.hpp"

namespace fwd {

void nackWhenAllUpstreamsNacked(StrategyHost& host, PitEntry& entry, TimePoint now)
{
  bool pending = false;
  bool any = false;
  ndn::lp::NackReason least = ndn::lp::NackReason::NONE;
  for (auto& o : entry.out) {
    if (!o.nack) {
      if (o.expiry > now)
        pending = true;
      continue;
    }
    // The first Nack replaces NONE without a comparison.
    if (!any || ndn::lp::isLessSevere(*o.nack, least))
      least = *o.nack;
    any = true;
  }
  if (pending || !any)
    return;
  host.nackAllAndFinish(entry, least);
}

} // namespace fwd
