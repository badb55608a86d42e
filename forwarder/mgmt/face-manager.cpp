/*
 * Carries out the face commands and answers the face datasets from two sources: the Face objects
 * reached through hooks_, and faceSystem_, which may be null and which knows the URIs, persistency
 * and MTU of its own faces. effective() merges the two, and the statuses of Face objects, the
 * reply bodies and the validation read through it, so they agree. Changes of persistency and MTU
 * go back to the side that effective() reads them from. The commands lean on the dispatcher having
 * checked their CommandRule, since they dereference required fields without testing them.
 */
#include "forwarder/mgmt/face-manager.hpp"
#include "forwarder/core/logger.hpp"

#include "ndn/mgmt/channel-status.hpp"
#include "ndn/mgmt/face-query-filter.hpp"

#include <chrono>

namespace fwd {

namespace {

// Makes a status from constants alone, without a Face. The congestion values come from a
// default-constructed FaceProperties, so a change of those defaults shows up here as well.
ndn::nfd::FaceStatus specialFace(FaceId id, const char* uri, bool generic)
{
  ndn::nfd::FaceStatus s;
  s.faceId = id;
  s.remoteUri = s.localUri = uri;
  s.faceScope = ndn::nfd::FACE_SCOPE_LOCAL;
  s.facePersistency = ndn::nfd::FACE_PERSISTENCY_PERMANENT;
  s.mtu = FaceProperties::REPORTED_MTU_MAX;
  if (generic) {   // only the internal face has a link service with congestion settings
    s.baseCongestionMarkingInterval = FaceProperties().baseCongestionMarkingIntervalNs;
    s.defaultCongestionThreshold = FaceProperties().defaultCongestionThreshold;
    s.flags = FaceProperties::FLAG_LOCAL_FIELDS;
  }
  return s;
}

} // namespace

// Flag bits a faces/create or faces/update changes. Local fields (IncomingFaceId) and
// LpReliability are not implemented on our faces, so their bits stay off: the reply and the
// datasets say what the face really does.
constexpr uint64_t SETTABLE_FLAGS = FaceProperties::FLAG_CONGESTION_MARKING;

// Starts from a copy of the stored properties and overwrites what the face system knows better.
// The stored values come back unchanged when there is no face system or it does not know the face.
FaceProperties FaceManager::effective(const Face& f) const
{
  FaceProperties p = f.properties();
  if (faceSystem_ == nullptr)
    return p;
  std::optional<NetFaceInfo> info = faceSystem_->info(f.id());
  if (!info)
    return p;
  p.remoteUri = info->remoteUri;
  p.localUri = info->localUri;
  p.persistency = static_cast<uint64_t>(info->persistency);
  // An MTU of 0 stands for none: it is passed on as absent, and canOverrideMtu below makes
  // validateUpdate() refuse a new one.
  p.mtu = info->mtu == 0 ? std::nullopt : std::optional<uint64_t>(info->mtu);
  p.mtuOverride.reset();   // the face system's MTU already is the effective one
  p.canChangePersistency = true;
  p.canOverrideMtu = info->mtu != 0;
  p.expirationPeriodMs.reset();
  if (info->expiresIn)
    p.expirationPeriodMs = std::chrono::duration_cast<milliseconds>(*info->expiresIn).count();
  return p;
}

ndn::nfd::FaceStatus FaceManager::statusOf(const Face& f) const
{
  const FaceProperties p = effective(f);
  const FaceCounters& c = f.counters();
  ndn::nfd::FaceStatus s;
  s.faceId = f.id();
  s.remoteUri = p.remoteUri;
  s.localUri = p.localUri;
  s.expirationPeriod = p.expirationPeriodMs;
  s.faceScope = f.isLocal() ? ndn::nfd::FACE_SCOPE_LOCAL : ndn::nfd::FACE_SCOPE_NON_LOCAL;
  s.facePersistency = p.persistency;
  s.linkType = p.linkType;
  s.baseCongestionMarkingInterval = p.baseCongestionMarkingIntervalNs;
  s.defaultCongestionThreshold = p.defaultCongestionThreshold;
  s.mtu = p.reportedMtu();
  s.nInInterests = c.inInterests;
  s.nInData = c.inData;
  s.nInNacks = c.inNacks;
  s.nOutInterests = c.outInterests;
  s.nOutData = c.outData;
  s.nOutNacks = c.outNacks;
  s.nInBytes = c.inBytes;
  s.nOutBytes = c.outBytes;
  s.flags = p.flags;
  return s;
}

ndn::nfd::ControlParameters FaceManager::createdBody(const Face& f) const
{
  ndn::nfd::ControlParameters b = updatedBody(f);
  const FaceProperties p = effective(f);
  b.uri = p.remoteUri;
  b.localUri = p.localUri;
  return b;
}

ndn::nfd::ControlParameters FaceManager::updatedBody(const Face& f) const
{
  const FaceProperties p = effective(f);
  ndn::nfd::ControlParameters b;
  b.faceId = f.id();
  b.flags = p.flags;
  b.facePersistency = p.persistency;
  b.baseCongestionMarkingInterval = p.baseCongestionMarkingIntervalNs;
  b.defaultCongestionThreshold = p.defaultCongestionThreshold;
  b.mtu = p.reportedMtu();
  return b;
}

// The false registers each command as not authenticated, so the dispatcher runs it once its rule
// has passed. The lambdas hold this, so the manager must stay alive as long as the dispatcher may
// call them.
void FaceManager::registerWith(Dispatcher& d)
{
  d.addCommand("faces", "create", CommandRule::facesCreate(), false,
               [this](FaceId, ndn::nfd::ControlParameters p, Dispatcher::ReplyFn r) { create(std::move(p), r); });
  d.addCommand("faces", "update", CommandRule::facesUpdate(), false,
               [this](FaceId f, ndn::nfd::ControlParameters p, Dispatcher::ReplyFn r) { update(f, std::move(p), r); });
  d.addCommand("faces", "destroy", CommandRule::facesDestroy(), false,
               [this](FaceId, ndn::nfd::ControlParameters p, Dispatcher::ReplyFn r) { destroy(std::move(p), r); });
  d.addDataset("faces", "list", [this](const ndn::Interest&, ndn::Buffer& out) { return list(out); });
  d.addDataset("faces", "query", [this](const ndn::Interest& i, ndn::Buffer& out) { return query(i, out); });
  d.addDataset("faces", "channels", [this](const ndn::Interest&, ndn::Buffer& out) { return channels(out); });
}

std::vector<ndn::nfd::FaceStatus> FaceManager::statuses() const
{
  // The fixed faces come first; list() and query() both start from this vector, so a filter can
  // select them too.
  std::vector<ndn::nfd::FaceStatus> out{specialFace(FACEID_INTERNAL, "internal://", true),
                                        specialFace(FACEID_CONTENT_STORE, "contentstore://", false),
                                        specialFace(FACEID_NULL, "null://", false)};
  for (const Face* f : hooks_.faces())
    out.push_back(statusOf(*f));
  return out;
}

void FaceManager::create(ndn::nfd::ControlParameters p, const Dispatcher::ReplyFn& reply)
{
  FaceUri remote;
  FaceUri::Parse parsed = FaceUri::parse(*p.uri, remote);
  if (parsed == FaceUri::Parse::Malformed) {
    reply(400, "Malformed command", nullptr);
    return;
  }
  if (parsed != FaceUri::Parse::Ok) {
    // a canonical Ethernet address names a protocol we have no factory for
    bool ether = p.uri->rfind("ether://[", 0) == 0;
    reply(ether ? 406 : 400, ether ? "Unsupported protocol" : "Non-canonical remote URI", nullptr);
    return;
  }
  if (faceSystem_ == nullptr) {
    reply(406, "Unsupported protocol", nullptr);
    return;
  }
  const char* kind = remote.protocol() == FaceProtocol::Tcp ? "TCP" : "UDP";
  if (p.localUri) {
    reply(406, std::string("Unicast ") + kind + " faces cannot be created with a LocalUri", nullptr);
    return;
  }
  CreateFaceRequest req;
  req.remote = remote;
  req.persistency = static_cast<FacePersistency>(p.facePersistency.value_or(FaceProperties::PERSISTENT));
  req.mtu = p.mtu;
  req.localFields = p.mask && (*p.mask & *p.flags & FaceProperties::FLAG_LOCAL_FIELDS);
  if (p.facePersistency && *p.facePersistency > FaceProperties::PERMANENT) {
    reply(400, "failed in validating parameters", nullptr);
    return;
  }
  // The result may arrive after create() has returned, so the callback holds copies of the
  // parameters and of the reply function.
  faceSystem_->createFace(req, [this, p, reply](const CreateFaceResult& r) { afterCreate(p, r, reply); });
}

void FaceManager::afterCreate(const ndn::nfd::ControlParameters& p, const CreateFaceResult& r,
                              const Dispatcher::ReplyFn& reply)
{
  Face* f = r.id != INVALID_FACEID ? hooks_.find(r.id) : nullptr;
  // A conflict with a face we can find is answered with that face's properties, FaceId included,
  // and leaves it unchanged. A 409 without one falls through to the next branch and goes out with
  // no body.
  if (r.code == 409 && f != nullptr) {
    ndn::nfd::ControlParameters body = createdBody(*f);
    reply(409, r.text, &body);
    return;
  }
  // A result of 200 whose face cannot be found becomes 500; other codes are passed on with their
  // text.
  if (r.code != 200 || f == nullptr) {
    reply(r.code != 200 ? r.code : 500, r.code != 200 ? r.text : "Face creation failed", nullptr);
    return;
  }
  FaceProperties& props = f->properties();
  // Only bits in both Mask and SETTABLE_FLAGS change: with congestion marking set in Mask and
  // clear in Flags the bit goes off, and with it absent from Mask the old value stays.
  if (p.mask)
    props.flags = (props.flags & ~(*p.mask & SETTABLE_FLAGS)) | (*p.flags & *p.mask & SETTABLE_FLAGS);
  if (p.baseCongestionMarkingInterval)
    props.baseCongestionMarkingIntervalNs = *p.baseCongestionMarkingInterval;
  if (p.defaultCongestionThreshold)
    props.defaultCongestionThreshold = *p.defaultCongestionThreshold;
  f->applyProperties();
  Logger::info("face %llu created by faces/create: %s", static_cast<unsigned long long>(f->id()), p.uri->c_str());
  ndn::nfd::ControlParameters body = createdBody(*f);
  reply(200, "OK", &body);
}

// Collects the refused fields in invalid instead of stopping at the first, so one 409 reply shows
// them together. Nothing is changed yet, so a refused update leaves the face as it was.
bool FaceManager::validateUpdate(const Face& f, const ndn::nfd::ControlParameters& p,
                                 ndn::nfd::ControlParameters& invalid) const
{
  const FaceProperties props = effective(f);
  bool ok = true;
  // A value beyond PERMANENT is refused on any face; repeating the current persistency passes even
  // where it cannot be changed.
  if (p.facePersistency &&
      (*p.facePersistency > FaceProperties::PERMANENT ||
       (*p.facePersistency != props.persistency && !props.canChangePersistency))) {
    invalid.facePersistency = p.facePersistency;
    ok = false;
  }
  // 63 is refused and 64 passes, provided the face can override its MTU at all.
  if (p.mtu && (!props.canOverrideMtu || *p.mtu < 64)) {
    invalid.mtu = p.mtu;
    ok = false;
  }
  // Asking for local fields is refused on a non-local face; on a local one it passes, but
  // applyUpdate() leaves the bit alone because it is not in SETTABLE_FLAGS.
  if (p.mask && (*p.mask & *p.flags & FaceProperties::FLAG_LOCAL_FIELDS) && !f.isLocal()) {
    invalid.flags = p.flags;
    invalid.mask = p.mask;
    ok = false;
  }
  return ok;
}

void FaceManager::applyUpdate(Face& f, const ndn::nfd::ControlParameters& p)
{
  FaceProperties& props = f.properties();
  // effective() takes the persistency and MTU of such a face from the face system, so values
  // written to the stored properties would not show; those two go to faceSystem_ instead.
  bool net = faceSystem_ != nullptr && faceSystem_->isNetFace(f.id());
  if (p.facePersistency) {
    if (net)
      faceSystem_->setPersistency(f.id(), static_cast<FacePersistency>(*p.facePersistency));
    else
      props.persistency = *p.facePersistency;
  }
  if (p.mtu) {
    if (net)
      faceSystem_->setMtu(f.id(), *p.mtu);
    else
      props.mtuOverride = *p.mtu;
  }
  if (p.mask) {
    uint64_t mask = *p.mask & SETTABLE_FLAGS;
    props.flags = (props.flags & ~mask) | (*p.flags & mask);
  }
  if (p.baseCongestionMarkingInterval)
    props.baseCongestionMarkingIntervalNs = *p.baseCongestionMarkingInterval;
  if (p.defaultCongestionThreshold)
    props.defaultCongestionThreshold = *p.defaultCongestionThreshold;
  f.applyProperties();
}

void FaceManager::update(FaceId requester, ndn::nfd::ControlParameters p, const Dispatcher::ReplyFn& reply)
{
  FaceId id = p.faceId && *p.faceId != 0 ? *p.faceId : requester;
  Face* f = hooks_.find(id);
  if (f == nullptr) {
    reply(404, "Specified face does not exist", nullptr);
    return;
  }
  ndn::nfd::ControlParameters invalid;
  if (!validateUpdate(*f, p, invalid)) {
    reply(409, "Invalid properties specified", &invalid);
    return;
  }
  applyUpdate(*f, p);
  Face* after = hooks_.find(id);   // a permanent face made persistent while down is gone now
  // With the face gone there is nothing to describe, so the request's own parameters are sent
  // back.
  ndn::nfd::ControlParameters body = after != nullptr ? updatedBody(*after) : p;
  Logger::info("face %llu updated: persistency %llu flags %llu", static_cast<unsigned long long>(id),
               static_cast<unsigned long long>(body.facePersistency.value_or(0)),
               static_cast<unsigned long long>(body.flags.value_or(0)));
  reply(200, "OK", &body);
}

void FaceManager::destroy(ndn::nfd::ControlParameters p, const Dispatcher::ReplyFn& reply)
{
  FaceId id = *p.faceId;
  // Answered before the face is closed, since a client may destroy the very face it is asking on,
  // and the reply could not reach it afterwards. The answer is 200 even for a face that does not
  // exist.
  reply(200, "OK", &p);
  if (hooks_.find(id) == nullptr)
    return;
  if (faceSystem_ == nullptr || !faceSystem_->destroyFace(id))
    hooks_.close(id, "destroyed by faces/destroy");
}

ndn::nfd::ControlResponse FaceManager::list(ndn::Buffer& payload) const
{
  for (const auto& s : statuses())
    s.encodeTo(payload);
  return ndn::nfd::ControlResponse(200, "OK");
}

ndn::nfd::ControlResponse FaceManager::query(const ndn::Interest& request, ndn::Buffer& payload) const
{
  const ndn::Name& name = request.getName();
  ndn::nfd::FaceQueryFilter filter;
  ndn::Block b;
  // The size test has to come first, because name[4] exists only from five components on. A 400
  // from here reaches the client as a Nack-type Data made by processDataset().
  if (name.size() < 5 || !ndn::Block::fromBuffer(name[4].value_data(), name[4].value_size(), b) ||
      !ndn::nfd::FaceQueryFilter::decode(b, filter))
    return ndn::nfd::ControlResponse(400, "Malformed filter");
  // No match is not an error: the payload stays empty and is published as one empty segment.
  for (const auto& s : statuses())
    if (filter.matches(s))
      s.encodeTo(payload);
  return ndn::nfd::ControlResponse(200, "OK");
}

ndn::nfd::ControlResponse FaceManager::channels(ndn::Buffer& payload) const
{
  std::vector<std::string> all;
  // Without a face system only the channels of the hooks are listed; with one, its channels come
  // first. A URI given by both is listed twice.
  if (faceSystem_ != nullptr)
    all = faceSystem_->channels();
  for (const std::string& uri : hooks_.channels())
    all.push_back(uri);
  for (const std::string& uri : all) {
    ndn::nfd::ChannelStatus c;
    c.localUri = uri;
    c.encodeTo(payload);
  }
  return ndn::nfd::ControlResponse(200, "OK");
}

} // namespace fwd
