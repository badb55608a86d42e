// Interest filters and prefix registrations of a Face: the filters that arriving Interests are
// matched against, and the signed register/unregister commands with their retries.
#include "ndn/face/face-impl.hpp"

#include "ndn/mgmt/command-interest.hpp"

#include <algorithm>
#include <sstream>
#include <vector>

namespace ndn {

using face::guarded;
using face::trace;

namespace {

// Counts the first send too, so at most nine retries follow it.
constexpr int MAX_REGISTER_ATTEMPTS = 10;
constexpr int REGISTER_RETRY_WINDOW_MS = 20;
constexpr int REGISTER_RETRY_WINDOW_MAX_MS = 1000;
constexpr int REGISTER_TIE_OFFSET_MS = 2;

} // namespace

uint64_t FaceImpl::addFilter(const InterestFilter& filter, InterestCallback onInterest) {
  if (foreign())
    return 0;
  std::lock_guard<std::mutex> g(m_mutex);
  if (m_state == State::Closed)
    return 0;
  // Counting starts from 1, which leaves 0 free to mean refused. Registrations draw from the same
  // counter.
  uint64_t id = ++m_lastId;
  m_filters.emplace(id, FilterEntry{filter, std::move(onInterest)});
  return id;
}

void FaceImpl::removeFilter(uint64_t id) {
  // Declared before the lock guard so that it is destroyed after the unlock: the callback's
  // captures may have destructors that call into the face, which would deadlock on m_mutex.
  FilterEntry dropped{InterestFilter(Name()), nullptr};
  std::lock_guard<std::mutex> g(m_mutex);
  auto it = m_filters.find(id);
  if (it == m_filters.end())
    return;
  dropped = std::move(it->second);
  m_filters.erase(it);
}

uint64_t FaceImpl::registerPrefix(const InterestFilter& filter, InterestCallback onInterest, RegisterPrefixSuccessCallback onSuccess,
                        RegisterPrefixFailureCallback onFailure, const security::SigningInfo& si, uint64_t flags) {
  if (foreign())
    return 0;
  auto reg = std::make_shared<Registration>();
  reg->prefix = filter.getPrefix();
  reg->onSuccess = std::move(onSuccess);
  reg->onFailure = std::move(onFailure);
  reg->signingInfo = si;
  reg->flags = flags;
  // The filter comes first: Interests may arrive before the registration's answer.
  reg->filterId = addFilter(filter, std::move(onInterest));
  // Nothing needs undoing here, as the registration is not in the table yet.
  if (reg->filterId == 0)
    return 0;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    reg->id = ++m_lastId;
    m_registrations.emplace(reg->id, reg);
  }
  sendRegister(reg, 0);
  // The id is returned even when signing failed; onFailure reports that later, from a timer.
  return reg->id;
}

void FaceImpl::unregisterPrefix(uint64_t id) {
  if (foreign() || id == 0)
    return;
  std::shared_ptr<Registration> reg;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_registrations.find(id);
    if (it == m_registrations.end())
      return;
    reg = it->second;
    m_registrations.erase(it);
    // Stops a waiting retry and makes a late answer count for nothing, so neither registration
    // callback starts after this point.
    reg->done = true;
  }
  // Outside the block above because removeFilter() locks m_mutex itself.
  removeFilter(reg->filterId);
  nfd::ControlParameters params;
  params.name = reg->prefix;
  Interest cmd;
  Status st = makeCommand("unregister", params, reg->signingInfo, cmd, 0);
  if (!st) {
    trace("cannot build the unregister command for " + reg->prefix.toUri() + ": " + st.message());
    return;
  }
  // Sent whether or not the registration was ever confirmed, and with null callbacks, so its
  // outcome is not reported.
  expressInterest(cmd, nullptr, nullptr, nullptr);
}

Status FaceImpl::makeCommand(const std::string& verb, const nfd::ControlParameters& params, const security::SigningInfo& si, Interest& out,
                   uint64_t minTimeMs) {
  // A mutex of its own lets signing take its time without holding up the tables under m_mutex. The
  // KeyChain is made at first use.
  std::lock_guard<std::mutex> g(m_keyChainMutex);
  if (!m_keyChain)
    m_keyChain = std::make_unique<KeyChain>();
  security::SigningInfo signer = si.getSignerType() == security::SigningInfo::SIGNER_TYPE_NULL ? m_keyChain->getDefaultSigningInfo() : si;
  return nfd::makeCommandInterest("rib", verb, params, *m_keyChain, signer, out, minTimeMs);
}

uint64_t FaceImpl::randomBetween(uint64_t lo, uint64_t hi) {
  // Each draw changes the generator's state, hence the lock; callers must not hold m_mutex. Both
  // bounds are included.
  std::lock_guard<std::mutex> g(m_mutex);
  return std::uniform_int_distribution<uint64_t>(lo, hi)(m_rng);
}

