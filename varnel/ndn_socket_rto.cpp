// Ndn_socket: retransmission of fetches before their lifetime runs out. Each fetch attempt is
// expressed with the lifetime of the retry schedule; two things may express it once more, with
// the same lifetime and a fresh nonce, before that lifetime ends:
//
// - a loss seen in the order of arrivals (as TCP's RACK): Data comes back in about the order its
//   fetches went out, so an attempt still unanswered when a fetch expressed after it has been
//   answered, and older than that one's round trip plus a reordering allowance, was lost. This
//   costs one round trip whatever the RTO, and a resend lost again is seen the same way. Samples
//   come only from fetches answered on their first attempt. Late Data never looks lost here:
//   a segment held up behind a loss that a TCP face repairs holds up every one after it too.
// - the RTO (see RttEstimator), for the attempts that nothing comes after (the last ones of a
//   burst): each further such resend of one fetch waits twice as long when nothing at all was
//   answered meanwhile (the path stalled), and none is made once the wait reaches the lifetime.
//
// A resend takes no step of the schedule (its lifetimes and its twelve steps stay as they were);
// the resends of one fetch are bounded (at most MAX_ORDER_RESENDS of the first kind and a few of
// the second), which delays its giving up by a few seconds at most.
//
// The RTO times nothing until it rests on a sound estimate. The first answers of a stream come
// from the head of its first burst of fetches, which waited behind nothing, while the rest of
// that burst waits in line behind it: an RTO of three times the first sample (and at least
// 200 ms) would resend much of the burst's tail that is only queued. So the lifetime alone times
// fetches (the order of arrivals still finds their losses) until a fetch expressed after the
// first answer came has been answered: its round trip includes the queue of the burst, and the
// estimate has taken in the burst's samples. And a timer that comes due tests the RTO of that
// moment, not the one it was armed with: while the samples of a burst grow the RTO grows with
// them, and an attempt not yet older than that waits on.
//
// Each resend tells the congestion window of a loss (once per loss event, see CongestionWindow);
// when the fetch's Data then comes sooner after the resend than three quarters of the least round
// trip measured, it answered the earlier attempt: it was late, not lost, and that cut is taken
// back.
#include "varnel/ndn_socket.hpp"

#include <algorithm>

namespace {
using Clock = std::chrono::steady_clock;
constexpr auto FIRST_FETCH_LIFETIME = std::chrono::milliseconds(1000);
// Resends on evidence of loss, per fetch: losing the same segment this often in a row at even
// 10% loss is one in ten billion; a segment that its writer no longer holds is asked for this
// often, then on the schedule's lifetimes until it is given up.
constexpr int MAX_ORDER_RESENDS = 10;
constexpr int MAX_TIMER_RESENDS = 8;
// Least reordering allowance (a quarter of the least round trip otherwise).
constexpr auto MIN_REORDER = std::chrono::milliseconds(1);
} // namespace

void Ndn_socket::trackFetch(const ndn::Interest& interest, const ndn::PendingInterestHandle& handle)
{
  std::string key = m_names.uriOf(interest.getName());
  Flight& f = m_flights[key];
  f.timer.cancel();
  if (f.token != 0)
    m_sendOrder.erase(f.token);
  f.handle = handle;
  f.sentAt = Clock::now();
  f.retried = f.retried || interest.getInterestLifetime() != FIRST_FETCH_LIFETIME;
  f.mustBeFresh = interest.getMustBeFresh();
  f.lifetime = std::chrono::milliseconds(interest.getInterestLifetime().count());
  f.token = ++m_flightToken;
  f.opening = false;
  if (f.orderResends < MAX_ORDER_RESENDS)
    m_sendOrder.emplace(f.token, key);
  armResend(key, f);
}

void Ndn_socket::rearmResend(const std::string& key, Flight& f)
{
  auto wait = m_rtt.rto() * (1 << f.backoff);
  if (Clock::now() + wait >= f.sentAt + f.lifetime)
    return;  // the lifetime times the attempt from here
  uint64_t token = f.token;
  f.timer = m_face.schedule(std::chrono::duration_cast<std::chrono::nanoseconds>(wait),
                            [this, key, token] { resendEarly(key, token, true); });
}

void Ndn_socket::armResend(const std::string& key, Flight& f)
{
  if (!m_rttSettled || f.timerResends >= MAX_TIMER_RESENDS)
    return;  // no sound round trip yet: the lifetime is the only timer
  // none once the wait reaches the lifetime, which then times the attempt alone
  auto wait = m_rtt.rto() * (1 << f.backoff);
  if (wait >= f.lifetime)
    return;
  auto due = f.sentAt + wait;
  auto now = Clock::now();
  auto in = due > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(due - now) : std::chrono::nanoseconds(0);
  uint64_t token = f.token;
  f.timer = m_face.schedule(in, [this, key, token] { resendEarly(key, token, true); });
}

