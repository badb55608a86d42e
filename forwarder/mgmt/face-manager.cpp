#include "forwarder/mgmt/face-manager.hpp"
#include "forwarder/core/logger.hpp"

#include "ndn/mgmt/channel-status.hpp"
#include "ndn/mgmt/face-query-filter.hpp"

namespace fwd {

namespace {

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

ndn::nfd::FaceStatus faceStatusOf(const Face& f)
{
  const FaceProperties& p = f.properties();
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

ndn::nfd::ControlParameters createdBody(const Face& f)
{
  ndn::nfd::ControlParameters b = updatedBody(f);
  b.uri = f.properties().remoteUri;
  b.localUri = f.properties().localUri;
  return b;
}

ndn::nfd::ControlParameters updatedBody(const Face& f)
{
  const FaceProperties& p = f.properties();
  ndn::nfd::ControlParameters b;
  b.faceId = f.id();
  b.flags = p.flags;
  b.facePersistency = p.persistency;
  b.baseCongestionMarkingInterval = p.baseCongestionMarkingIntervalNs;
  b.defaultCongestionThreshold = p.defaultCongestionThreshold;
  b.mtu = p.reportedMtu();
  return b;
}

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
  std::vector<ndn::nfd::FaceStatus> out{specialFace(FACEID_INTERNAL, "internal://", true),
                                        specialFace(FACEID_CONTENT_STORE, "contentstore://", false),
                                        specialFace(FACEID_NULL, "null://", false)};
  for (const Face* f : hooks_.faces())
    out.push_back(faceStatusOf(*f));
  return out;
}

void FaceManager::create(ndn::nfd::ControlParameters p, const Dispatcher::ReplyFn& reply)
{
  const std::string& uri = *p.uri;
  if (uri.find("://") == std::string::npos) {
    reply(400, "Malformed command", nullptr);
    return;
  }
  for (Face* f : hooks_.faces()) {
    if (f->properties().remoteUri == uri) {
      ndn::nfd::ControlParameters body = createdBody(*f);
      reply(409, "Face with remote URI already exists", &body);
      return;
    }
  }
  reply(400, "Non-canonical remote URI", nullptr);
}

void FaceManager::update(FaceId requester, ndn::nfd::ControlParameters p, const Dispatcher::ReplyFn& reply)
{
  FaceId id = p.faceId && *p.faceId != 0 ? *p.faceId : requester;
  Face* f = hooks_.find(id);
  if (f == nullptr) {
    reply(404, "Specified face does not exist", nullptr);
    return;
  }
  FaceProperties& props = f->properties();
  ndn::nfd::ControlParameters invalid;
  bool bad = false;
  if (p.facePersistency && *p.facePersistency != props.persistency && !props.canChangePersistency) {
    invalid.facePersistency = p.facePersistency;
    bad = true;
  }
  if (p.mtu && (!props.canOverrideMtu || *p.mtu < 64)) {
    invalid.mtu = p.mtu;
    bad = true;
  }
  if (p.mask && (*p.mask & *p.flags & FaceProperties::FLAG_LOCAL_FIELDS) && !f->isLocal()) {
    invalid.flags = p.flags;
    invalid.mask = p.mask;
    bad = true;
  }
  if (bad) {
    reply(409, "Invalid properties specified", &invalid);
    return;
  }
  if (p.facePersistency)
    props.persistency = *p.facePersistency;
  if (p.mtu)
    props.mtuOverride = *p.mtu;
  if (p.mask) {
    uint64_t mask = *p.mask;
    if (!f->isLocal())
      mask &= ~FaceProperties::FLAG_LOCAL_FIELDS;
    props.flags = (props.flags & ~mask) | (*p.flags & mask);
  }
  if (p.baseCongestionMarkingInterval)
    props.baseCongestionMarkingIntervalNs = *p.baseCongestionMarkingInterval;
  if (p.defaultCongestionThreshold)
    props.defaultCongestionThreshold = *p.defaultCongestionThreshold;
  Logger::info("face %llu updated: persistency %llu flags %llu", static_cast<unsigned long long>(id),
               static_cast<unsigned long long>(props.persistency), static_cast<unsigned long long>(props.flags));
  ndn::nfd::ControlParameters body = updatedBody(*f);
  reply(200, "OK", &body);
}

void FaceManager::destroy(ndn::nfd::ControlParameters p, const Dispatcher::ReplyFn& reply)
{
  FaceId id = *p.faceId;
  reply(200, "OK", &p);
  if (hooks_.find(id) != nullptr)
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
  if (name.size() < 5 || !ndn::Block::fromBuffer(name[4].value_data(), name[4].value_size(), b) ||
      !ndn::nfd::FaceQueryFilter::decode(b, filter))
    return ndn::nfd::ControlResponse(400, "Malformed filter");
  for (const auto& s : statuses())
    if (filter.matches(s))
      s.encodeTo(payload);
  return ndn::nfd::ControlResponse(200, "OK");
}

ndn::nfd::ControlResponse FaceManager::channels(ndn::Buffer& payload) const
{
  for (const std::string& uri : hooks_.channels()) {
    ndn::nfd::ChannelStatus c;
    c.localUri = uri;
    c.encodeTo(payload);
  }
  return ndn::nfd::ControlResponse(200, "OK");
}

} // namespace fwd
