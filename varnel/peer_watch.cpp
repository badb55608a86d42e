/*
 * Judges whether a peer is gone from two timestamps, the first unanswered NoRoute and the last
 * activity, which hearing from the peer and sending probes both move.
 */
#include "varnel/peer_watch.hpp"

void PeerWatch::start(Clock::time_point now)
{
  m_watching = true;
  m_haveNoRoute = false;
  m_lastActivity = now;
}

void PeerWatch::heard(Clock::time_point now)
{
  m_haveNoRoute = false;
  m_lastActivity = now;
}

bool PeerWatch::noRoute(Clock::time_point now, bool forProbe)
{
  if (!m_watching)
    return false;
  if (!m_haveNoRoute) {
    m_haveNoRoute = true;
    m_firstNoRoute = now;
    // With the default timing this sets the last activity 1100 ms back, so the next probe falls
    // due in 900 ms, just when a second NoRoute can count.
    if (forProbe)
      m_lastActivity = now - m_timing.probeEvery + m_timing.noRouteSpan;
    return false;
  }
  return now - m_firstNoRoute >= m_timing.noRouteSpan;
}

bool PeerWatch::probeDue(Clock::time_point now)
{
  if (!m_watching || now - m_lastActivity < m_timing.probeEvery)
    return false;
  m_lastActivity = now;
  return true;
}

void PeerWatch::probeSoon(Clock::time_point now)
{
  m_lastActivity = now - m_timing.probeEvery;
}