void FaceImpl::sendRegister(const std::shared_ptr<Registration>& reg, uint64_t minTimeMs) {
  {
    std::lock_guard<std::mutex> g(m_mutex);
    if (reg->done)
      return;   // unregistered while a retry was waiting
  }
  nfd::ControlParameters params;
  params.name = reg->prefix;
  params.flags = reg->flags;
  Interest cmd;
  Status st = makeCommand("register", params, reg->signingInfo, cmd, minTimeMs);
  if (!st) {
    std::string reason = "cannot sign the registration command: " + st.message();
    std::weak_ptr<FaceImpl> weak = weak_from_this();
    // Goes through a zero-delay timer so that onFailure runs from the event loop and not inside
    // the caller's registerPrefix().
    schedule(time::nanoseconds::zero(), [weak, reg, reason] {
      if (auto self = weak.lock())
        self->finishRegistration(reg, false, reason);
    });
    return;
  }
  // The callbacks are stored inside the face, so a shared_ptr here would be a cycle that keeps it
  // alive.
  std::weak_ptr<FaceImpl> weak = weak_from_this();
  {
    std::lock_guard<std::mutex> g(m_mutex);
    // Counted before sending because the answer may be handled on the loop thread before
    // expressInterest() returns, and the retry window shifts by attempts - 1, which must not be
    // negative.
    ++reg->attempts;
  }
  uint64_t id = expressInterest(
      cmd,
      [weak, reg](const Interest&, const Data& data) {
        if (auto self = weak.lock())
          self->onRegisterResponse(reg, data);
      },
      [weak, reg](const Interest&, const lp::Nack& nack) {
        // A Nack or a timeout ends the registration at once; only a 403 response leads to a retry.
        std::ostringstream os;
        os << "Nack " << nack.getReason() << " for the registration command";
        if (auto self = weak.lock())
          self->finishRegistration(reg, false, os.str());
      },
      [weak, reg](const Interest&) {
        if (auto self = weak.lock())
          self->finishRegistration(reg, false, "the registration command timed out");
      });
  (void)id;   // 0 when the face is closed: then no answer can come
}

void FaceImpl::onRegisterResponse(const std::shared_ptr<Registration>& reg, const Data& data) {
  const Block& content = data.getContent();
  Block respBlock;
  nfd::ControlResponse resp;
  // The Content's value is itself an encoded block, so it is parsed first and then decoded as a
  // ControlResponse; a missing Content takes the same failure path.
  Status st = content.isValid() ? Block::fromBuffer(content.value(), content.value_size(), respBlock)
                                : Status::malformed("no Content");
  if (st)
    st = nfd::ControlResponse::decode(respBlock, resp);
  if (!st) {
    finishRegistration(reg, false, "undecodable ControlResponse: " + st.message());
    return;
  }
  if (resp.statusCode == 200) {
    finishRegistration(reg, true, "");
    return;
  }
  int attempts;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    attempts = reg->attempts;
    if (reg->done)
      return;
  }
  if (resp.statusCode == 403 && attempts < MAX_REGISTER_ATTEMPTS) {
    // The forwarder takes one command per distinct millisecond from all DigestSha256 signers:
    // contenders spread their retries over a window that doubles each time, and sign with the
    // clock of the moment plus a small tie-breaking offset.
    uint64_t window = std::min<uint64_t>(uint64_t(REGISTER_RETRY_WINDOW_MS) << (attempts - 1), REGISTER_RETRY_WINDOW_MAX_MS);
    // The window is 20 ms after the first attempt, 40 after the second and 640 after the sixth;
    // the seventh would give 1280 and is cut to 1000. The shift stays at 8 or less, so it cannot
    // overflow.
    uint64_t delayMs = randomBetween(1, window);
    std::weak_ptr<FaceImpl> weak = weak_from_this();
    schedule(time::milliseconds(delayMs), [weak, reg] {
      if (auto self = weak.lock()) {
        uint64_t minTime = time::toUnixTimestampMs(time::system_clock::now()) + self->randomBetween(0, REGISTER_TIE_OFFSET_MS);
        self->sendRegister(reg, minTime);
      }
    });
    return;
  }
  std::string reason = std::to_string(resp.statusCode) + " " + resp.statusText;
  if (attempts > 1)
    reason += " (after " + std::to_string(attempts) + " attempts)";
  finishRegistration(reg, false, reason);
}

void FaceImpl::finishRegistration(const std::shared_ptr<Registration>& reg, bool ok, const std::string& reason) {
  {
    std::lock_guard<std::mutex> g(m_mutex);
    // Test and set happen under one lock, so the first outcome wins and at most one of the two
    // callbacks runs, once.
    if (reg->done)
      return;
    reg->done = true;
    reg->registered = ok;
    // A successful registration stays in the table, where unregisterPrefix() has to find it.
    if (!ok)
      m_registrations.erase(reg->id);
  }
  if (ok) {
    if (reg->onSuccess)
      reg->onSuccess(reg->prefix);
  } else {
    // The filter goes before onFailure runs, so a callback that registers the same prefix again
    // does not end up with two filters matching.
    removeFilter(reg->filterId);
    if (reg->onFailure)
      reg->onFailure(reg->prefix, reason);
  }
}

void FaceImpl::dispatchInterest(const Interest& interest) {
  // Matches are copied so that callbacks may add or remove filters freely. A filter removed by an
  // earlier callback of this round still gets this Interest.
  std::vector<std::pair<InterestFilter, InterestCallback>> targets;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    for (const auto& kv : m_filters)
      if (kv.second.filter.doesMatch(interest.getName()))
        targets.emplace_back(kv.second.filter, kv.second.onInterest);
  }
  for (auto& t : targets) {
    // Asked before each callback, since the one before may have shut the face down.
    if (closedNow())
      return;
    // A filter may have a null callback and is then passed over. Each call is guarded separately,
    // so one that throws does not keep the Interest from the rest.
    if (t.second)
      guarded("Interest", [&] { t.second(t.first, interest); });
  }
}

} // namespace ndn
