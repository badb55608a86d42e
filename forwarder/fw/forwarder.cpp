#include "forwarder/fw/forwarder.hpp"
#include "forwarder/core/logger.hpp"
#include "forwarder/core/saturating-time.hpp"
#include "forwarder/fw/scope.hpp"

#include "ndn/time.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <set>
#include <sstream>

namespace fwd {

namespace {
constexpr milliseconds MAX_LIFETIME = std::chrono::hours(24 * 10);
constexpr auto DNL_FRESHNESS = std::chrono::seconds(6);

SharedBuffer copyWire(const ndn::Block& b)
{
  return std::make_shared<std::vector<uint8_t>>(b.wire(), b.wire() + b.size());
}

// The packet's bytes as the tables and faces keep them: a bare packet was decoded from a buffer
// of its own, which is shared as it is; one that came inside an LpPacket is copied out of it.
// `shared` tells which: only a shared buffer comes from the face's heap.
SharedBuffer ownWire(const ndn::Block& b, bool* shared = nullptr)
{
  const ndn::ConstBufferPtr& buf = b.buffer();
  bool whole = buf && b.offset() == 0 && b.size() == buf->size();
  if (shared != nullptr)
    *shared = whole;
  return whole ? buf : copyWire(b);
}

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }
} // namespace

const char* policyName(UnsolicitedPolicy p)
{
  switch (p) {
  case UnsolicitedPolicy::DropAll:
    return "drop-all";
  case UnsolicitedPolicy::AdmitLocal:
    return "admit-local";
  case UnsolicitedPolicy::AdmitNetwork:
    return "admit-network";
  case UnsolicitedPolicy::AdmitAll:
    return "admit-all";
  }
  return "?";
}

Forwarder::Forwarder(EventLoop& loop, ForwarderOptions options)
  : loop_(loop), opt_(options), bufferReturn_(loop), cs_(options.csMaxPackets, options.csMaxBytes),
    strategyChoice_(*this),
    startedAtMs_(ndn::time::toUnixTimestampMs(ndn::time::system_clock::now())),
    management_(std::make_unique<Management>(loop, rib_, strategyChoice_, managementHooks()))
{
  cs_.setBufferReturn(&bufferReturn_);
  ageTimer_ = loop_.schedule(std::chrono::milliseconds(100), [this] { tick(); });
}

Forwarder::~Forwarder()
{
  loop_.cancel(ageTimer_);
  for (auto* e : pit_.entries())
    loop_.cancel(e->timer);
}

Face* Forwarder::face(FaceId id) const
{
  auto it = faces_.find(id);
  return it == faces_.end() || it->second->isClosed() ? nullptr : it->second.get();
}

bool Forwarder::faceUp(FaceId id) const { return face(id) != nullptr; }

bool Forwarder::mayForwardTo(const PitEntry& entry, FaceId upstream) const
{
  Face* out = face(upstream);
  if (out == nullptr)
    return false;
  bool anyLocal = std::any_of(entry.in.begin(), entry.in.end(), [this](const InRecord& r) {
    Face* f = face(r.face);
    return f != nullptr && f->isLocal();
  });
  return interestMayLeave(entry.interest->getName(), anyLocal, out->isLocal());
}

FaceId Forwarder::addFace(std::unique_ptr<Transport> transport, FaceProperties properties)
{
  FaceId id = nextFaceId_++;
  Face::Handlers h;
  h.onPacket = [this](Face& f, ndn::lp::NetPacket& p) { onPacket(f, p); };
  h.onFailed = [this](Face& f, const std::string& why) { closeFace(f, why); };
  auto f = std::make_unique<Face>(id, std::move(transport), std::move(h), std::move(properties));
  Logger::info("face %llu opened: %s", ull(id), f->describe().c_str());
  faces_.emplace(id, std::move(f));
  ++counters_.facesOpened;
  return id;
}

