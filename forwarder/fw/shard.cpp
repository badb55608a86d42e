/*
 * Carries packets through one shard's pipelines, and keeps the pending entries, timers and dead
 * nonces that tie them together. An Interest passes admission, loop checks and the content store
 * before it gets an entry; the strategy then decides where it goes, calling back into the shard to
 * send or to end the entry. Data and Nacks find that entry again by name key, and expiry or a
 * closed face can end it too. Each of these endings goes through finish, which erases the entry,
 * so a reference to it must not be used after a call that may reach finish.
 */
#include "forwarder/fw/shard.hpp"
#include "forwarder/core/logger.hpp"
#include "forwarder/core/saturating-time.hpp"
#include "forwarder/core/world-lock.hpp"
#include "forwarder/fw/forwarder.hpp"
#include "forwarder/fw/scope.hpp"

#include <openssl/sha.h>
#include <pthread.h>

#include <algorithm>
#include <mutex>

namespace fwd {

namespace {
// Longer lifetimes are cut to ten days, so an Interest asking for thirty days has its in-record
// and out-records expire after ten.
constexpr milliseconds MAX_LIFETIME = std::chrono::hours(24 * 10);
// Compared in onData with the freshness period of Data that satisfies a MustBeFresh entry.
constexpr auto DNL_FRESHNESS = std::chrono::seconds(6);
constexpr auto TICK = std::chrono::milliseconds(100);

SharedBuffer copyWire(const ndn::Block& b)
{
  return std::make_shared<std::vector<uint8_t>>(b.wire(), b.wire() + b.size());
}

// The packet's bytes as the tables and faces keep them: a bare packet was decoded from a buffer
// of its own, which is shared as it is; one that came inside an LpPacket is copied out of it.
// `shared` tells which: only a shared buffer comes from the face's heap.
SharedBuffer ownWire(const ndn::Block& b, bool* shared = nullptr)
{
  // Only a block that covers its buffer from offset 0 to the end may share it; otherwise the
  // tables would keep the surrounding LpPacket bytes as part of the packet.
  const ndn::ConstBufferPtr& buf = b.buffer();
  bool whole = buf && b.offset() == 0 && b.size() == buf->size();
  if (shared != nullptr)
    *shared = whole;
  return whole ? buf : copyWire(b);
}

// uint64_t is not unsigned long long on every platform, and the %llu in the traces needs exactly
// that type.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// The Interest may have been decoded into the Nack or into the packet itself; an empty name in the
// Nack selects the packet's.
const ndn::Interest& nackedInterest(const ndn::lp::NetPacket& pkt)
{
  return pkt.nack.getInterest().getName().empty() ? pkt.interest : pkt.nack.getInterest();
}
} // namespace

bool admitInterest(Face& in, ndn::Interest& interest, ForwarderCounters& counters, bool& modified)
{
  modified = false;
  if (!interest.hasNonce()) {
    interest.getNonce();  // assigns a random one
    modified = true;
  }
  if (auto hop = interest.getHopLimit()) {
    if (*hop == 0) {
      ++counters.droppedOther;
      FWD_TRACE("face %llu: Interest %s dropped: HopLimit 0", ull(in.id()), interest.getName().toUri().c_str());
      return false;
    }
    // An arriving HopLimit of 1 becomes 0 and the Interest still goes on: it may be answered from
    // the store or by a local application, and sendInterest keeps it from non-local faces.
    interest.setHopLimit(static_cast<uint8_t>(*hop - 1));
    modified = true;
  }
  const ndn::Name& name = interest.getName();
  if (!scopeAdmits(name, in.isLocal())) {
    ++counters.droppedOther;
    FWD_TRACE("face %llu: Interest %s dropped: /localhost from a non-local face", ull(in.id()), name.toUri().c_str());
    return false;
  }
  FWD_TRACE("face %llu: in Interest %s nonce %08x%s%s", ull(in.id()), name.toUri().c_str(), interest.getNonce(),
            interest.getCanBePrefix() ? " cbp" : "", interest.getMustBeFresh() ? " mbf" : "");
  return true;
}

// The initialisers rely on the order of the members in the class: ownLoop_ must exist before loop_
// points to it, and loop_ must be set before bufferReturn_ is given the loop.
Shard::Shard(Forwarder& fw, size_t index, EventLoop& home, bool threaded)
  : ownLoop_(threaded ? std::make_unique<EventLoop>(EventLoop::Kind::CallsOnly) : nullptr), fw_(fw), index_(index),
    loop_(threaded ? ownLoop_.get() : &home), threaded_(threaded), bufferReturn_(*loop_)
{
  ageTimer_ = loop_->schedule(TICK, guarded([this] { tick(); }));
}

Shard::~Shard()
{
  // The thread must have ended before the timers are cancelled and the table is walked, since its
  // events use both.
  stop();
  loop_->cancel(ageTimer_);
  for (auto* e : pit_.entries())
    loop_->cancel(e->timer);
}

bool Shard::start()
{
  // Starting an unthreaded shard, or one already running, succeeds without doing anything.
  if (!threaded_ || thread_.joinable())
    return true;
  if (!loop_->ok())
    return false;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "fwd-shard");  // tells them apart in top and perf
    loop_->run();
  });
  return true;
}

