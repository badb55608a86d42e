#include "varnel/congestion_window.hpp"

#include <algorithm>

CongestionWindow::CongestionWindow(const Limits& limits)
  : m_limits(limits), m_cwnd(std::clamp(limits.initial, limits.min, limits.max)), m_ssthresh(limits.max)
{
}

void CongestionWindow::delivered()
{
  if (m_cwnd < m_ssthresh)
    m_cwnd += 1;
  else
    m_cwnd += 1 / m_cwnd;
  m_cwnd = std::min(m_cwnd, m_limits.max);
}

bool CongestionWindow::timedOut(Clock::time_point sentAt, Clock::time_point now)
{
  if (m_cut && sentAt < m_lastCut)
    return false;  // sent into the congestion that the last cut answered
  m_cwndBefore = m_cwnd;
  m_ssthreshBefore = m_ssthresh;
  m_ssthresh = std::max(m_cwnd / 2, m_limits.min);
  m_cwnd = m_ssthresh;
  m_lastCut = now;
  m_cut = true;
  return true;
}

bool CongestionWindow::undo(Clock::time_point cutAt)
{
  if (!m_cut || cutAt != m_lastCut)
    return false;  // no cut, or another came since: that one stands
  m_cwnd = std::max(m_cwnd, m_cwndBefore);
  m_ssthresh = std::max(m_ssthresh, m_ssthreshBefore);
  // the next loss starts an event of its own
  m_cut = false;
  return true;
}

bool CongestionWindow::queueShown(std::chrono::microseconds srtt, std::chrono::microseconds minRtt) const
{
  return srtt.count() > 0 && minRtt.count() > 0 && srtt > minRtt + std::max(minRtt, m_limits.queueAllowance);
}

bool CongestionWindow::lost(Clock::time_point sentAt, Clock::time_point now, std::chrono::microseconds srtt,
                            std::chrono::microseconds minRtt)
{
  bool measured = srtt.count() > 0 && minRtt.count() > 0;
  if (measured && !queueShown(srtt, minRtt))
    return false;  // no queue: the link lost it, not congestion
  return timedOut(sentAt, now);
}