void Forwarder::closeFace(Face& f, const std::string& reason)
{
  FaceId id = f.id();
  f.close();
  const auto& c = f.counters();
  Logger::info("face %llu closed (%s): in %llu interests %llu data %llu nacks %llu bytes, out %llu interests "
               "%llu data %llu nacks %llu bytes, %llu malformed, %llu send-dropped",
               ull(id), reason.c_str(), ull(c.inInterests), ull(c.inData), ull(c.inNacks), ull(c.inBytes),
               ull(c.outInterests), ull(c.outData), ull(c.outNacks), ull(c.outBytes), ull(c.malformed),
               ull(c.sendDropped));
  ++counters_.facesClosed;
  counters_.closedSendDropped += c.sendDropped;
  closedFaceTotals_.inInterests += c.inInterests;
  closedFaceTotals_.inData += c.inData;
  closedFaceTotals_.inNacks += c.inNacks;
  closedFaceTotals_.outInterests += c.outInterests;
  closedFaceTotals_.outData += c.outData;
  closedFaceTotals_.outNacks += c.outNacks;
  size_t routes = rib_.removeFace(id);
  if (routes > 0)
    Logger::info("face %llu: %zu route(s) removed", ull(id), routes);
  // its in-records go; entries nobody waits for any more end
  for (PitEntry* e : pit_.entries()) {
    e->in.erase(std::remove_if(e->in.begin(), e->in.end(), [&](const InRecord& r) { return r.face == id; }),
                e->in.end());
    e->out.erase(std::remove_if(e->out.begin(), e->out.end(), [&](const OutRecord& r) { return r.face == id; }),
                 e->out.end());
    if (e->in.empty())
      finish(*e, true);
  }
  // destroyed after the current event: the face may be the one whose handler is running
  auto it = faces_.find(id);
  if (it != faces_.end()) {
    std::shared_ptr<Face> doomed(std::move(it->second));
    faces_.erase(it);
    loop_.post([doomed] {});
  }
}

bool Forwarder::closeFace(FaceId id, const std::string& reason)
{
  Face* f = face(id);
  if (f == nullptr)
    return false;
  closeFace(*f, reason);
  return true;
}

void Forwarder::closeAllFaces()
{
  std::vector<Face*> all;
  for (auto& kv : faces_)
    all.push_back(kv.second.get());
  for (Face* f : all)
    closeFace(*f, "shutdown");
}

void Forwarder::onPacket(Face& f, ndn::lp::NetPacket& pkt)
{
  switch (pkt.kind) {
  case ndn::lp::NetPacket::Kind::Interest:
    ++counters_.interests;
    onInterest(f, pkt);
    break;
  case ndn::lp::NetPacket::Kind::Data:
    ++counters_.data;
    onData(f, pkt);
    break;
  case ndn::lp::NetPacket::Kind::Nack:
    ++counters_.nacks;
    onNack(f, pkt);
    break;
  default:
    break;
  }
}

