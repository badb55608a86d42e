/*
 * Takes packets from faces on the forwarding thread, numbers them by arrival and either runs them
 * at once on the single shard or queues them in a per-shard outbox. The outbox is emptied by
 * flushWork, after the current event or earlier when it grows large. A management Interest first
 * needs a barrier through all shards; meanwhile later packets collect in held_, and barrierDone
 * replays them in order. Opening and closing faces, management and reports go through exclusive(),
 * and the content store has its own mutex, taken inside that section where both are needed.
 */
#include "forwarder/fw/forwarder.hpp"
#include "forwarder/core/logger.hpp"
#include "forwarder/fw/shard-key.hpp"

#include "ndn/time.hpp"

#include <algorithm>
#include <future>
#include <sstream>

namespace fwd {

namespace {
// Beyond this many packets for one shard, a batch goes at once rather than after the event.
constexpr size_t WORK_BATCH = 256;

// printf's %llu needs exactly unsigned long long, while uint64_t is unsigned long on some
// platforms.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Copies the encoded bytes, so the buffer queued on a face does not depend on the lifetime of the
// block.
SharedBuffer copyWire(const ndn::Block& b)
{
  return std::make_shared<std::vector<uint8_t>>(b.wire(), b.wire() + b.size());
}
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

// The hooks passed to Management capture this and read members declared after management_, such as
// shards_ and counters_. They must therefore not be called until those members have been
// constructed.
Forwarder::Forwarder(EventLoop& loop, ForwarderOptions options)
  : loop_(loop), opt_(options), bufferReturn_(loop), store_(options.csMaxPackets, options.csMaxBytes),
    startedAtMs_(ndn::time::toUnixTimestampMs(ndn::time::system_clock::now())),
    management_(std::make_unique<Management>(loop, rib_, strategyChoice_, managementHooks()))
{
  store_.cs.setBufferReturn(&bufferReturn_);
  // A shard count of 0 is taken as 1, so shards_[0] exists in the unsharded paths.
  size_t n = std::max<size_t>(1, opt_.shards);
  for (size_t i = 0; i < n; ++i)
    shards_.push_back(std::make_unique<Shard>(*this, i, loop_, n > 1));
  outbox_.resize(n);
  // The && stops at the first failure: shards after it are not started, and ok() then reports
  // false.
  for (auto& s : shards_)
    ok_ = ok_ && s->start();
  ageTimer_ = loop_.schedule(std::chrono::milliseconds(100), [this] { tick(); });
}

// The timer goes first because its callback uses this object. Queued packets are handed over
// before the shards are told to stop, and the shards stop before the tables they share are
// destroyed.
Forwarder::~Forwarder()
{
  loop_.cancel(ageTimer_);
  flushWork();
  for (auto& s : shards_)
    s->stop();
}

// A face that is closed but still in the map counts as absent here, unlike in sender().
Face* Forwarder::face(FaceId id) const
{
  auto it = faces_.find(id);
  return it == faces_.end() || it->second->isClosed() ? nullptr : it->second.get();
}

Face* Forwarder::sender(FaceId id) const
{
  auto it = faces_.find(id);
  if (it != faces_.end())
    return it->second.get();
  auto c = closing_.find(id);
  return c == closing_.end() ? nullptr : c->second.face.get();
}

// A nested call runs fn directly, since locking again would block on the lock this thread already
// holds. This happens when a management command, itself run exclusively, closes a face. The flag
// needs no atomic because it is used on the forwarding thread only.
void Forwarder::exclusive(const std::function<void()>& fn)
{
  if (!sharded() || exclusiveHeld_) {
    fn();
    return;
  }
  world_.lock();
  exclusiveHeld_ = true;
  fn();
  exclusiveHeld_ = false;
  world_.unlock();
}

FaceId Forwarder::addFace(std::unique_ptr<Transport> transport, FaceProperties properties)
{
  FaceId id = nextFaceId_++;
  Face::Handlers h;
  h.onPacket = [this](Face& f, ndn::lp::NetPacket& p) { onPacket(f, p); };
  h.onFailed = [this](Face& f, const std::string& why) { closeFace(f, why); };
  auto f = std::make_unique<Face>(id, std::move(transport), std::move(h), std::move(properties));
  if (sharded())
    f->setHomeLoop(&loop_);
  Logger::info("face %llu opened: %s", ull(id), f->describe().c_str());
  // Shards may look faces up in the map, so it changes only while none is inside an event.
  exclusive([&] { faces_.emplace(id, std::move(f)); });
  ++counters_.facesOpened;
  return id;
}

void Forwarder::closeFace(Face& f, const std::string& reason)
{
  FaceId id = f.id();
  exclusive([&] {
    f.close();
    // Read after close(), so anything closing adds to the counters is included in the log line and
    // the totals.
    FaceCounters c = f.counters();
    Logger::info("face %llu closed (%s): in %llu interests %llu data %llu nacks %llu bytes, out %llu interests "
                 "%llu data %llu nacks %llu bytes, %llu malformed, %llu send-dropped",
                 ull(id), reason.c_str(), ull(c.inInterests), ull(c.inData), ull(c.inNacks), ull(c.inBytes),
                 ull(c.outInterests), ull(c.outData), ull(c.outNacks), ull(c.outBytes), ull(c.malformed),
                 ull(c.sendDropped));
    ++counters_.facesClosed;
    // The face's own counters leave the reports with it, so its drops and traffic are carried over
    // here and the sums do not fall when a face closes.
    counters_.closedSendDropped += c.sendDropped;
    closedFaceTotals_.addPackets(c);
    size_t routes = rib_.removeFace(id);
    if (routes > 0)
      Logger::info("face %llu: %zu route(s) removed", ull(id), routes);
    auto it = faces_.find(id);
    if (!sharded()) {
      shards_[0]->faceClosed(id);
      // destroyed after the current event: the face may be the one whose handler is running
      if (it != faces_.end()) {
        // The posted empty call holds the last reference, so the face lives until the loop has run
        // and released that call.
        std::shared_ptr<Face> doomed(std::move(it->second));
        faces_.erase(it);
        loop_.post([doomed] {});
      }
      return;
    }
    if (it == faces_.end())
      return;
    // Each shard handles what the face sent before (handed over first, and its calls run in
    // order), then lets go of the face's records; the last one done lets the face be destroyed.
    flushWork();
    // The face moves from one map to the other within the same exclusive section, so a shard
    // calling sender() finds it in one of them.
    closing_.emplace(id, Closing{std::move(it->second), shards_.size()});
    faces_.erase(it);
    for (auto& s : shards_) {
      Shard* shard = s.get();
      shard->loop().postFromAnyThread([this, shard, id] {
        {
          SharedWorld hold(world_);
          shard->faceClosed(id);
        }
        loop_.postFromAnyThread([this, id] { faceDone(id); });
      });
    }
  });
}

// Runs once per shard for each closed face. With 4 shards the count goes 3, 2, 1, 0 and only the
// last call goes on. The count is touched on the forwarding thread alone, so it is a plain number.
void Forwarder::faceDone(FaceId id)
{
  auto c = closing_.find(id);
  if (c == closing_.end() || --c->second.shardsLeft > 0)
    return;
  // Declared outside the exclusive section so that the face's destructor runs after the world lock
  // is released.
  std::shared_ptr<Face> doomed;
  exclusive([&] {
    doomed = std::move(c->second.face);
    closing_.erase(c);
  });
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
  // closeFace erases from faces_, which would invalidate an iterator over it, so the pointers are
  // collected first.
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
    break;
  case ndn::lp::NetPacket::Kind::Data:
    ++counters_.data;
    break;
  case ndn::lp::NetPacket::Kind::Nack:
    ++counters_.nacks;
    break;
  default:
    return;
  }
  // Numbered on arrival, before any waiting, so a held packet keeps its place in the order when it
  // is dispatched later.
  uint64_t order = ++arrivals_;
  if (!sharded()) {
    shards_[0]->onPacket(f, pkt, order);
    return;
  }
  // Once one packet waits, those after it must queue behind it, even plain Data, or they would
  // overtake the management Interest.
  if (barrierWaiting_ || !held_.empty()) {
    held_.push_back(Held{f.id(), order, std::move(pkt)});
    return;
  }
  if (!dispatch(f, pkt, order))
    held_.push_back(Held{f.id(), order, std::move(pkt)});
}

// Finds the shard from the packet's name and appends an item to the outbox entry for that shard
// and the face's heap. Management Interests do not go to a shard: they are handled here, at once
// if nothing was handed over since the last barrier.
bool Forwarder::dispatch(Face& f, ndn::lp::NetPacket& pkt, uint64_t order)
{
  using Kind = ndn::lp::NetPacket::Kind;
  if (pkt.kind == Kind::Interest && Management::isManagementName(pkt.interest.getName())) {
    if (handedOver_) {
      startBarrier();
      return false;
    }
    manage(f, pkt.interest);
    return true;
  }
  const ndn::Interest* interest = nullptr;
  if (pkt.kind == Kind::Interest)
    interest = &pkt.interest;
  else if (pkt.kind == Kind::Nack)
    interest = pkt.nack.getInterest().getName().empty() ? &pkt.interest : &pkt.nack.getInterest();
  const ndn::Name& name = interest != nullptr ? interest->getName() : pkt.data.getName();
  // Key and route are worked out before the packet may be moved below, because name refers into
  // it.
  NameKey key = makeKey(name);
  ShardRoute r = shardOf(name, key, interest != nullptr && interest->getCanBePrefix(), shards_.size());
  EventLoop* heap = f.heapLoop();
  auto& works = outbox_[r.shard];
  ShardWork* w = nullptr;
  for (auto& candidate : works)
    if (candidate->heap == heap)
      w = candidate.get();
  if (w == nullptr) {
    works.push_back(std::make_shared<ShardWork>());
    w = works.back().get();
    w->heap = heap;
    w->items.reserve(64);
  }
  // the packet stays where it was decoded (a NetPacket is costly to move) while its batch is kept
  const std::shared_ptr<DecodedBatch>& batch = f.deliveringBatch();
  if (batch) {
    // The batch reference keeps the packets that the items point to alive. Comparing with the last
    // one stored means 50 packets of one batch for this shard and heap add a single reference.
    if (w->batches.empty() || w->batches.back() != batch)
      w->batches.push_back(batch);
    w->items.push_back(ShardItem{f.id(), std::move(key), r.shortPrefix, order, &pkt, nullptr});
  } else {
    // Without a batch nothing else keeps the packet, as with a held one that is a local in
    // barrierDone, so the item owns it.
    auto own = std::make_unique<ndn::lp::NetPacket>(std::move(pkt));
    ndn::lp::NetPacket* p = own.get();
    w->items.push_back(ShardItem{f.id(), std::move(key), r.shortPrefix, order, p, std::move(own)});
  }
  handedOver_ = true;
  // If 300 packets of one heap reach one shard in a single event, the 256th flushes every outbox
  // and the other 44 go with the call posted at the first.
  if (w->items.size() >= WORK_BATCH) {
    flushWork();
  } else if (!flushPosted_) {
    flushPosted_ = true;
    // after the current event: what one batch of a face holds goes out in one call per shard
    loop_.post([this] {
      flushPosted_ = false;
      flushWork();
    });
  }
  return true;
}

// Entries of a shard go out in the order their heaps first appeared, so packets of different heaps
// can reach it out of arrival order; each item carries its order number.
void Forwarder::flushWork()
{
  for (size_t i = 0; i < outbox_.size(); ++i) {
    for (auto& w : outbox_[i])
      shards_[i]->post(std::move(w));
    outbox_[i].clear();
  }
}

void Forwarder::manage(Face& f, ndn::Interest& interest)
{
  bool modified = false;
  if (!admitInterest(f, interest, counters_, modified))
    return;
  FaceId id = f.id();
  exclusive([&] { management_->handle(id, interest); });
}

// Everything queued is flushed first, and the count is set before the first post, because a shard
// may decrement it immediately.
void Forwarder::startBarrier()
{
  flushWork();
  barrierWaiting_ = true;
  barrierLeft_.store(shards_.size());
  for (auto& s : shards_) {
    // a shard's calls run in the order posted: this one comes after every batch handed over
    s->loop().postFromAnyThread([this] {
      // fetch_sub returns the value before the subtraction: with 3 shards they see 3, 2 and 1, and
      // the one that sees 1 is last.
      if (barrierLeft_.fetch_sub(1) == 1)
        loop_.postFromAnyThread([this] { barrierDone(); });
    });
  }
}

// Replays what waited. With a management Interest, a Data and another management Interest held,
// the first is handled, the Data goes to a shard and sets handedOver_, and the second starts a new
// barrier and returns to the front of the queue.
void Forwarder::barrierDone()
{
  barrierWaiting_ = false;
  handedOver_ = false;
  while (!held_.empty() && !barrierWaiting_) {
    Held h = std::move(held_.front());
    held_.pop_front();
    Face* f = sender(h.face);
    // The face has closed and every shard has let go of it, so its packet is dropped.
    if (f == nullptr)
      continue;
    if (!dispatch(*f, h.pkt, h.order)) {
      held_.push_front(std::move(h));
      return;
    }
  }
}

// With several shards this blocks the forwarding thread until each has cleared its tables. It must
// not be called inside exclusive(): the shards need the shared world lock and would wait forever.
void Forwarder::clearTables()
{
  if (!sharded()) {
    shards_[0]->clearTables();
  } else {
    flushWork();
    std::vector<std::future<void>> done;
    for (auto& s : shards_) {
      Shard* shard = s.get();
      auto p = std::make_shared<std::promise<void>>();
      done.push_back(p->get_future());
      shard->loop().postFromAnyThread([this, shard, p] {
        {
          SharedWorld hold(world_);
          shard->clearTables();
        }
        p->set_value();
      });
    }
    for (auto& d : done)
      d.wait();
  }
  // The store is emptied last, after the shards have worked through the packets flushed above, so
  // Data those packets stored goes too.
  std::lock_guard<std::mutex> lock(store_.m);
  store_.cs.setBufferReturn(&bufferReturn_);
  store_.cs.clear();
}

void Forwarder::tick()
{
  TimePoint now = loop_.now();
  // the store gives back what a load left in it (see --cs-idle-lifetime)
  if (opt_.csIdleLifetime.count() > 0) {
    // reported a tick late: what the store dropped is freed by the face I/O threads meanwhile,
    // and a trim before that would find nothing to give back
    memoryReturn_.freed(droppedLastTick_, now);
    std::lock_guard<std::mutex> lock(store_.m);
    store_.cs.setBufferReturn(&bufferReturn_);
    // With the default lifetime of 10000 ms, a tick at 25 s passes 15 s as the cutoff.
    droppedLastTick_ = store_.cs.dropIdle(now - opt_.csIdleLifetime);
  }
  // The timer fires once per schedule, so each tick arms the next, also when the idle lifetime is
  // 0 and nothing is dropped.
  ageTimer_ = loop_.schedule(std::chrono::milliseconds(100), [this] { tick(); });
}

// A reply to a face that has closed in the meantime is silently dropped.
void Forwarder::sendDataTo(FaceId id, const SharedBuffer& wire)
{
  if (Face* f = face(id))
    f->sendData(wire, std::nullopt);
}

Management::Hooks Forwarder::managementHooks()
{
  Management::Hooks h;
  h.sendData = [this](FaceId id, const ndn::Data& d) { sendDataTo(id, copyWire(d.wireEncode())); };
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
  h.exclusive = [this](const std::function<void()>& fn) { exclusive(fn); };
  return h;
}

// Shard counters are plain integers that shards update, so with several shards this must run
// inside exclusive().
ForwarderCounters Forwarder::totals() const
{
  ForwarderCounters t = counters_;
  for (auto& s : shards_)
    t += s->counters();
  return t;
}

// short_.pit is read without its mutex, which relies on the shards being at rest; with one shard
// it adds 0.
size_t Forwarder::pitSize() const
{
  size_t n = short_.pit.size();
  for (auto& s : shards_)
    n += s->pitSize();
  return n;
}

ndn::nfd::ForwarderStatus Forwarder::forwarderStatus() const
{
  ndn::nfd::ForwarderStatus s;
  s.nfdVersion = "ndn-forwarder";
  s.startTimestamp = startedAtMs_;
  s.currentTimestamp = ndn::time::toUnixTimestampMs(ndn::time::system_clock::now());
  size_t pit = pitSize();
  s.nPitEntries = pit;
  {
    std::lock_guard<std::mutex> lock(store_.m);
    s.nCsEntries = store_.cs.size();
  }
  // The sum of the other tables stands for the name tree size: 5 prefixes, 10 pending entries and
  // 1 strategy choice give 16.
  s.nNameTreeEntries = rib_.size() + pit + strategyChoice_.size();
  // Starting from the closed faces' totals keeps these counts from falling when a face goes. Faces
  // in closing_ were already added when they closed.
  FaceCounters t = closedFaceTotals_;
  for (auto& kv : faces_)
    t.addPackets(kv.second->counters());
  s.nInInterests = t.inInterests;
  s.nInData = t.inData;
  s.nInNacks = t.inNacks;
  s.nOutInterests = t.outInterests;
  s.nOutData = t.outData;
  s.nOutNacks = t.outNacks;
  ForwarderCounters all = totals();
  s.nSatisfiedInterests = all.satisfied;
  s.nUnsatisfiedInterests = all.expired;
  return s;
}

// Takes the store mutex itself, which is not recursive, so the caller must not hold it.
ndn::nfd::CsInfo Forwarder::csInfo() const
{
  std::lock_guard<std::mutex> lock(store_.m);
  ndn::nfd::CsInfo c;
  c.capacity = store_.cs.maxPackets();
  c.nEntries = store_.cs.size();
  c.nHits = store_.cs.counters().hits;
  c.nMisses = store_.cs.counters().misses;
  return c;
}

std::string Forwarder::countersReport()
{
  std::ostringstream os;
  exclusive([&] {
    const ForwarderCounters c = totals();
    std::lock_guard<std::mutex> lock(store_.m);
    const ContentStore& cs = store_.cs;
    const auto& cc = cs.counters();
    size_t dnl = 0;
    for (auto& s : shards_)
      dnl += s->dnlSize();
    // Drops of closed faces plus those of open ones; a closing face has left faces_, so it is not
    // counted twice.
    uint64_t sendDropped = c.closedSendDropped;
    for (auto& kv : faces_)
      sendDropped += kv.second->counters().sendDropped;
    os << "counters: faces open " << faces_.size() << " opened " << c.facesOpened << " closed " << c.facesClosed
       << "; in interests " << c.interests << " data " << c.data << " nacks " << c.nacks << "; satisfied "
       << c.satisfied << " expired " << c.expired << " no-route " << c.noRoute << " duplicate " << c.duplicates
       << " dropped " << c.droppedOther << " send-dropped " << sendDropped
       << " answered-by-queued " << c.queuedDuplicates << "; unsolicited admitted " << c.unsolicitedAdmitted
       << " dropped " << c.unsolicitedDropped
       << "; cs entries " << cs.size() << " bytes " << cs.bytes() << " hits " << cc.hits << " misses " << cc.misses
       << " inserts " << cc.inserts << " evictions " << cc.evictions << " refused " << cc.refused << "; pit "
       << pitSize() << " dnl " << dnl << "; rib prefixes " << rib_.size() << " routes " << rib_.routeCount()
       << "; management accepted " << management_->accepted() << " rejected " << management_->rejected()
       << "; shards " << shards_.size();
    for (auto& kv : faces_) {
      const auto& f = kv.second->counters();
      os << "\n  face " << kv.first << " " << kv.second->describe() << ": in " << f.inInterests << "i " << f.inData
         << "d " << f.inNacks << "n " << f.inBytes << "B, out " << f.outInterests << "i " << f.outData << "d "
         << f.outNacks << "n " << f.outBytes << "B, malformed " << f.malformed << ", send-dropped " << f.sendDropped
         << ", send queue " << kv.second->sendQueueBytes() << "B";
    }
  });
  return os.str();
}

} // namespace fwd
