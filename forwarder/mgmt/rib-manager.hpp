// Management: rib/register and rib/unregister command Interests under /localhost/nfd, accepted
// the way NFD's default local configuration accepts them (signed, signature not verified,
// fresh increasing timestamp, unseen nonce) and answered with a ControlResponse Data.
#pragma once
#include "forwarder/core/common.hpp"
#include "forwarder/core/event-loop.hpp"
#include "forwarder/table/rib.hpp"

#include "ndn/interest.hpp"
#include "ndn/mgmt/command-interest.hpp"
#include "ndn/security/key-chain.hpp"

#include <deque>
#include <functional>
#include <map>
#include <set>

namespace fwd {

class RibManager {
public:
  struct Hooks {
    std::function<bool(FaceId)> faceExists;
    std::function<void(FaceId, const ndn::Data&)> sendData;
  };

  RibManager(Rib& rib, EventLoop& loop, Hooks hooks);

  static bool isManagementName(const ndn::Name& name);
  void handle(FaceId requester, const ndn::Interest& interest);

  uint64_t accepted() const { return accepted_; }
  uint64_t rejected() const { return rejected_; }

private:
  // 0 when accepted, else the status code to answer with.
  uint32_t authorize(const ndn::nfd::ParsedCommand& cmd, std::string& why);
  void reply(FaceId requester, const ndn::Interest& interest, uint32_t code, const std::string& text,
             const ndn::nfd::ControlParameters* body);
  void doRegister(FaceId requester, const ndn::Interest& interest, ndn::nfd::ControlParameters p);
  void doUnregister(FaceId requester, const ndn::Interest& interest, ndn::nfd::ControlParameters p);
  void scheduleExpiry(TimePoint when);

  struct KeyState {
    uint64_t lastTimestamp = 0;
    std::deque<ndn::Buffer> recentNonces;
    std::set<ndn::Buffer> nonceSet;
  };

  Rib& rib_;
  EventLoop& loop_;
  Hooks hooks_;
  ndn::KeyChain keyChain_;
  std::map<ndn::Name, KeyState> keys_;
  uint64_t accepted_ = 0, rejected_ = 0;
};

} // namespace fwd
