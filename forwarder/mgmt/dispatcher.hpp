// Dispatcher: the forwarder's management endpoint, every Interest under /localhost/nfd.
// Managers register their commands (module/verb, with the fields each takes) and their status
// datasets; the dispatcher does what NFD's does around them:
//  - commands: the parameters component must decode, else the Interest is dropped unanswered;
//    commands of authenticated modules must pass the signed-command checks (403); parameters
//    must satisfy the command's rule (400); the reply Data has the Interest's name, freshness
//    1 s, a ControlResponse, and is signed DigestSha256;
//  - datasets: published under the request name + version (ms since the epoch) + segment, in
//    8000-byte slices, FinalBlockId on the last; all segments go into a small store from which
//    the later segments (and repeats within a second) are answered; an Interest for a version or
//    segment not in the store, or a reply the Interest would not match, gets nothing;
//  - anything else (unknown module, verb or dataset) gets no reply.
// Replies go straight back to the requesting face. Event-loop thread only; owned by the
// forwarder, which outlives it.
#pragma once
#include "forwarder/core/common.hpp"
#include "forwarder/mgmt/command-authenticator.hpp"
#include "forwarder/mgmt/command-rules.hpp"
#include "forwarder/mgmt/dataset-store.hpp"

#include "ndn/data.hpp"
#include "ndn/interest.hpp"
#include "ndn/mgmt/control-parameters.hpp"
#include "ndn/security/key-chain.hpp"

#include <functional>
#include <map>
#include <string>

namespace fwd {

class Dispatcher {
public:
  using SendFn = std::function<void(FaceId, const ndn::Data&)>;
  using NowFn = std::function<TimePoint()>;
  // Answers a command, now or later (a new TCP face answers once connected), at most once.
  using ReplyFn = std::function<void(uint32_t code, const std::string& text, const ndn::nfd::ControlParameters* body)>;
  using CommandFn = std::function<void(FaceId requester, ndn::nfd::ControlParameters params, ReplyFn reply)>;
  // Appends the dataset's records to `payload`, or returns an error response (code != 200).
  using DatasetFn = std::function<ndn::nfd::ControlResponse(const ndn::Interest& request, ndn::Buffer& payload)>;

  static constexpr size_t SEGMENT_SIZE = 8000;

  Dispatcher(SendFn send, NowFn now) : send_(std::move(send)), now_(std::move(now)) {}

  void addCommand(const std::string& module, const std::string& verb, const CommandRule& rule, bool authenticated,
                  CommandFn fn);
  void addDataset(const std::string& module, const std::string& dataset, DatasetFn fn);

  static bool isManagementName(const ndn::Name& name);
  void handle(FaceId requester, const ndn::Interest& interest);

  uint64_t accepted() const { return accepted_; }
  uint64_t rejected() const { return rejected_; }

private:
  struct Command {
    const CommandRule* rule;
    bool authenticated;
    CommandFn fn;
  };
  using Key = std::pair<std::string, std::string>;

  void processCommand(FaceId requester, const ndn::Interest& interest, const Command& cmd);
  void processDataset(FaceId requester, const ndn::Interest& interest, const DatasetFn& fn);
  void publish(FaceId requester, const ndn::Interest& interest, const ndn::Buffer& payload);
  ReplyFn makeReply(FaceId requester, const ndn::Name& name);
  void sendIfMatches(FaceId requester, const ndn::Interest& interest, const ndn::Data& data);
  bool sign(ndn::Data& data);
  uint64_t nextVersion();

  SendFn send_;
  NowFn now_;
  std::map<Key, Command> commands_;
  std::map<Key, DatasetFn> datasets_;
  CommandAuthenticator authenticator_;
  DatasetStore store_;
  ndn::KeyChain keyChain_;
  uint64_t lastVersion_ = 0;
  uint64_t accepted_ = 0, rejected_ = 0;
};

} // namespace fwd
