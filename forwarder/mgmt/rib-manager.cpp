#include "forwarder/mgmt/rib-manager.hpp"
#include "forwarder/core/logger.hpp"
#include "forwarder/core/saturating-time.hpp"

#include "ndn/data.hpp"

#include <cstdlib>

namespace fwd {

namespace {
constexpr uint64_t TIMESTAMP_GRACE_MS = 2 * 60 * 1000;
constexpr size_t NONCES_KEPT = 1000;
constexpr size_t MAX_PREFIX_COMPONENTS = 32;
constexpr uint64_t FLAG_CHILD_INHERIT = 1;

std::string paramsText(const ndn::nfd::ControlParameters& p)
{
  std::string s = p.name ? p.name->toUri() : std::string("(no name)");
  auto num = [&](const char* label, const std::optional<uint64_t>& v) {
    if (v)
      s += std::string(" ") + label + "=" + std::to_string(*v);
  };
  num("face", p.faceId);
  num("origin", p.origin);
  num("cost", p.cost);
  num("flags", p.flags);
  num("expires-ms", p.expirationPeriod);
  return s;
}
} // namespace

RibManager::RibManager(Rib& rib, EventLoop& loop, Hooks hooks) : rib_(rib), loop_(loop), hooks_(std::move(hooks)) {}

bool RibManager::isManagementName(const ndn::Name& name)
{
  return name.size() >= 2 && name[0] == ndn::name::Component("localhost") && name[1] == ndn::name::Component("nfd");
}

void RibManager::handle(FaceId requester, const ndn::Interest& interest)
{
  const ndn::Name& name = interest.getName();
  if (name.size() < 4 || name[2] != ndn::name::Component("rib")) {
    // other modules are not offered; NFD does not answer unknown commands either
    FWD_TRACE("management: ignoring %s", name.toUri().c_str());
    return;
  }
  const auto& verbComp = name[3];
  std::string verb(verbComp.value().begin(), verbComp.value().end());
  if (verb != "register" && verb != "unregister") {
    FWD_TRACE("management: unknown verb in %s", name.toUri().c_str());
    return;
  }
  if (name.size() < 5) {
    ++rejected_;
    Logger::limited("management: %s from face %llu has no parameters", verb.c_str(),
                    static_cast<unsigned long long>(requester));
    reply(requester, interest, 400, "Malformed: missing ControlParameters", nullptr);
    return;
  }
  ndn::nfd::ParsedCommand cmd;
  ndn::Status st = ndn::nfd::parseCommandInterest(interest, cmd);
  if (!cmd.paramsDecoded) {
    ++rejected_;
    Logger::limited("management: %s from face %llu: parameters do not decode: %s", verb.c_str(),
                    static_cast<unsigned long long>(requester), cmd.paramsError.c_str());
    reply(requester, interest, 400, "Malformed: ControlParameters do not decode", nullptr);
    return;
  }
  std::string why;
  uint32_t code = st ? authorize(cmd, why) : 403;
  if (!st)
    why = "malformed signature part: " + st.message();
  if (code != 0) {
    ++rejected_;
    Logger::info("management: %s from face %llu rejected: %s", verb.c_str(),
                 static_cast<unsigned long long>(requester), why.c_str());
    reply(requester, interest, code, "Unauthorized: " + why, nullptr);
    return;
  }
  if (verb == "register")
    doRegister(requester, interest, cmd.params);
  else
    doUnregister(requester, interest, cmd.params);
}

uint32_t RibManager::authorize(const ndn::nfd::ParsedCommand& cmd, std::string& why)
{
  if (!cmd.isSigned) {
    why = "command is not signed" + (cmd.signatureError.empty() ? std::string() : " (" + cmd.signatureError + ")");
    return 403;
  }
  uint64_t now = ndn::time::toUnixTimestampMs(ndn::time::system_clock::now());
  uint64_t ts = cmd.timestampMs;
  uint64_t diff = ts > now ? ts - now : now - ts;
  if (diff > TIMESTAMP_GRACE_MS) {
    why = "timestamp off by " + std::to_string(diff) + " ms";
    return 403;
  }
  KeyState& ks = keys_[cmd.keyName];
  if (ts <= ks.lastTimestamp) {
    why = "timestamp not newer than the last accepted one of " + cmd.keyName.toUri();
    return 403;
  }
  if (cmd.isV03) {
    if (cmd.signatureNonce.empty()) {
      why = "no SignatureNonce";
      return 403;
    }
    if (ks.nonceSet.count(cmd.signatureNonce) > 0) {
      why = "SignatureNonce seen before";
      return 403;
    }
    ks.recentNonces.push_back(cmd.signatureNonce);
    ks.nonceSet.insert(cmd.signatureNonce);
    if (ks.recentNonces.size() > NONCES_KEPT) {
      ks.nonceSet.erase(ks.recentNonces.front());
      ks.recentNonces.pop_front();
    }
  }
  ks.lastTimestamp = ts;
  return 0;
}

void RibManager::doRegister(FaceId requester, const ndn::Interest& interest, ndn::nfd::ControlParameters p)
{
  if (!p.name || p.uri || p.localUri || p.mask || p.capacity || p.count || p.facePersistency || p.strategy) {
    ++rejected_;
    reply(requester, interest, 400, "Malformed: register takes Name and optionally FaceId, Origin, Cost, Flags, ExpirationPeriod", nullptr);
    return;
  }
  if (p.name->size() > MAX_PREFIX_COMPONENTS) {
    ++rejected_;
    reply(requester, interest, 414, "Prefix has more than 32 components", nullptr);
    return;
  }
  if (!p.faceId || *p.faceId == 0)
    p.faceId = requester;
  if (!hooks_.faceExists(*p.faceId)) {
    ++rejected_;
    reply(requester, interest, 410, "Face not found", nullptr);
    return;
  }
  if (!p.origin)
    p.origin = 0;
  if (!p.cost)
    p.cost = 0;
  if (!p.flags)
    p.flags = FLAG_CHILD_INHERIT;
  Route r;
  r.face = *p.faceId;
  r.origin = *p.origin;
  r.cost = *p.cost;
  r.flags = *p.flags;
  if (p.expirationPeriod) {
    r.expiry = addSaturating(Clock::now(), clampDuration(*p.expirationPeriod));
    scheduleExpiry(*r.expiry);
  }
  rib_.addRoute(*p.name, r);
  ++accepted_;
  Logger::info("rib register %s (from face %llu)", paramsText(p).c_str(), static_cast<unsigned long long>(requester));
  reply(requester, interest, 200, "OK", &p);
}

void RibManager::doUnregister(FaceId requester, const ndn::Interest& interest, ndn::nfd::ControlParameters p)
{
  if (!p.name || p.uri || p.localUri || p.mask || p.capacity || p.count || p.facePersistency || p.strategy ||
      p.cost || p.flags || p.expirationPeriod) {
    ++rejected_;
    reply(requester, interest, 400, "Malformed: unregister takes Name and optionally FaceId, Origin", nullptr);
    return;
  }
  if (!p.faceId || *p.faceId == 0)
    p.faceId = requester;
  if (!p.origin)
    p.origin = 0;
  bool removed = rib_.removeRoute(*p.name, *p.faceId, *p.origin);
  ++accepted_;
  Logger::info("rib unregister %s (from face %llu)%s", paramsText(p).c_str(),
               static_cast<unsigned long long>(requester), removed ? "" : ": no such route");
  reply(requester, interest, 200, "OK", &p);
}

void RibManager::scheduleExpiry(TimePoint when)
{
  loop_.schedule(when - Clock::now() + std::chrono::milliseconds(1), [this] {
    size_t n = rib_.removeExpired(Clock::now());
    if (n > 0)
      Logger::info("rib: %zu route(s) expired", n);
  });
}

void RibManager::reply(FaceId requester, const ndn::Interest& interest, uint32_t code, const std::string& text,
                       const ndn::nfd::ControlParameters* body)
{
  ndn::nfd::ControlResponse resp(code, text);
  if (body != nullptr)
    resp.body = body->wireEncode();
  ndn::Data data(interest.getName());
  data.setFreshnessPeriod(std::chrono::milliseconds(1000));
  data.setContent(resp.wireEncode());
  ndn::Status st = keyChain_.sign(data, ndn::SigningInfo::sha256());
  if (!st) {
    Logger::error("management: cannot sign response: %s", st.message().c_str());
    return;
  }
  hooks_.sendData(requester, data);
}

} // namespace fwd
