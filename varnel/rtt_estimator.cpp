/*
 * Folds round-trip samples into running averages and makes a clamped timeout from them.
 */
#include "varnel/rtt_estimator.hpp"

#include <algorithm>

void RttEstimator::addSample(Duration rtt)
{
  if (rtt < Duration::zero())
    rtt = Duration::zero();
  if (m_samples++ == 0) {
    m_min = rtt;
    m_srtt = rtt;
    m_rttvar = rtt / 2;
    return;
  }
  m_min = std::min(m_min, rtt);
  Duration diff = m_srtt > rtt ? m_srtt - rtt : rtt - m_srtt;
  // Uses the old m_srtt, so it precedes that update: srtt 100 ms, rttvar 50 ms and rtt 180 ms give
  // 57.5 ms, then srtt 110 ms.
  m_rttvar = (3 * m_rttvar + diff) / 4;
  m_srtt = (7 * m_srtt + rtt) / 8;
}

RttEstimator::Duration RttEstimator::rto() const
{
  if (m_samples == 0)
    return m_limits.initial;
  Duration r = m_srtt + std::max(m_limits.granularity, 4 * m_rttvar);
  return std::clamp(r, m_limits.min, m_limits.max);
}
