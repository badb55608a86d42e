// FaceManager: faces/create, faces/update, faces/destroy and the faces/list, faces/query and
// faces/channels datasets. Faces are the forwarder's; the manager reads and changes them
// through the hooks, and describes each as a FaceStatus (the special faces 1 internal://,
// 254 contentstore:// and 255 null:// first, as NFD lists them). Event-loop thread only.
#pragma once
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

  // Every face as the datasets report it, in FaceId order.
  std::vector<ndn::nfd::FaceStatus> statuses() const;

private:
  void create(ndn::nfd::ControlParameters p, const Dispatcher::ReplyFn& reply);
  void update(FaceId requester, ndn::nfd::ControlParameters p, const Dispatcher::ReplyFn& reply);
  void destroy(ndn::nfd::ControlParameters p, const Dispatcher::ReplyFn& reply);
  ndn::nfd::ControlResponse list(ndn::Buffer& payload) const;
  ndn::nfd::ControlResponse query(const ndn::Interest& request, ndn::Buffer& payload) const;
  ndn::nfd::ControlResponse channels(ndn::Buffer& payload) const;

  Hooks hooks_;
};

// FaceStatus of a face, and the faces/create / faces/update reply bodies built from it.
ndn::nfd::FaceStatus faceStatusOf(const Face& f);
ndn::nfd::ControlParameters createdBody(const Face& f);
ndn::nfd::ControlParameters updatedBody(const Face& f);

} // namespace fwd