void Forwarder::onInterest(Face& in, ndn::lp::NetPacket& pkt)
{
  ndn::Interest& interest = pkt.interest;
  TimePoint now = loop_.now();
  bool modified = false;
  if (!interest.hasNonce()) {
    interest.getNonce();  // assigns a random one
    modified = true;
  }
  if (auto hop = interest.getHopLimit()) {
    if (*hop == 0) {
      ++counters_.droppedOther;
      FWD_TRACE("face %llu: Interest %s dropped: HopLimit 0", ull(in.id()), interest.getName().toUri().c_str());
      return;
    }
    interest.setHopLimit(static_cast<uint8_t>(*hop - 1));
    modified = true;
  }
  const ndn::Name& name = interest.getName();
  if (!scopeAdmits(name, in.isLocal())) {
    ++counters_.droppedOther;
    FWD_TRACE("face %llu: Interest %s dropped: /localhost from a non-local face", ull(in.id()), name.toUri().c_str());
    return;
  }
  FWD_TRACE("face %llu: in Interest %s nonce %08x%s%s", ull(in.id()), name.toUri().c_str(),
                interest.getNonce(), interest.getCanBePrefix() ? " cbp" : "", interest.getMustBeFresh() ? " mbf" : "");
  if (Management::isManagementName(name)) {
    management_->handle(in.id(), interest);
    return;
  }

  NameKey key = makeKey(name);
  uint32_t nonce = interest.getNonce();
  std::optional<std::vector<uint8_t>> token = pkt.lp.pitToken;
  if (dnl_.has(key, nonce, now)) {
    ++counters_.duplicates;
    sendNackTo(in, interest, ndn::lp::NackReason::DUPLICATE, token);
    return;
  }
  PitEntry* existing = pit_.find(interest, key);
  if (existing != nullptr) {
    // the same nonce from the same point-to-point face is a retransmission; anywhere else, a loop
    bool loop = false;
    bool sameFace = false;
    for (auto& r : existing->in) {
      if (r.nonce == nonce) {
        if (r.face == in.id())
          sameFace = true;
        else
          loop = true;
      }
    }
    for (auto& o : existing->out)
      if (o.nonce == nonce)
        loop = true;
    if (loop && !sameFace) {
      ++counters_.duplicates;
      sendNackTo(in, interest, ndn::lp::NackReason::DUPLICATE, token);
      return;
    }
  }
  // the store is asked only by the first downstream of an entry; a hit needs no entry at all
  if (existing == nullptr || existing->in.empty()) {
    if (auto hit = cs_.lookup(interest, key, now)) {
      if (!token && in.isQueued(hit->wire)) {
        // a retry of a fetch whose Data still waits in this face's send queue: that copy answers it,
        // a second one would only lengthen the queue that made the fetch time out
        ++counters_.queuedDuplicates;
        FWD_TRACE("face %llu: Interest %s answered by the copy already queued", ull(in.id()),
                  name.toUri().c_str());
        if (existing != nullptr)
          finish(*existing, false);
        return;
      }
      FWD_TRACE("face %llu: Interest %s served from the content store", ull(in.id()), name.toUri().c_str());
      sendDataTo(in.id(), hit->wire, token);
      if (existing != nullptr)
        finish(*existing, false);
      return;
    }
  }
  bool created = false;
  PitEntry& e = existing != nullptr ? *existing : pit_.findOrInsert(interest, key, created);
  TimePoint expiry = expiryAfter(now, std::min(interest.getInterestLifetime(), MAX_LIFETIME));
  e.wire = modified ? copyWire(interest.wireEncode()) : ownWire(pkt.wire);
  // moved, not copied: the entry and its in-record share the one decoded Interest
  auto shared = std::make_shared<const ndn::Interest>(std::move(interest));
  if (InRecord* r = e.findIn(in.id())) {
    r->nonce = nonce;
    r->expiry = expiry;
    r->interest = shared;
    r->pitToken = std::move(token);
  } else {
    e.in.push_back(InRecord{in.id(), nonce, expiry, shared, std::move(token)});
  }
  e.interest = std::move(shared);
  e.congested = pkt.lp.congestionMark.value_or(0) > 0;
  setExpiryTimer(e);

  strategyChoice_.findEffective(key).afterReceiveInterest(in.id(), e, rib_.findLongestPrefix(key), now);
}

void Forwarder::sendInterest(PitEntry& e, FaceId upstream)
{
  Face* f = face(upstream);
  if (f == nullptr || !mayForwardTo(e, upstream))
    return;
  auto hop = e.interest->getHopLimit();
  if (hop && *hop == 0 && !f->isLocal()) {
    // its hops are used up: it may still reach applications here, but no other host
    ++counters_.droppedOther;
    FWD_TRACE("face %llu: Interest %s not sent: HopLimit 0", ull(upstream), e.interest->getName().toUri().c_str());
    return;
  }
  TimePoint now = loop_.now();
  uint32_t nonce = e.interest->getNonce();
  TimePoint expiry = expiryAfter(now, std::min(e.interest->getInterestLifetime(), MAX_LIFETIME));
  if (OutRecord* o = e.findOut(upstream)) {
    o->nonce = nonce;
    o->lastSent = now;
    o->expiry = expiry;
    o->nack.reset();
  } else {
    e.out.push_back(OutRecord{upstream, nonce, now, expiry, std::nullopt});
  }
  FWD_TRACE("face %llu: out Interest %s", ull(upstream), e.interest->getName().toUri().c_str());
  f->sendInterest(e.wire, e.congested);
}

void Forwarder::sendNackTo(Face& f, const ndn::Interest& interest, ndn::lp::NackReason reason,
                           const std::optional<std::vector<uint8_t>>& token)
{
  FWD_TRACE("face %llu: out Nack %s reason %llu", ull(f.id()), interest.getName().toUri().c_str(),
                ull(static_cast<uint64_t>(reason)));
  ndn::lp::Nack nack(interest, reason);
  ndn::Block wire;
  if (token) {
    ndn::lp::Packet p;
    p.nack = ndn::lp::NackHeader(reason);
    p.pitToken = *token;
    p.fragment = interest.wireEncode();
    wire = p.wireEncode();
  } else {
    wire = ndn::lp::encodeNack(nack);
  }
  f.sendNack(copyWire(wire));
}

