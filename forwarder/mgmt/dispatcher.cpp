/*
 * Answers a management Interest from the store if it can, then through a dataset, then a command,
 * found by the third and fourth name components. A command must decode, authenticate and satisfy
 * its rule before its handler gets a one-shot reply function that builds and signs the Data. A
 * dataset's payload is cut into signed segments that all go into the store; the first is also
 * offered to the requester, and later Interests find the others there.
 */
#include "forwarder/mgmt/dispatcher.hpp"
#include "forwarder/core/logger.hpp"

#include "ndn/time.hpp"

#include <algorithm>
#include <memory>

namespace fwd {

namespace {

// Same length as DatasetStore::FRESH_FOR, so a stored segment answers MustBeFresh for as long as
// its own freshness period lasts.
constexpr milliseconds REPLY_FRESHNESS{1000};
constexpr uint64_t CONTENT_TYPE_NACK = 3;

std::string componentText(const ndn::name::Component& c)
{
  return std::string(c.value().begin(), c.value().end());
}

bool isVersionOrSegment(const ndn::name::Component& c)
{
  return c.type() == ndn::tlv::VersionNameComponent || c.type() == ndn::tlv::SegmentNameComponent;
}

} // namespace

void Dispatcher::addCommand(const std::string& module, const std::string& verb, const CommandRule& rule,
                            bool authenticated, CommandFn fn)
{
  // Only the address of the rule is kept, so the rule must outlive the dispatcher.
  commands_[{module, verb}] = Command{&rule, authenticated, std::move(fn)};
}

void Dispatcher::addDataset(const std::string& module, const std::string& dataset, DatasetFn fn)
{
  datasets_[{module, dataset}] = std::move(fn);
}

bool Dispatcher::isManagementName(const ndn::Name& name)
{
  // made once: asked of every Interest, by every shard
  static const ndn::name::Component localhost("localhost"), nfd("nfd");
  return name.size() >= 2 && name[0] == localhost && name[1] == nfd;
}

void Dispatcher::handle(FaceId requester, const ndn::Interest& interest)
{
  if (const ndn::Data* stored = store_.find(interest, now_())) {
    sendIfMatches(requester, interest, *stored);
    return;
  }
  const ndn::Name& name = interest.getName();
  // componentText drops the component type, so the type is checked first; otherwise a non-generic
  // component with the same bytes would select a handler.
  if (name.size() >= 4 && name[2].isGeneric() && name[3].isGeneric()) {
    Key key{componentText(name[2]), componentText(name[3])};
    auto ds = datasets_.find(key);
    if (ds != datasets_.end()) {
      processDataset(requester, interest, ds->second);
      return;
    }
    auto cmd = commands_.find(key);
    if (cmd != commands_.end()) {
      processCommand(requester, interest, cmd->second);
      return;
    }
  }
  FWD_TRACE("management: no handler for %s", name.toUri().c_str());
}

void Dispatcher::processCommand(FaceId requester, const ndn::Interest& interest, const Command& cmd)
{
  const ndn::Name& name = interest.getName();
  ndn::nfd::ControlParameters params;
  ndn::Block block;
  ndn::Status st = name.size() < 5 ? ndn::Status::malformed("no parameters component")
                                   : ndn::Block::fromBuffer(name[4].value_data(), name[4].value_size(), block);
  if (st)
    st = ndn::nfd::ControlParameters::decode(block, params);
  if (!st) {
    ++rejected_;
    Logger::limited("management: %s from face %llu dropped: parameters do not decode: %s", name.toUri().c_str(),
                    static_cast<unsigned long long>(requester), st.message().c_str());
    return;
  }
  ReplyFn reply = makeReply(requester, name);
  std::string why;
  if (cmd.authenticated && !authenticator_.accept(interest, why)) {
    ++rejected_;
    Logger::info("management: %s from face %llu rejected: %s", name.getPrefix(4).toUri().c_str(),
                 static_cast<unsigned long long>(requester), why.c_str());
    reply(403, "authorization rejected", nullptr);
    return;
  }
  if (!cmd.rule->check(params, why)) {
    ++rejected_;
    Logger::limited("management: %s from face %llu: invalid parameters: %s", name.getPrefix(4).toUri().c_str(),
                    static_cast<unsigned long long>(requester), why.c_str());
    reply(400, "failed in validating parameters", nullptr);
    return;
  }
  // Counts commands handed to their handler; one the handler then refuses, such as with 410 for a
  // missing face, still counts as accepted.
  ++accepted_;
  cmd.fn(requester, std::move(params), std::move(reply));
}

// Copies of the returned function share one flag, so only the first call through any of them
// sends. The name is copied because the reply may come after the Interest is gone; the dispatcher
// is held by pointer and must still exist then.
Dispatcher::ReplyFn Dispatcher::makeReply(FaceId requester, const ndn::Name& name)
{
  auto done = std::make_shared<bool>(false);
  return [this, requester, name, done](uint32_t code, const std::string& text,
                                       const ndn::nfd::ControlParameters* body) {
    if (*done)
      return;
    *done = true;
    ndn::nfd::ControlResponse resp(code, text);
    if (body != nullptr)
      resp.body = body->wireEncode();
    ndn::Data data(name);
    data.setFreshnessPeriod(REPLY_FRESHNESS);
    data.setContent(resp.wireEncode());
    if (sign(data))
      send_(requester, data);
  };
}

void Dispatcher::processDataset(FaceId requester, const ndn::Interest& interest, const DatasetFn& fn)
{
  const ndn::Name& name = interest.getName();
  // A request that already carries a version or segment has missed the store; running the handler
  // would append a second version to it.
  if (isVersionOrSegment(name.at(-1))) {
    FWD_TRACE("management: %s not in the dataset store", name.toUri().c_str());
    return;
  }
  ndn::Buffer payload;
  ndn::nfd::ControlResponse r = fn(interest, payload);
  if (r.statusCode != 200) {
    ndn::Data data(name);
    data.setContentType(CONTENT_TYPE_NACK);
    data.setFreshnessPeriod(REPLY_FRESHNESS);
    data.setContent(r.wireEncode());
    if (sign(data))
      sendIfMatches(requester, interest, data);
    return;
  }
  publish(requester, interest, payload);
}

void Dispatcher::publish(FaceId requester, const ndn::Interest& interest, const ndn::Buffer& payload)
{
  ndn::Name versioned(interest.getName());
  versioned.appendNumber(ndn::tlv::VersionNameComponent, nextVersion());
  // Rounds up, with one empty segment for an empty payload: 0 bytes give 1 segment, 8000 give 1,
  // 8001 give 2, and 20000 give 3 with 4000 bytes in the last.
  size_t segments = std::max<size_t>(1, (payload.size() + SEGMENT_SIZE - 1) / SEGMENT_SIZE);
  TimePoint now = now_();
  for (size_t seg = 0; seg < segments; ++seg) {
    size_t begin = seg * SEGMENT_SIZE;
    size_t len = std::min(SEGMENT_SIZE, payload.size() - std::min(begin, payload.size()));
    ndn::Data data(ndn::Name(versioned).appendNumber(ndn::tlv::SegmentNameComponent, seg));
    data.setFreshnessPeriod(REPLY_FRESHNESS);
    if (seg + 1 == segments)
      data.setFinalBlock(ndn::name::Component::fromNumber(ndn::tlv::SegmentNameComponent, seg));
    data.setContent(payload.data() + begin, len);
    if (!sign(data))
      return;
    store_.insert(data, now);
    if (seg == 0)
      sendIfMatches(requester, interest, data);
  }
}

// An Interest for the bare dataset name without CanBePrefix does not match the longer segment
// name, so it gets no packet, though the segments are stored.
void Dispatcher::sendIfMatches(FaceId requester, const ndn::Interest& interest, const ndn::Data& data)
{
  if (interest.matchesData(data))
    send_(requester, data);
  else
    FWD_TRACE("management: %s does not match the Interest %s", data.getName().toUri().c_str(),
              interest.getName().toUri().c_str());
}

bool Dispatcher::sign(ndn::Data& data)
{
  ndn::Status st = keyChain_.sign(data, ndn::SigningInfo::sha256());
  if (!st)
    Logger::error("management: cannot sign a reply: %s", st.message().c_str());
  return bool(st);
}

// Strictly increasing even when two datasets fall in one millisecond or the clock steps back:
// after version 1000, a clock reading of 1000 or 990 gives 1001. Two publications of a dataset
// therefore get different names.
uint64_t Dispatcher::nextVersion()
{
  uint64_t now = ndn::time::toUnixTimestampMs(ndn::time::system_clock::now());
  lastVersion_ = std::max(now, lastVersion_ + 1);
  return lastVersion_;
}

} // namespace fwd
