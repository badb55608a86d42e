/*
 * Grows a window on each delivery and halves it on a timeout, at most once per loss event.
 */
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
  // A window of 100 falls to 50; with the default limits, 6 falls to 4.
  m_ssthresh = std::max(m_cwnd / 2, m_limits.min);
  m_cwnd = m_ssthresh;
  m_lastCut = now;
  m_cut = true;
  return true;
}
