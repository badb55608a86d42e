// Ndn_socket: retransmission of fetches timed by the measured round-trip time. Each fetch
// attempt is expressed with the lifetime of the retry schedule; when the RTO (see RttEstimator)
// is shorter than that lifetime, an attempt still unanswered after the RTO is expressed once
// more with the same lifetime and a fresh nonce, so a lost segment costs about one round trip
// instead of a whole lifetime. Such a resend takes no step of the schedule (its lifetimes and
// its twelve steps stay as they were); each further one of the same fetch waits twice as long,
// so a fetch is resent early at most four times (RTO >= 200 ms, lifetimes <= 3200 ms), which
// delays its giving up by a few seconds at most. Until a round trip was measured the lifetime
// is the only timer.
#include "varnel/ndn_socket.hpp"

namespace {
using Clock = std::chrono::steady_clock;
constexpr auto FIRST_FETCH_LIFETIME = std::chrono::milliseconds(1000);
} // namespace

void Ndn_socket::trackFetch(const ndn::Interest& interest, const ndn::PendingInterestHandle& handle)
{
  std::string key = m_names.uriOf(interest.getName());
  Flight& f = m_flights[key];
  f.timer.cancel();
  f.handle = handle;
  f.sentAt = Clock::now();
  f.retried = f.retried || interest.getInterestLifetime() != FIRST_FETCH_LIFETIME;
  f.mustBeFresh = interest.getMustBeFresh();
  f.lifetime = std::chrono::milliseconds(interest.getInterestLifetime().count());
  f.token = ++m_flightToken;
  armResend(key, f);
}

void Ndn_socket::armResend(const std::string& key, Flight& f)
{
  if (!m_rtt.hasSample() || f.early >= 8)
    return;  // no round trip measured yet: the lifetime is the only timer
  // none once the wait reaches the lifetime, which then times the attempt alone
  auto wait = m_rtt.rto() * (1 << f.early);
  if (wait >= f.lifetime)
    return;
  auto due = f.sentAt + wait;
  auto now = Clock::now();
  auto in = due > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(due - now) : std::chrono::nanoseconds(0);
  uint64_t token = f.token;
  f.timer = m_face.schedule(in, [this, key, token] { resendEarly(key, token); });
}

void Ndn_socket::fetchAnswered(const ndn::Interest& interest)
{
  auto it = m_flights.find(m_names.uriOf(interest.getName()));
  if (it == m_flights.end())
    return;
  Flight& f = it->second;
  bool first = !m_rtt.hasSample();
  if (!f.retried && f.early == 0)
    m_rtt.addSample(std::chrono::duration_cast<RttEstimator::Duration>(Clock::now() - f.sentAt));
  f.timer.cancel();
  m_flights.erase(it);
  if (first && m_rtt.hasSample()) {
    // the fetches sent before any round trip was known get their resend timers now
    for (auto& kv : m_flights)
      if (kv.second.token != 0)
        armResend(kv.first, kv.second);
  }
}

void Ndn_socket::forgetFetch(const ndn::Name& name)
{
  auto it = m_flights.find(m_names.uriOf(name));
  if (it == m_flights.end())
    return;
  it->second.timer.cancel();
  m_flights.erase(it);
}

void Ndn_socket::attemptEnded(const ndn::Interest& interest)
{
  // a Nack or timeout ended the attempt: its resend must not withdraw it a second time
  auto it = m_flights.find(m_names.uriOf(interest.getName()));
  if (it == m_flights.end())
    return;
  it->second.timer.cancel();
  it->second.token = 0;
}

void Ndn_socket::resendEarly(const std::string& key, uint64_t token)
{
  auto it = m_flights.find(key);
  if (it == m_flights.end() || it->second.token != token || !state.load())
    return;  // answered, retried or given up meanwhile, or nobody reads any more
  Flight& f = it->second;
  ndn::Name name;
  if (!ndn::Name::fromUri(key, name).ok())
    return;
  // the unanswered attempt is withdrawn: its handlers will not run, so its count goes here
  f.handle.cancel();
  m_outstanding.fetch_sub(1);
  --m_activeFetches;
  auto now = Clock::now();
  m_path.timedOut(f.sentAt, now);
  ++f.early;
  ndn::Interest again(name);
  again.setMustBeFresh(f.mustBeFresh);
  again.setInterestLifetime(f.lifetime);
  express(again, false);
}