void Forwarder::sendNack(PitEntry& e, FaceId downstream, ndn::lp::NackReason reason)
{
  Face* f = face(downstream);
  if (f == nullptr)
    return;
  if (reason == ndn::lp::NackReason::NO_ROUTE)
    ++counters_.noRoute;
  InRecord* r = e.findIn(downstream);
  sendNackTo(*f, r ? *r->interest : *e.interest, reason, r ? r->pitToken : std::nullopt);
}

void Forwarder::nackAllAndFinish(PitEntry& e, ndn::lp::NackReason reason)
{
  TimePoint now = loop_.now();
  std::vector<FaceId> downs;
  for (auto& r : e.in)
    if (r.expiry > now)
      downs.push_back(r.face);
  for (FaceId d : downs)
    sendNack(e, d, reason);
  finish(e, true);
}

void Forwarder::rejectPendingInterest(PitEntry& e) { finish(e, true); }

void Forwarder::setExpiryTimer(PitEntry& e)
{
  TimePoint latest{};
  for (auto& r : e.in)
    latest = std::max(latest, r.expiry);
  if (e.timer != 0 && latest == e.expiry)
    return;
  if (e.timer != 0)
    loop_.cancel(e.timer);
  e.expiry = latest;
  PitEntry* p = &e;
  e.timer = loop_.schedule(latest - loop_.now(), [this, p] { onExpire(p); });
}

void Forwarder::onExpire(PitEntry* e)
{
  // nothing goes downstream: the application times out on its own
  e->timer = 0;
  ++counters_.expired;
  FWD_TRACE("Interest %s expired", e->interest->getName().toUri().c_str());
  finish(*e, true);
}

void Forwarder::finish(PitEntry& e, bool recordNonces)
{
  if (recordNonces) {
    TimePoint now = loop_.now();
    for (auto& o : e.out)
      dnl_.add(e.nameKey, o.nonce, now);
  }
  if (e.timer != 0)
    loop_.cancel(e.timer);
  // the decoded Interests go back to the I/O thread that allocated them; the entry's own
  // references go first, so the in-record's is the last one
  e.wire.reset();
  e.interest.reset();
  for (auto& r : e.in) {
    Face* f = face(r.face);
    bufferReturn_.give(f != nullptr ? f->heapLoop() : nullptr, std::move(r.interest));
  }
  pit_.erase(&e);
}

void Forwarder::onNack(Face& in, ndn::lp::NetPacket& pkt)
{
  const ndn::Interest& ni = pkt.nack.getInterest().getName().empty() ? pkt.interest : pkt.nack.getInterest();
  ndn::lp::NackReason reason = pkt.nack.getReason();
  if (pkt.lp.nack)
    reason = pkt.lp.nack->getReason();
  FWD_TRACE("face %llu: in Nack %s reason %llu", ull(in.id()), ni.getName().toUri().c_str(),
                ull(static_cast<uint64_t>(reason)));
  NameKey key = makeKey(ni.getName());
  PitEntry* e = pit_.find(ni, key);
  if (e == nullptr) {
    ++counters_.droppedOther;
    return;
  }
  OutRecord* o = e->findOut(in.id());
  if (o == nullptr || !ni.hasNonce() || o->nonce != ni.getNonce()) {
    ++counters_.droppedOther;
    return;  // not a Nack of what we sent there
  }
  o->nack = reason;
  strategyChoice_.findEffective(e->nameKey).afterReceiveNack(in.id(), reason, *e, loop_.now());
}

void Forwarder::onData(Face& in, ndn::lp::NetPacket& pkt)
{
  const ndn::Data& data = pkt.data;
  TimePoint now = loop_.now();
  if (!scopeAdmits(data.getName(), in.isLocal())) {
    ++counters_.droppedOther;
    FWD_TRACE("face %llu: Data %s dropped: /localhost from a non-local face", ull(in.id()),
              data.getName().toUri().c_str());
    return;
  }
  NameKey key = makeKey(data.getName());
  bool shared = false;
  SharedBuffer wire = ownWire(pkt.wire, &shared);
  EventLoop* heap = shared ? in.heapLoop() : nullptr;
  bool noCache = pkt.lp.cachePolicy && *pkt.lp.cachePolicy == 1;
  FWD_TRACE("face %llu: in Data %s (%zu bytes)", ull(in.id()), data.getName().toUri().c_str(), wire->size());
  bool congested = pkt.lp.congestionMark.value_or(0) > 0;
  if (!satisfy(in.id(), key, wire, data.getFreshnessPeriod(), noCache, now, congested, heap)) {
    if (noCache) {
      ++counters_.unsolicitedDropped;
      return;
    }
    handleUnsolicited(in.id(), in.isLocal(), key, wire, data.getFreshnessPeriod(), now, heap);
  }
}