void Shard::stop()
{
  if (!thread_.joinable())
    return;
  EventLoop* l = loop_;
  // The loop is stopped by a call posted to it, so the stop takes its turn on the shard's own
  // thread; the join then waits until run() has returned.
  l->postFromAnyThread([l] { l->stop(); });
  thread_.join();
}

// An unthreaded shard gets the function back unwrapped, because its events run on the forwarding
// thread itself. A threaded one holds the world lock for the whole call, so faces and routes
// looked up inside stay valid until it returns.
std::function<void()> Shard::guarded(std::function<void()> fn)
{
  if (!threaded_)
    return fn;
  return [this, fn = std::move(fn)] {
    SharedWorld hold(fw_.world_);
    fn();
  };
}

void Shard::post(std::shared_ptr<ShardWork> work)
{
  // The inner block ends the world lock before the batch is handed back. The lambda is mutable so
  // that it can move its reference away, and the heap pointer is read first because the move
  // leaves work empty.
  loop_->postFromAnyThread([this, work]() mutable {
    {
      SharedWorld hold(fw_.world_);
      process(*work);
    }
    // freed where they were allocated (see BufferReturn)
    if (EventLoop* heap = work->heap)
      heap->postFromAnyThread([gone = std::move(work)] {});
  });
}

void Shard::process(ShardWork& work)
{
  // The handlers may move content out of a packet, but must not keep a pointer to it: the packets
  // live only as long as the work does.
  for (ShardItem& item : work.items) {
    Face* f = fw_.sender(item.face);
    // A face can go away between the posting of a batch and its processing; its packets are then
    // skipped.
    if (f == nullptr)
      continue;
    switch (item.pkt->kind) {
    case ndn::lp::NetPacket::Kind::Interest:
      onInterest(*f, *item.pkt, &item.key, item.shortPrefix, item.order);
      break;
    case ndn::lp::NetPacket::Kind::Data:
      onData(*f, *item.pkt, &item.key, item.order);
      break;
    case ndn::lp::NetPacket::Kind::Nack:
      onNack(*f, *item.pkt, &item.key, item.shortPrefix);
      break;
    default:
      break;
    }
  }
}

// No key is given, so the handlers make their own. shortPrefix is false for every packet because
// with one shard the single PIT sees all Data, and the short table is not needed.
void Shard::onPacket(Face& f, ndn::lp::NetPacket& pkt, uint64_t order)
{
  switch (pkt.kind) {
  case ndn::lp::NetPacket::Kind::Interest:
    onInterest(f, pkt, nullptr, false, order);
    break;
  case ndn::lp::NetPacket::Kind::Data:
    onData(f, pkt, nullptr, order);
    break;
  case ndn::lp::NetPacket::Kind::Nack:
    onNack(f, pkt, nullptr, false);
    break;
  default:
    break;
  }
}

bool Shard::faceUp(FaceId id) const { return fw_.face(id) != nullptr; }

bool Shard::mayForwardTo(const PitEntry& entry, FaceId upstream) const
{
  Face* out = fw_.face(upstream);
  if (out == nullptr)
    return false;
  // A downstream face that no longer exists counts as not local. For a /localhop Interest asked
  // for only by a remote face this gives false for a remote upstream; once a local application has
  // asked for it too, the answer is true.
  bool anyLocal = std::any_of(entry.in.begin(), entry.in.end(), [this](const InRecord& r) {
    Face* f = fw_.face(r.face);
    return f != nullptr && f->isLocal();
  });
  return interestMayLeave(entry.interest->getName(), anyLocal, out->isLocal());
}

