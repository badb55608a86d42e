// FaceManager: faces/create, faces/update, faces/destroy and the faces/list, faces/query and
// faces/channels datasets. Faces are the forwarder's; the manager reads and changes them
// through the hooks, network faces (TCP, UDP) through the face system, which also makes them;
// each face is described as a FaceStatus (the special faces 1 internal://, 254
// contentstore:// and 255 null:// first, as NFD lists them). Without a face system only
// the Unix faces exist and faces/create answers 406. Event-loop thread only; the face system,
// when set, outlives every use.
#pragma once
#include "forwarder/face/face-system.hpp"
#include "forwarder/face/face.hpp"
#include "forwarder/mgmt/dispatcher.hpp"

#include "ndn/mgmt/face-status.hpp"

#include <functional>
#include <string>
#include <vector>

namespace fwd {

class FaceManager {
public:
  struct Hooks {
    std::function<std::vector<Face*>()> faces;   // open faces in FaceId order
    std::function<Face*(FaceId)> find;
    std::function<void(FaceId, const std::string& reason)> close;
    std::function<std::vector<std::string>()> channels;   // local URIs of the listening channels
  };

  explicit FaceManager(Hooks hooks) : hooks_(std::move(hooks)) {}
  void registerWith(Dispatcher& d);
  void setFaceSystem(FaceSystem* fs) { faceSystem_ = fs; }

  // Every face as the datasets report it, in FaceId order.
  std::vector<ndn::nfd::FaceStatus> statuses() const;

private:
  void create(ndn::nfd::ControlParameters p, const Dispatcher::ReplyFn& reply);
  void update(FaceId requester, ndn::nfd::ControlParameters p, const Dispatcher::ReplyFn& reply);
  void destroy(ndn::nfd::ControlParameters p, const Dispatcher::ReplyFn& reply);
  ndn::nfd::ControlResponse list(ndn::Buffer& payload) const;
  ndn::nfd::ControlResponse query(const ndn::Interest& request, ndn::Buffer& payload) const;
  ndn::nfd::ControlResponse channels(ndn::Buffer& payload) const;
  // The face's properties with what the face system knows of a network face.
  FaceProperties effective(const Face& f) const;
  ndn::nfd::FaceStatus statusOf(const Face& f) const;
  ndn::nfd::ControlParameters createdBody(const Face& f) const;
  ndn::nfd::ControlParameters updatedBody(const Face& f) const;
  void afterCreate(const ndn::nfd::ControlParameters& p, const CreateFaceResult& r, const Dispatcher::ReplyFn& reply);
  // False (with the offending fields in `invalid`) when the update cannot be applied.
  bool validateUpdate(const Face& f, const ndn::nfd::ControlParameters& p, ndn::nfd::ControlParameters& invalid) const;
  void applyUpdate(Face& f, const ndn::nfd::ControlParameters& p);

  Hooks hooks_;
  FaceSystem* faceSystem_ = nullptr;
};

} // namespace fwd