bool Forwarder::satisfy(FaceId ingress, const NameKey& key, const SharedBuffer& wire, milliseconds freshness,
                        bool noCache, TimePoint now, bool congested, EventLoop* heap)
{
  auto matches = pit_.findAllMatches(key, [&] {
    uint8_t d[32];
    SHA256(wire->data(), wire->size(), d);
    NameKey full = key;
    full.push_back(static_cast<char>(ndn::tlv::ImplicitSha256DigestComponent));
    full.push_back(32);
    full.append(reinterpret_cast<const char*>(d), 32);
    return full;
  });
  if (matches.empty())
    return false;
  if (!noCache)
    cs_.insert(key, wire, freshness, now, heap);
  std::vector<std::pair<FaceId, std::optional<std::vector<uint8_t>>>> downs;
  for (PitEntry* e : matches) {
    for (auto& r : e->in) {
      if (r.expiry <= now || r.face == ingress)
        continue;
      bool seen = std::any_of(downs.begin(), downs.end(), [&](const auto& d) { return d.first == r.face; });
      if (!seen)
        downs.emplace_back(r.face, r.pitToken);
    }
  }
  for (PitEntry* e : matches) {
    ++counters_.satisfied;
    finish(*e, e->mustBeFresh && freshness < DNL_FRESHNESS);
  }
  for (auto& d : downs)
    sendDataTo(d.first, wire, d.second, congested);
  return true;
}

void Forwarder::sendDataTo(FaceId id, const SharedBuffer& wire, const std::optional<std::vector<uint8_t>>& token,
                           bool congested)
{
  Face* f = face(id);
  if (f == nullptr)
    return;
  if (!f->isLocal() && isDataUnderLocalhost(*wire)) {
    ++counters_.droppedOther;
    FWD_TRACE("face %llu: Data under /localhost not sent to a non-local face", ull(id));
    return;
  }
  FWD_TRACE("face %llu: out Data (%zu bytes)", ull(id), wire->size());
  f->sendData(wire, token, SendReceipt{}, congested);
}

void Forwarder::handleUnsolicited(FaceId ingress, bool local, const NameKey& key, const SharedBuffer& wire,
                                  milliseconds freshness, TimePoint now, EventLoop* heap)
{
  bool admit = false;
  switch (opt_.policy) {
  case UnsolicitedPolicy::DropAll:
    break;
  case UnsolicitedPolicy::AdmitLocal:
    admit = local;
    break;
  case UnsolicitedPolicy::AdmitNetwork:
    admit = !local;
    break;
  case UnsolicitedPolicy::AdmitAll:
    admit = true;
    break;
  }
  if (!admit) {
    ++counters_.unsolicitedDropped;
    FWD_TRACE("face %llu: unsolicited Data dropped by policy %s", ull(ingress), policyName(opt_.policy));
    return;
  }
  // An ordinary entry, evicted like any other: a late copy of Data already served (the answer
  // to a retransmitted Interest) only refreshes what the store holds.
  if (cs_.insert(key, wire, freshness, now, heap))
    ++counters_.unsolicitedAdmitted;
  else
    ++counters_.unsolicitedDropped;
}

void Forwarder::tick()
{
  TimePoint now = loop_.now();
  dnl_.prune(now);
  // the store gives back what a load left in it (see --cs-idle-lifetime)
  if (opt_.csIdleLifetime.count() > 0) {
    // reported a tick late: what the store dropped is freed by the face I/O threads meanwhile,
    // and a trim before that would find nothing to give back
    memoryReturn_.freed(droppedLastTick_, now);
    droppedLastTick_ = cs_.dropIdle(now - opt_.csIdleLifetime);
  }
  ageTimer_ = loop_.schedule(std::chrono::milliseconds(100), [this] { tick(); });
}

