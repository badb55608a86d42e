/*
 * Turns accepted connections, datagrams from new peers and create requests into transports, and
 * passes each through adopt(), which hands it to its owner and enrolls it in the registry.
 * Lookups, listings and changes go through that registry. createFace() turns down unsuitable
 * requests first; UDP faces and permanent TCP faces that need not wait are then made at once,
 * while other TCP faces wait in pending_ for their connector. Results known within createFace()
 * are posted to the loop, so the caller never sees its callback run before the call returns.
 */
#include "forwarder/face/face-system.hpp"
#include "forwarder/face/tcp-channel.hpp"
#include "forwarder/face/tcp-connector.hpp"
#include "forwarder/face/tcp-transport.hpp"
#include "forwarder/face/udp-channel.hpp"
#include "forwarder/face/udp-transport.hpp"
#include "forwarder/core/logger.hpp"

#include <unistd.h>

namespace fwd {

// Defined here so that the header needs no connector type; destroying the entry destroys the
// connector with it.
struct FaceSystem::Pending {
  std::unique_ptr<TcpConnector> connector;
};

FaceSystem::FaceSystem(EventLoop& loop, Options options, Hooks hooks)
  : loop_(loop), opt_(options), hooks_(std::move(hooks)), registry_(std::make_shared<NetFaceRegistry>()),
    alive_(std::make_shared<bool>(true))
{
}

// Results still queued in the loop check this flag and are dropped instead of calling done.
FaceSystem::~FaceSystem() { *alive_ = false; }

bool FaceSystem::listen(const std::string& uri, std::string& error)
{
  FaceUri local;
  if (FaceUri::parseLenient(uri, local) != FaceUri::Parse::Ok) {
    error = "cannot listen on " + uri + ": expected tcp4://ADDR:PORT, tcp6://[ADDR]:PORT, udp4://ADDR:PORT or "
            "udp6://[ADDR]:PORT";
    return false;
  }
  if (local.isMulticast()) {
    error = "cannot listen on " + uri + ": multicast is not supported";
    return false;
  }
  if (local.protocol() == FaceProtocol::Tcp) {
    auto ch = std::make_unique<TcpChannel>(loop_, local,
                                           [this](int fd, const FaceUri& remote) { onTcpAccepted(fd, remote); });
    if (!ch->open(error))
      return false;
    Logger::info("listening on %s", ch->localUri().toString().c_str());
    tcpChannels_.push_back(std::move(ch));
    return true;
  }
  // The channel is shared because the transports made on it hold it too. The callback returns the
  // new transport to the channel, so its address is taken before adopt() moves the ownership away.
  auto ch = std::make_shared<UdpChannel>(loop_, local, true, [this](UdpChannel& c, const FaceUri& remote) {
    auto t = std::make_unique<UdpTransport>(loop_, c.shared_from_this(), remote, FacePersistency::OnDemand,
                                            UdpTransport::Options{opt_.udpMtu, opt_.sendQueueMax,
                                                                  1u << 20, opt_.udpIdleTimeout});
    UdpTransport* raw = t.get();
    adopt(std::move(t));
    return raw;
  });
  if (!ch->open(error))
    return false;
  Logger::info("listening on %s", ch->localUri().toString().c_str());
  // listeners go before the outgoing-only channels: new faces use a listener's port when they can
  auto firstOutgoing = udpChannels_.begin();
  while (firstOutgoing != udpChannels_.end() && (*firstOutgoing)->accepting())
    ++firstOutgoing;
  udpChannels_.insert(firstOutgoing, std::move(ch));
  return true;
}

std::vector<std::string> FaceSystem::channels() const
{
  std::vector<std::string> out;
  for (auto& c : tcpChannels_)
    out.push_back(c->localUri().toString());
  for (auto& c : udpChannels_)
    if (c->accepting())
      out.push_back(c->localUri().toString());
  return out;
}

// The order matters: the id exists only once addFace returns, and by then the unique_ptr has been
// moved from, hence the raw pointer taken first.
FaceId FaceSystem::adopt(std::unique_ptr<NetTransport> transport)
{
  NetTransport* raw = transport.get();
  FaceId id = hooks_.addFace(std::move(transport));
  raw->enroll(id, registry_);
  return id;
}

void FaceSystem::onTcpAccepted(int fd, const FaceUri& remote)
{
  // one face per remote endpoint: the existing one stays
  if (findByRemote(remote) != INVALID_FACEID) {
    Logger::limited("%s: a face for this remote exists; new connection closed", remote.toString().c_str());
    ::close(fd);
    return;
  }
  TcpTransport::Options o{opt_.sendQueueMax, opt_.connectTimeout};
  adopt(std::make_unique<TcpTransport>(loop_, fd, remote, FacePersistency::OnDemand, o));
}

void FaceSystem::afterResult(std::function<void(const CreateFaceResult&)> done, CreateFaceResult result)
{
  // A weak reference, so a queued result does not keep the flag alive after the face system is
  // gone.
  std::weak_ptr<bool> alive = alive_;
  loop_.post([alive, done = std::move(done), result] {
    auto a = alive.lock();
    if (a && *a)
      done(result);
  });
}

void FaceSystem::createFace(const CreateFaceRequest& req, std::function<void(const CreateFaceResult&)> done)
{
  const bool tcp = req.remote.protocol() == FaceProtocol::Tcp;
  const char* kind = tcp ? "TCP" : "UDP";
  // Checked first, so a request for an existing remote gets 409 and that face's id even if its
  // other settings would be refused. The test relies on INVALID_FACEID being zero.
  if (FaceId existing = findByRemote(req.remote)) {
    afterResult(std::move(done), {409, "Face with remote URI already exists", existing});
    return;
  }
  if (req.persistency == FacePersistency::OnDemand) {
    afterResult(std::move(done), {406, std::string("Outgoing ") + kind + " faces do not support on-demand persistency"});
    return;
  }
  if (req.mtu && tcp) {
    afterResult(std::move(done), {406, "TCP faces do not support MTU overrides"});
    return;
  }
  if (req.mtu && *req.mtu < UdpTransport::MIN_MTU) {
    afterResult(std::move(done), {406, "Override MTU cannot be less than 64"});
    return;
  }
  if (!tcp && req.remote.isMulticast()) {
    afterResult(std::move(done), {406, "Cannot create multicast UDP faces"});
    return;
  }
  // Only TCP to a loopback address passes; a UDP face is refused even on loopback.
  if (req.localFields && (!tcp || !req.remote.isLoopback())) {
    afterResult(std::move(done), {406, "Local fields can only be enabled on faces with local scope"});
    return;
  }
  if (tcp)
    createTcp(req, std::move(done));
  else
    createUdp(req, std::move(done));
}

void FaceSystem::createTcp(const CreateFaceRequest& req, std::function<void(const CreateFaceResult&)> done)
{
  TcpTransport::Options o{opt_.sendQueueMax, opt_.connectTimeout};
  // The transport is built without a descriptor, from the remote alone, so the 200 here says that
  // the face exists, not that it is connected.
  if (req.persistency == FacePersistency::Permanent && !req.waitForConnection) {
    FaceId id = adopt(std::make_unique<TcpTransport>(loop_, req.remote, o));
    afterResult(std::move(done), {200, "OK", id});
    return;
  }
  uint64_t key = nextPending_++;
  auto p = std::make_unique<Pending>();
  Pending* raw = p.get();
  // The entry must be in the map before the connector can report, because the callback looks it up
  // by key and uses it without a check.
  pending_.emplace(key, std::move(p));
  FaceUri remote = req.remote;
  FacePersistency persistency = req.persistency;
  raw->connector = std::make_unique<TcpConnector>(
    loop_, remote, opt_.connectTimeout,
    [this, key, remote, persistency, o, done = std::move(done)](int fd, const std::string& error) {
      // the connector is running this callback: it goes after the current event
      auto it = pending_.find(key);
      // Held by a shared_ptr because a std::function must be copyable, which a lambda owning a
      // unique_ptr is not. The empty call posted below keeps the connector alive until this
      // callback has returned.
      std::shared_ptr<Pending> finished(std::move(it->second));
      pending_.erase(it);
      loop_.post([finished] {});
      if (fd < 0) {
        done(CreateFaceResult{504, error});
        return;
      }
      // Looked up again because a face for this remote may have appeared during the connect, from
      // an incoming connection or a second request. The new descriptor has no owner yet, so it is
      // closed here.
      if (FaceId existing = findByRemote(remote)) {
        ::close(fd);
        done(CreateFaceResult{409, "Face with remote URI already exists", existing});
        return;
      }
      FaceId id = adopt(std::make_unique<TcpTransport>(loop_, fd, remote, persistency, o));
      done(CreateFaceResult{200, "OK", id});
    });
}

UdpChannel* FaceSystem::udpChannelFor(const FaceUri& remote, std::string& error)
{
  // The first match wins, and listen() keeps listeners at the front, so an outgoing-only channel
  // is used only when its family has no listener.
  for (auto& c : udpChannels_)
    if (c->family() == remote.family())
      return c.get();
  // no listener of that family: datagrams go from an ephemeral port of their own
  FaceUri any;
  FaceUri::parse(remote.isV6() ? "udp6://[::]:0" : "udp4://0.0.0.0:0", any);
  auto ch = std::make_shared<UdpChannel>(loop_, any, false, nullptr);
  if (!ch->open(error))
    return nullptr;
  // Kept at the end of the list, so later faces of the same family share this port instead of
  // opening another.
  udpChannels_.push_back(ch);
  return ch.get();
}

void FaceSystem::createUdp(const CreateFaceRequest& req, std::function<void(const CreateFaceResult&)> done)
{
  std::string error;
  UdpChannel* ch = udpChannelFor(req.remote, error);
  if (ch == nullptr) {
    afterResult(std::move(done), {504, error});
    return;
  }
  UdpTransport::Options o{opt_.udpMtu, opt_.sendQueueMax, 1u << 20, opt_.udpIdleTimeout};
  auto t = std::make_unique<UdpTransport>(loop_, ch->shared_from_this(), req.remote, req.persistency, o);
  // Set before adopt(), so the owner receives the transport with its override in place.
  if (req.mtu)
    t->setMtu(*req.mtu);
  FaceId id = adopt(std::move(t));
  afterResult(std::move(done), {200, "OK", id});
}

NetTransport* FaceSystem::find(FaceId id) const
{
  auto it = registry_->byId.find(id);
  return it == registry_->byId.end() ? nullptr : it->second;
}

// Compares URI text over all enrolled faces, so the cost grows with their number, and a match
// needs both sides to be written in the same form.
FaceId FaceSystem::findByRemote(const FaceUri& remote) const
{
  std::string want = remote.toString();
  for (auto& kv : registry_->byId)
    if (kv.second->remoteUri() == want)
      return kv.first;
  return INVALID_FACEID;
}

bool FaceSystem::isNetFace(FaceId id) const { return find(id) != nullptr; }

std::optional<NetFaceInfo> FaceSystem::info(FaceId id) const
{
  NetTransport* t = find(id);
  if (t == nullptr)
    return std::nullopt;
  NetFaceInfo i;
  i.id = id;
  i.remoteUri = t->remoteUri();
  i.localUri = t->localUri();
  i.persistency = t->persistency();
  i.local = t->isLocal();
  i.mtu = t->mtu();
  i.up = t->isUp();
  i.expiresIn = t->expiresIn();
  return i;
}

std::vector<NetFaceInfo> FaceSystem::list() const
{
  std::vector<NetFaceInfo> out;
  // The optional is filled here, as the id comes from the same map that info() searches.
  for (auto& kv : registry_->byId)
    out.push_back(*info(kv.first));
  return out;
}

bool FaceSystem::setPersistency(FaceId id, FacePersistency persistency)
{
  NetTransport* t = find(id);
  return t != nullptr && t->setPersistency(persistency);
}

bool FaceSystem::setMtu(FaceId id, uint64_t mtu)
{
  NetTransport* t = find(id);
  return t != nullptr && t->setMtu(static_cast<size_t>(mtu));
}

bool FaceSystem::destroyFace(FaceId id)
{
  if (find(id) == nullptr)
    return false;
  // Only asks the owner to close the face; the transport is not deleted here. True means the
  // request was passed on.
  hooks_.closeFace(id, "destroyed");
  return true;
}

} // namespace fwd