void Ndn_socket::fetchAnswered(const ndn::Interest& interest)
{
  auto it = m_flights.find(m_names.uriOf(interest.getName()));
  if (it == m_flights.end())
    return;
  Flight& f = it->second;
  auto now = Clock::now();
  auto rtt = std::chrono::duration_cast<RttEstimator::Duration>(now - f.sentAt);
  m_lastAnswer = now;
  bool settled = false;
  if (!f.retried && f.early == 0) {
    if (!m_rtt.hasSample())
      m_rttFirstToken = m_flightToken;  // every fetch expressed so far went before any answer
    else if (!m_rttSettled && f.token > m_rttFirstToken)
      settled = m_rttSettled = true;
    m_rtt.addSample(rtt);
    if (m_floor)
      m_floor->lower(rtt);
    if (f.token > m_orderToken) {
      m_orderToken = f.token;
      m_orderRtt = rtt;
    }
  } else if (f.cut && m_rtt.hasSample() && rtt < m_rtt.minRtt() * 3 / 4) {
    // too soon to answer the latest attempt: an earlier one was answered late
    m_path.undo(f.cutAt);
  }
  f.timer.cancel();
  if (f.token != 0)
    m_sendOrder.erase(f.token);
  m_flights.erase(it);
  if (settled) {
    // the fetches sent before the round trip was known soundly get their resend timers now
    for (auto& kv : m_flights)
      if (kv.second.token != 0 && !kv.second.opening)
        armResend(kv.first, kv.second);
  }
  resendLost(now);
}

void Ndn_socket::resendLost(Clock::time_point now)
{
  if (m_orderToken == 0 || !state.load())
    return;
  auto allowance = std::max<RttEstimator::Duration>(m_rtt.minRtt() / 4, MIN_REORDER);
  std::vector<std::pair<std::string, uint64_t>> lost;
  for (auto it = m_sendOrder.begin(); it != m_sendOrder.end() && it->first < m_orderToken; ++it) {
    auto f = m_flights.find(it->second);
    if (f == m_flights.end() || f->second.token != it->first)
      continue;  // not that attempt's any more (resendEarly checks again)
    if (now - f->second.sentAt < m_orderRtt + allowance)
      break;  // it may still come; every one after it went out later still
    lost.push_back({it->second, it->first});
  }
  for (auto& l : lost)
    resendEarly(l.first, l.second, false);
}

void Ndn_socket::forgetFetch(const ndn::Name& name)
{
  auto it = m_flights.find(m_names.uriOf(name));
  if (it == m_flights.end())
    return;
  it->second.timer.cancel();
  if (it->second.token != 0)
    m_sendOrder.erase(it->second.token);
  m_flights.erase(it);
}

void Ndn_socket::attemptEnded(const ndn::Interest& interest)
{
  // a Nack or timeout ended the attempt: its resend must not withdraw it a second time
  auto it = m_flights.find(m_names.uriOf(interest.getName()));
  if (it == m_flights.end())
    return;
  it->second.timer.cancel();
  if (it->second.token != 0)
    m_sendOrder.erase(it->second.token);
  it->second.token = 0;
}

void Ndn_socket::attemptAnswered(const ndn::Interest& interest)
{
  auto it = m_flights.find(m_names.uriOf(interest.getName()));
  if (it == m_flights.end())
    return;
  // The token stays: fetchAnswered takes the round trip and the order of arrivals from it.
  it->second.opening = true;
  it->second.timer.cancel();
  if (it->second.token != 0)
    m_sendOrder.erase(it->second.token);
}

void Ndn_socket::resendEarly(const std::string& key, uint64_t token, bool byTimer)
{
  auto it = m_flights.find(key);
  if (it == m_flights.end() || it->second.token != token || it->second.opening || !state.load())
    return;  // answered (maybe still being opened), retried or given up meanwhile, or nobody reads any more
  Flight& f = it->second;
  if (byTimer && Clock::now() - f.sentAt < m_rtt.rto() * (1 << f.backoff)) {
    armResend(key, f);  // the RTO has grown since the timer was armed: not overdue yet
    return;
  }
  if (byTimer && m_lastAnswer >= f.sentAt && !m_sendOrder.empty() && m_sendOrder.rbegin()->first > token &&
      queueOnPath()) {
    // The path shows a queue, answers still come (to fetches sent before it) and fetches sent
    // after it wait too: it waits in line. Were it lost, the answer to one sent after it would
    // show that (resendLost); a resend now only takes a second place in the queue. Timed again
    // one RTO on. (Without a queue a fetch this late is more likely lost: resent as before.)
    rearmResend(key, f);
    return;
  }
  ndn::Name name;
  if (!ndn::Name::fromUri(key, name).ok())
    return;
  // the unanswered attempt is withdrawn: its handlers will not run, so its count goes here
  f.handle.cancel();
  f.timer.cancel();
  m_sendOrder.erase(f.token);
  m_outstanding.fetch_sub(1);
  --m_activeFetches;
  auto now = Clock::now();
  // After the RTO, with fetches sent before it answered meanwhile (and none sent after it, or
  // the order would have shown it lost), it waits in line behind them: late, not lost, and no
  // reason to slow down or to wait longer for the next resend. With nothing answered since it
  // went out the path has stalled: that is a loss, and the next resend waits twice as long.
  bool stalled = m_lastAnswer < f.sentAt;
  if ((!byTimer || stalled) && m_path.lost(f.sentAt, now, m_rtt.srtt(), m_rtt.minRtt())) {
    f.cut = true;
    f.cutAt = now;
  }
  ++f.early;
  if (byTimer) {
    ++f.timerResends;
    if (stalled)
      ++f.backoff;
  } else {
    ++f.orderResends;
  }
  ndn::Interest again(name);
  again.setMustBeFresh(f.mustBeFresh);
  again.setInterestLifetime(f.lifetime);
  express(again, false);
}