Management::Hooks Forwarder::managementHooks()
{
  Management::Hooks h;
  h.sendData = [this](FaceId id, const ndn::Data& d) { sendDataTo(id, copyWire(d.wireEncode()), std::nullopt); };
  h.faces.faces = [this] {
    std::vector<Face*> out;
    for (auto& kv : faces_)
      if (!kv.second->isClosed())
        out.push_back(kv.second.get());
    return out;
  };
  h.faces.find = [this](FaceId id) { return face(id); };
  h.faces.close = [this](FaceId id, const std::string& why) {
    if (Face* f = face(id))
      closeFace(*f, why);
  };
  h.faces.channels = [this] { return channels_; };
  h.forwarderStatus = [this] { return forwarderStatus(); };
  h.csInfo = [this] { return csInfo(); };
  return h;
}

ndn::nfd::ForwarderStatus Forwarder::forwarderStatus() const
{
  ndn::nfd::ForwarderStatus s;
  s.nfdVersion = "ndn-forwarder";
  s.startTimestamp = startedAtMs_;
  s.currentTimestamp = ndn::time::toUnixTimestampMs(ndn::time::system_clock::now());
  s.nPitEntries = pit_.size();
  s.nCsEntries = cs_.size();
  s.nNameTreeEntries = rib_.size() + pit_.size() + strategyChoice_.size();
  FaceCounters t = closedFaceTotals_;
  for (auto& kv : faces_) {
    const FaceCounters& c = kv.second->counters();
    t.inInterests += c.inInterests;
    t.inData += c.inData;
    t.inNacks += c.inNacks;
    t.outInterests += c.outInterests;
    t.outData += c.outData;
    t.outNacks += c.outNacks;
  }
  s.nInInterests = t.inInterests;
  s.nInData = t.inData;
  s.nInNacks = t.inNacks;
  s.nOutInterests = t.outInterests;
  s.nOutData = t.outData;
  s.nOutNacks = t.outNacks;
  s.nSatisfiedInterests = counters_.satisfied;
  s.nUnsatisfiedInterests = counters_.expired;
  return s;
}

ndn::nfd::CsInfo Forwarder::csInfo() const
{
  ndn::nfd::CsInfo c;
  c.capacity = cs_.maxPackets();
  c.nEntries = cs_.size();
  c.nHits = cs_.counters().hits;
  c.nMisses = cs_.counters().misses;
  return c;
}

std::string Forwarder::countersReport() const
{
  std::ostringstream os;
  const auto& c = counters_;
  const auto& cc = cs_.counters();
  uint64_t sendDropped = c.closedSendDropped;
  for (auto& kv : faces_)
    sendDropped += kv.second->counters().sendDropped;
  os << "counters: faces open " << faces_.size() << " opened " << c.facesOpened << " closed " << c.facesClosed
     << "; in interests " << c.interests << " data " << c.data << " nacks " << c.nacks << "; satisfied "
     << c.satisfied << " expired " << c.expired << " no-route " << c.noRoute << " duplicate " << c.duplicates
     << " dropped " << c.droppedOther << " send-dropped " << sendDropped
     << " answered-by-queued " << c.queuedDuplicates << "; unsolicited admitted " << c.unsolicitedAdmitted << " dropped "
     << c.unsolicitedDropped
     << "; cs entries " << cs_.size() << " bytes " << cs_.bytes() << " hits " << cc.hits << " misses " << cc.misses << " inserts " << cc.inserts
     << " evictions " << cc.evictions << " refused " << cc.refused << "; pit " << pit_.size() << " dnl "
     << dnl_.size() << "; rib prefixes " << rib_.size() << " routes " << rib_.routeCount()
     << "; management accepted " << management_->accepted() << " rejected " << management_->rejected();
  for (auto& kv : faces_) {
    const auto& f = kv.second->counters();
    os << "\n  face " << kv.first << " " << kv.second->describe() << ": in " << f.inInterests << "i " << f.inData
       << "d " << f.inNacks << "n " << f.inBytes << "B, out " << f.outInterests << "i " << f.outData << "d "
       << f.outNacks << "n " << f.outBytes << "B, malformed " << f.malformed << ", send-dropped " << f.sendDropped
       << ", send queue " << kv.second->sendQueueBytes() << "B";
  }
  return os.str();
}

} // namespace fwd
