// FaceSystem: the forwarder's network faces. It opens the listeners (`--listen`), creates faces
// toward remote URIs (start-up configuration and faces/create), finds them by remote URI and
// describes them for the management datasets (faces/list, faces/query, faces/channels), and
// changes or destroys them (faces/update, faces/destroy). The faces themselves are the
// forwarder's: the face system hands each new transport to `Hooks::addFace` and closes faces
// through `Hooks::closeFace`; the Face owns its transport, the face system only looks at it
// while it lives. Results are returned as NFD's status codes and texts, so that a manager can
// answer with them unchanged. Event-loop thread only.
#pragma once
#include "forwarder/core/event-loop.hpp"
#include "forwarder/face/face-uri.hpp"
#include "forwarder/face/net-transport.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fwd {

class TcpChannel;
class UdpChannel;

// What the datasets tell about one network face.
struct NetFaceInfo {
  FaceId id = INVALID_FACEID;
  std::string remoteUri;
  std::string localUri;
  FacePersistency persistency = FacePersistency::Persistent;
  bool local = false;   // FaceScope: local when both ends are loopback TCP
  size_t mtu = 0;       // 0: unlimited (TCP)
  bool up = true;       // a permanent TCP face is down while it reconnects
  std::optional<Clock::duration> expiresIn;  // on-demand UDP faces: until they idle out
};

struct CreateFaceRequest {
  FaceUri remote;
  FacePersistency persistency = FacePersistency::Persistent;
  std::optional<uint64_t> mtu;  // UDP only
  bool localFields = false;     // asked for with Flags bit 0
  // A permanent TCP face made at start-up exists at once and connects in the background;
  // faces/create waits for the connection, as NFD does.
  bool waitForConnection = true;
};

struct CreateFaceResult {
  uint32_t code = 0;     // 200, or NFD's 406/409/504
  std::string text;      // "OK" or NFD's reason
  FaceId id = INVALID_FACEID;  // the new face (200) or the one that exists (409)
};

class FaceSystem {
public:
  struct Hooks {
    std::function<FaceId(std::unique_ptr<Transport>)> addFace;
    std::function<void(FaceId, const std::string& reason)> closeFace;
  };
  struct Options {
    // Bytes a network face may hold for a slow or cut link before it drops; small, so that what
    // waits there still arrives within the lifetime of the Interests it answers.
    size_t sendQueueMax = 4u << 20;
    size_t udpMtu = 8800;  // the largest datagram a UDP face sends, 64..8800
    Clock::duration udpIdleTimeout = std::chrono::seconds(600);
    Clock::duration connectTimeout = std::chrono::seconds(8);
  };

  FaceSystem(EventLoop& loop, Options options, Hooks hooks);
  ~FaceSystem();
  FaceSystem(const FaceSystem&) = delete;
  FaceSystem& operator=(const FaceSystem&) = delete;

  // Opens a listener for `tcp4://ADDR:PORT`, `tcp6://[ADDR]:PORT`, `udp4://…` or `udp6://…`;
  // false with the reason.
  bool listen(const std::string& uri, std::string& error);
  // faces/channels: the local URIs of the listeners.
  std::vector<std::string> channels() const;

  // faces/create. `done` is called exactly once, from the event loop (also for a result known at
  // once), unless the face system is destroyed first.
  void createFace(const CreateFaceRequest& request, std::function<void(const CreateFaceResult&)> done);

  // The face whose remote endpoint is `remote`; INVALID_FACEID when there is none.
  FaceId findByRemote(const FaceUri& remote) const;
  bool isNetFace(FaceId id) const;
  std::optional<NetFaceInfo> info(FaceId id) const;
  std::vector<NetFaceInfo> list() const;

  // faces/update parts; false when the face is not a network face or its transport cannot.
  bool setPersistency(FaceId id, FacePersistency persistency);
  bool setMtu(FaceId id, uint64_t mtu);
  // faces/destroy; false when it is not a network face.
  bool destroyFace(FaceId id);

private:
  void afterResult(std::function<void(const CreateFaceResult&)> done, CreateFaceResult result);
  void createTcp(const CreateFaceRequest& request, std::function<void(const CreateFaceResult&)> done);
  void createUdp(const CreateFaceRequest& request, std::function<void(const CreateFaceResult&)> done);
  FaceId adopt(std::unique_ptr<NetTransport> transport);
  void onTcpAccepted(int fd, const FaceUri& remote);
  UdpChannel* udpChannelFor(const FaceUri& remote, std::string& error);
  NetTransport* find(FaceId id) const;

  EventLoop& loop_;
  Options opt_;
  Hooks hooks_;
  std::shared_ptr<NetFaceRegistry> registry_;
  std::vector<std::unique_ptr<TcpChannel>> tcpChannels_;
  std::vector<std::shared_ptr<UdpChannel>> udpChannels_;  // listeners first, then outgoing-only ones
  struct Pending;
  std::map<uint64_t, std::unique_ptr<Pending>> pending_;  // faces/create waiting for a connect
  uint64_t nextPending_ = 1;
  std::shared_ptr<bool> alive_;
};

} // namespace fwd