// The order of the checks matters: loops are answered before the store is asked, and the store
// before an entry is renewed or made for the strategy. givenKey is null when the packet comes
// through onPacket.
void Shard::onInterest(Face& in, ndn::lp::NetPacket& pkt, const NameKey* givenKey, bool shortPrefix,
                       uint64_t order)
{
  ndn::Interest& interest = pkt.interest;
  TimePoint now = loop_->now();
  bool modified = false;
  if (!admitInterest(in, interest, counters_, modified))
    return;
  const ndn::Name& name = interest.getName();
  if (Management::isManagementName(name)) {
    // one shard only: with several, the forwarding thread keeps these
    fw_.management_->handle(in.id(), interest);
    return;
  }

  NameKey ownKey;
  if (givenKey == nullptr)
    ownKey = makeKey(name);
  const NameKey& key = givenKey != nullptr ? *givenKey : ownKey;
  // a short entry is in the table every shard's Data looks into: all of its pipeline runs
  // under that table's lock
  std::unique_lock<std::mutex> shortLock;
  if (shortPrefix)
    shortLock = std::unique_lock<std::mutex>(fw_.short_.m);
  Pit& pit = shortPrefix ? fw_.short_.pit : pit_;
  // Nonce and token are taken out now because the Interest is moved into the entry further down.
  // The token is returned with the Data or Nack that answers this face.
  uint32_t nonce = interest.getNonce();
  std::optional<std::vector<uint8_t>> token = pkt.lp.pitToken;
  // This catches nonces of entries that have already ended, which the look-up in the PIT below can
  // no longer see.
  if (dnl_.has(key, nonce, now)) {
    ++counters_.duplicates;
    sendNackTo(in, interest, ndn::lp::NackReason::DUPLICATE, token);
    return;
  }
  PitEntry* existing = pit.find(interest, key);
  if (existing != nullptr) {
    // the same nonce from the same point-to-point face is a retransmission; anywhere else, a loop
    bool loop = false;
    // sameFace must outweigh loop. Say face 5 sent nonce 7 and it went out on face 9: a retry from
    // face 5 matches its in-record but also the out-record, which sets loop, and must still pass.
    // Nonce 7 coming in on face 9 matches only the out-record and is Nacked.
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
    // Declared outside the locked block so that the Data is sent after the store's mutex is
    // released.
    std::optional<ContentStore::Hit> hit;
    {
      std::lock_guard<std::mutex> storeLock(fw_.store_.m);
      // The store is shared, so each shard sets its own return path under the lock before it uses
      // the store; otherwise the one set by the previous user would remain in place.
      fw_.store_.cs.setBufferReturn(&bufferReturn_);
      hit = fw_.store_.cs.lookup(interest, key, now, order);
      if (!hit && shortPrefix && existing == nullptr) {
        // made before the store is let go of: Data stored after this look-up finds the entry
        bool created = false;
        existing = &pit.findOrInsert(interest, key, created);
        existing->shortPrefix = true;
        existing->owner = index_;
        // The expiry timer keeps this number with the entry's address, so a later entry placed at
        // the same address is not mistaken for this one.
        existing->serial = ++fw_.short_.serial;
        fw_.short_.count.fetch_add(1);
      }
    }
    if (hit) {
      // A fetch with a token cannot rely on the queued copy, because its answer has to carry that
      // token.
      if (!token && in.isQueued(hit->wire)) {
        // a retry of a fetch whose Data still waits in this face's send queue: that copy answers it,
        // a second one would only lengthen the queue that made the fetch time out
        ++counters_.queuedDuplicates;
        FWD_TRACE("face %llu: Interest %s answered by the copy already queued", ull(in.id()),
                  name.toUri().c_str());
        // Only an entry without in-records can get here, so no other downstream loses its answer.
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
  PitEntry& e = existing != nullptr ? *existing : pit.findOrInsert(interest, key, created);
  TimePoint expiry = expiryAfter(now, std::min(interest.getInterestLifetime(), MAX_LIFETIME));
  // The wire has to be made before the Interest is moved from. A changed nonce or HopLimit needs a
  // new encoding; an untouched packet keeps its received bytes.
  e.wire = modified ? copyWire(interest.wireEncode()) : ownWire(pkt.wire);
  // moved, not copied: the entry and its in-record share the one decoded Interest
  auto shared = std::make_shared<const ndn::Interest>(std::move(interest));
  // A face has at most one in-record per entry: a retransmission renews nonce, expiry and token in
  // place.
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
  // The timer is set before the strategy runs, since the strategy may end the entry at once, for
  // example through rejectPendingInterest. Setting it afterwards would touch an erased entry; for
  // the same reason nothing may use e after the call below.
  setExpiryTimer(e);

  fw_.strategyChoice_.findEffective(key).afterReceiveInterest(*this, in.id(), e, fw_.rib_.findLongestPrefix(key),
                                                              now);
}

void Shard::sendInterest(PitEntry& e, FaceId upstream)
{
  Face* f = fw_.face(upstream);
  // Checked again here, whatever the strategy chose, so the scope rules hold for every Interest a
  // strategy sends.
  if (f == nullptr || !mayForwardTo(e, upstream))
    return;
  auto hop = e.interest->getHopLimit();
  if (hop && *hop == 0 && !f->isLocal()) {
    // its hops are used up: it may still reach applications here, but no other host
    ++counters_.droppedOther;
    FWD_TRACE("face %llu: Interest %s not sent: HopLimit 0", ull(upstream), e.interest->getName().toUri().c_str());
    return;
  }
  TimePoint now = loop_->now();
  uint32_t nonce = e.interest->getNonce();
  TimePoint expiry = expiryAfter(now, std::min(e.interest->getInterestLifetime(), MAX_LIFETIME));
  // Sending again renews the record. The new nonce is the one onNack will accept from this
  // upstream, and an earlier Nack is cleared because this sending has yet to be answered.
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

void Shard::sendNackTo(Face& f, const ndn::Interest& interest, ndn::lp::NackReason reason,
                       const std::optional<std::vector<uint8_t>>& token)
{
  FWD_TRACE("face %llu: out Nack %s reason %llu", ull(f.id()), interest.getName().toUri().c_str(),
            ull(static_cast<uint64_t>(reason)));
  ndn::lp::Nack nack(interest, reason);
  ndn::Block wire;
  // The token travels in the link packet beside the Nack header, so that packet is built by hand
  // here; without a token the library's own Nack encoding is enough.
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

void Shard::sendNack(PitEntry& e, FaceId downstream, ndn::lp::NackReason reason)
{
  Face* f = fw_.face(downstream);
  if (f == nullptr)
    return;
  if (reason == ndn::lp::NackReason::NO_ROUTE)
    ++counters_.noRoute;
  // Each downstream gets back the Interest it sent, with its own nonce, because the entry holds
  // only the latest one. A downstream that checks the nonce as onNack does would otherwise drop
  // the Nack.
  InRecord* r = e.findIn(downstream);
  sendNackTo(*f, r ? *r->interest : *e.interest, reason, r ? r->pitToken : std::nullopt);
}

void Shard::nackAllAndFinish(PitEntry& e, ndn::lp::NackReason reason)
{
  TimePoint now = loop_->now();
  // Only downstreams still waiting are Nacked; one whose in-record has expired has already given
  // up.
  std::vector<FaceId> downs;
  for (auto& r : e.in)
    if (r.expiry > now)
      downs.push_back(r.face);
  for (FaceId d : downs)
    sendNack(e, d, reason);
  finish(e, true);
}

// Ends the entry silently. If nothing was sent upstream there are no out-records, so finish has no
// nonces to remember and the same Interest may be tried again.
void Shard::rejectPendingInterest(PitEntry& e) { finish(e, true); }

// The entry lives as long as its longest-waiting downstream: with in-records expiring at 4 s and 6
// s, the timer is set for 6 s. A renewal that leaves the latest expiry unchanged keeps the running
// timer.
void Shard::setExpiryTimer(PitEntry& e)
{
  TimePoint latest{};
  for (auto& r : e.in)
    latest = std::max(latest, r.expiry);
  if (e.timer != 0 && latest == e.expiry)
    return;
  if (e.timer != 0)
    loop_->cancel(e.timer);
  e.expiry = latest;
  PitEntry* p = &e;
  if (!e.shortPrefix) {
    // The plain pointer is valid when this fires, because finish cancels the timer before it
    // erases an entry of the shard's own table.
    e.timer = loop_->schedule(latest - loop_->now(), guarded([this, p] { onExpire(p); }));
    return;
  }
  // a short entry may have been satisfied by another shard's Data meanwhile
  uint64_t serial = e.serial;
  e.timer = loop_->schedule(latest - loop_->now(), guarded([this, p, serial] {
    std::lock_guard<std::mutex> lock(fw_.short_.m);
    // p may point to an erased entry, so it is only compared with the addresses of live ones and
    // never read before a match.
    for (PitEntry* s : fw_.short_.pit.entries())
      if (s == p && s->serial == serial) {
        onExpire(p);
        return;
      }
  }));
}

// The timer has just fired, so its id is cleared first and finish does not try to cancel it. For a
// short entry the caller already holds the short table's lock.
void Shard::onExpire(PitEntry* e)
{
  // nothing goes downstream: the application times out on its own
  e->timer = 0;
  ++counters_.expired;
  FWD_TRACE("Interest %s expired", e->interest->getName().toUri().c_str());
  finish(*e, true);
}

// Takes the entry out of its table and releases what it holds. The caller must hold the short
// table's lock for a short entry, and must not use e afterwards.
void Shard::finish(PitEntry& e, bool recordNonces)
{
  // a short entry's timer and nonces belong to the shard that made it
  bool mine = !e.shortPrefix || e.owner == index_;
  if (recordNonces && !e.out.empty()) {
    TimePoint now = loop_->now();
    if (mine) {
      for (auto& o : e.out)
        dnl_.add(e.nameKey, o.nonce, now);
    } else {
      // The nonces, key and time are copied into the posted call, because the entry is gone by the
      // time the owner runs it.
      std::vector<uint32_t> nonces;
      for (auto& o : e.out)
        nonces.push_back(o.nonce);
      Shard* owner = fw_.shards_[e.owner].get();
      owner->loop().postFromAnyThread(owner->guarded([owner, key = e.nameKey, nonces, now] {
        for (uint32_t n : nonces)
          owner->dnl_.add(key, n, now);
      }));
    }
  }
  if (e.timer != 0 && mine)
    loop_->cancel(e.timer);
  // the decoded Interests go back to the I/O thread that allocated them; the entry's own
  // references go first, so the in-record's is the last one
  e.wire.reset();
  e.interest.reset();
  for (auto& r : e.in) {
    Face* f = fw_.face(r.face);
    bufferReturn_.give(f != nullptr ? f->heapLoop() : nullptr, std::move(r.interest));
  }
  if (e.shortPrefix) {
    // Erased before the count goes down, so a shard that reads a count of 0 never misses an entry
    // still in the table.
    fw_.short_.pit.erase(&e);
    fw_.short_.count.fetch_sub(1);
  } else {
    pit_.erase(&e);
  }
}

void Shard::onNack(Face& in, ndn::lp::NetPacket& pkt, const NameKey* givenKey, bool shortPrefix)
{
  const ndn::Interest& ni = nackedInterest(pkt);
  ndn::lp::NackReason reason = pkt.nack.getReason();
  // A Nack header in the link packet takes precedence over the reason in the decoded Nack.
  if (pkt.lp.nack)
    reason = pkt.lp.nack->getReason();
  FWD_TRACE("face %llu: in Nack %s reason %llu", ull(in.id()), ni.getName().toUri().c_str(),
            ull(static_cast<uint64_t>(reason)));
  NameKey ownKey;
  if (givenKey == nullptr)
    ownKey = makeKey(ni.getName());
  const NameKey& key = givenKey != nullptr ? *givenKey : ownKey;
  std::unique_lock<std::mutex> shortLock;
  if (shortPrefix)
    shortLock = std::unique_lock<std::mutex>(fw_.short_.m);
  PitEntry* e = (shortPrefix ? fw_.short_.pit : pit_).find(ni, key);
  if (e == nullptr) {
    ++counters_.droppedOther;
    return;
  }
  OutRecord* o = e->findOut(in.id());
  // A late Nack of an earlier sending carries the old nonce. Accepting it would mark the newer
  // sending as refused while its answer may still be on the way.
  if (o == nullptr || !ni.hasNonce() || o->nonce != ni.getNonce()) {
    ++counters_.droppedOther;
    return;  // not a Nack of what we sent there
  }
  // Recorded before the strategy is asked, since it judges from the out-records whether some
  // upstream may still answer. The strategy may end the entry, so e is not used after the call.
  o->nack = reason;
  fw_.strategyChoice_.findEffective(e->nameKey).afterReceiveNack(*this, in.id(), reason, *e, loop_->now());
}

// Collects the matching entries, stores the Data, notes who is waiting, ends the entries and only
// then sends. Data without a match is left to the unsolicited policy, unless it asks not to be
// cached.
void Shard::onData(Face& in, ndn::lp::NetPacket& pkt, const NameKey* givenKey, uint64_t order)
{
  const ndn::Data& data = pkt.data;
  TimePoint now = loop_->now();
  if (!scopeAdmits(data.getName(), in.isLocal())) {
    ++counters_.droppedOther;
    FWD_TRACE("face %llu: Data %s dropped: /localhost from a non-local face", ull(in.id()),
              data.getName().toUri().c_str());
    return;
  }
  NameKey ownKey;
  if (givenKey == nullptr)
    ownKey = makeKey(data.getName());
  const NameKey& key = givenKey != nullptr ? *givenKey : ownKey;
  bool shared = false;
  SharedBuffer wire = ownWire(pkt.wire, &shared);
  // A copied buffer was allocated here and not on the face's heap, so it is given no loop to
  // return to.
  EventLoop* heap = shared ? in.heapLoop() : nullptr;
  bool noCache = pkt.lp.cachePolicy && *pkt.lp.cachePolicy == 1;
  milliseconds freshness = data.getFreshnessPeriod();
  FWD_TRACE("face %llu: in Data %s (%zu bytes)", ull(in.id()), data.getName().toUri().c_str(), wire->size());
  bool congested = pkt.lp.congestionMark.value_or(0) > 0;

  std::optional<NameKey> full;
  // The digest is computed only if a look-up asks for it, and kept for the second table. The
  // result is the name key plus one component of 34 bytes: type, length 32 and the SHA-256 of the
  // whole packet.
  auto fullKey = [&] {
    if (!full) {
      uint8_t d[32];
      SHA256(wire->data(), wire->size(), d);
      full = key;
      full->push_back(static_cast<char>(ndn::tlv::ImplicitSha256DigestComponent));
      full->push_back(32);
      full->append(reinterpret_cast<const char*>(d), 32);
    }
    return *full;
  };
  auto matches = pit_.findAllMatches(key, fullKey);
  // Short entries (other shards' CanBePrefix Interests) are looked into under the store's lock,
  // as they are made: see Shard. Their count only grows under that lock, so a count of 0 read
  // under it stays 0 until the store is let go of.
  bool sharded = fw_.sharded();
  bool withShort = sharded && fw_.short_.count.load() > 0;
  std::unique_lock<std::mutex> shortLock;
  // Runs at most twice: continue releases the store's mutex, and the second pass has withShort
  // set, takes the short table's lock first and cannot reach continue again.
  for (;;) {
    if (withShort && !shortLock.owns_lock())
      shortLock = std::unique_lock<std::mutex>(fw_.short_.m);
    std::lock_guard<std::mutex> storeLock(fw_.store_.m);
    if (!withShort && sharded && fw_.short_.count.load() > 0) {
      withShort = true;  // one was made meanwhile: take the locks in their order
      continue;
    }
    if (withShort) {
      auto more = fw_.short_.pit.findAllMatches(key, fullKey);
      matches.insert(matches.end(), more.begin(), more.end());
    }
    fw_.store_.cs.setBufferReturn(&bufferReturn_);
    if (matches.empty()) {
      if (noCache)
        ++counters_.unsolicitedDropped;
      else
        handleUnsolicited(in.id(), in.isLocal(), key, wire, freshness, now, heap, order);
      return;
    }
    // Stored while the matching short entries are still in their table, so an Interest on another
    // shard finds either the entry or the Data.
    if (!noCache)
      fw_.store_.cs.insert(key, wire, freshness, now, heap, order);
    break;
  }
  // Faces and tokens are copied out because finish erases the in-records they come from.
  std::vector<std::pair<FaceId, std::optional<std::vector<uint8_t>>>> downs;
  for (PitEntry* e : matches) {
    for (auto& r : e->in) {
      if (r.expiry <= now || r.face == in.id())
        continue;
      // A face waiting in two matching entries, say for /a with CanBePrefix and for /a/b, gets the
      // Data once, with the token of the first match.
      bool seen = std::any_of(downs.begin(), downs.end(), [&](const auto& d) { return d.first == r.face; });
      if (!seen)
        downs.emplace_back(r.face, r.pitToken);
    }
  }
  for (PitEntry* e : matches) {
    ++counters_.satisfied;
    // Data that stays fresh can answer a looping MustBeFresh Interest from the store, so its
    // nonces need no remembering. With a freshness of 2 s they are recorded; with 10 s, or without
    // MustBeFresh, they are not.
    finish(*e, e->mustBeFresh && freshness < DNL_FRESHNESS);
  }
  // Held until here because finish erases from the short table; the sends need only the copies.
  if (shortLock.owns_lock())
    shortLock.unlock();
  for (auto& d : downs)
    sendDataTo(d.first, wire, d.second, congested);
}

void Shard::sendDataTo(FaceId id, const SharedBuffer& wire, const std::optional<std::vector<uint8_t>>& token,
                       bool congested)
{
  Face* f = fw_.face(id);
  if (f == nullptr)
    return;
  // Tested on the encoded bytes because Data served from the store arrives here without a decoded
  // name.
  if (!f->isLocal() && isDataUnderLocalhost(*wire)) {
    ++counters_.droppedOther;
    FWD_TRACE("face %llu: Data under /localhost not sent to a non-local face", ull(id));
    return;
  }
  FWD_TRACE("face %llu: out Data (%zu bytes)", ull(id), wire->size());
  f->sendData(wire, token, SendReceipt{}, congested);
}

// Called from onData with the store's mutex held. It must not lock that mutex again, since
// std::mutex is not recursive and the shard would block itself.
void Shard::handleUnsolicited(FaceId ingress, bool local, const NameKey& key, const SharedBuffer& wire,
                              milliseconds freshness, TimePoint now, EventLoop* heap, uint64_t order)
{
  bool admit = false;
  switch (fw_.opt_.policy) {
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
    FWD_TRACE("face %llu: unsolicited Data dropped by policy %s", ull(ingress), policyName(fw_.opt_.policy));
    return;
  }
  // An ordinary entry, evicted like any other: a late copy of Data already served (the answer
  // to a retransmitted Interest) only refreshes what the store holds.
  if (fw_.store_.cs.insert(key, wire, freshness, now, heap, order))
    ++counters_.unsolicitedAdmitted;
  else
    ++counters_.unsolicitedDropped;
}

void Shard::dropFaceRecords(PitEntry& e, FaceId id)
{
  // Out-records go as well, so the entry stops waiting for an answer from the closed face.
  e.in.erase(std::remove_if(e.in.begin(), e.in.end(), [&](const InRecord& r) { return r.face == id; }), e.in.end());
  e.out.erase(std::remove_if(e.out.begin(), e.out.end(), [&](const OutRecord& r) { return r.face == id; }),
              e.out.end());
  // entries nobody waits for any more end
  if (e.in.empty())
    finish(e, true);
}

void Shard::faceClosed(FaceId id)
{
  for (PitEntry* e : pit_.entries())
    dropFaceRecords(*e, id);
  if (!fw_.sharded())
    return;
  std::lock_guard<std::mutex> lock(fw_.short_.m);
  // Each shard handles just the short entries it made, so finish can cancel their timers and
  // record their nonces directly.
  for (PitEntry* e : fw_.short_.pit.entries())
    if (e->owner == index_)
      dropFaceRecords(*e, id);
}

void Shard::clearTables()
{
  // No nonces are recorded, as the dead nonce list is emptied right after.
  for (PitEntry* e : pit_.entries())
    finish(*e, false);
  if (fw_.sharded()) {
    std::lock_guard<std::mutex> lock(fw_.short_.m);
    for (PitEntry* e : fw_.short_.pit.entries())
      if (e->owner == index_)
        finish(*e, false);
  }
  dnl_.clear();
}

void Shard::tick()
{
  dnl_.prune(loop_->now());
  pit_.compact();
  // Each run schedules the next and stores the new id, so the destructor cancels the timer that is
  // actually pending.
  ageTimer_ = loop_->schedule(TICK, guarded([this] { tick(); }));
}

} // namespace fwd
