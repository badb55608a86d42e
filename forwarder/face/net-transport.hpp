// NetTransport: what TCP and UDP transports add to a Transport: their endpoints, persistency,
// MTU and state, so that the face system can list and change them. Owned by its Face, like every
// transport; the face system only looks at it while the face lives. Event-loop thread only.
#pragma once
#include "forwarder/face/face-uri.hpp"
#include "forwarder/face/transport.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace fwd {

// Values as in NFD's FacePersistency.
enum class FacePersistency : uint64_t { Persistent = 0, OnDemand = 1, Permanent = 2 };
const char* persistencyName(FacePersistency p);

class NetTransport;

// The network faces alive, by FaceId; a transport takes itself out when it is destroyed.
struct NetFaceRegistry {
  std::map<FaceId, NetTransport*> byId;
};

class NetTransport : public Transport {
public:
  explicit NetTransport(FaceUri remote) : remote_(std::move(remote)) {}
  ~NetTransport() override
  {
    if (auto r = registry_.lock())
      r->byId.erase(faceId_);
  }

  const FaceUri& remote() const { return remote_; }
  std::string remoteUri() const { return remote_.toString(); }
  virtual std::string localUri() const = 0;
  FacePersistency persistency() const { return persistency_; }
  // False when this transport cannot take that persistency (nothing changes).
  virtual bool setPersistency(FacePersistency p) = 0;
  // 0: unlimited (a stream).
  virtual size_t mtu() const = 0;
  // False when the MTU of this transport cannot be overridden.
  virtual bool setMtu(size_t mtu) = 0;
  // A permanent TCP face that lost its connection is down until it reconnects.
  virtual bool isUp() const { return true; }
  // Time left before an idle on-demand face closes, when it can idle out.
  virtual std::optional<Clock::duration> expiresIn() const { return std::nullopt; }

  FaceId faceId() const { return faceId_; }
  void enroll(FaceId id, const std::shared_ptr<NetFaceRegistry>& registry)
  {
    faceId_ = id;
    registry_ = registry;
    registry->byId[id] = this;
  }

protected:
  FaceUri remote_;
  FacePersistency persistency_ = FacePersistency::Persistent;
  FaceId faceId_ = INVALID_FACEID;
  std::weak_ptr<NetFaceRegistry> registry_;
};

} // namespace fwd
