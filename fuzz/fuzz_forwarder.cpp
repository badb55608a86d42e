// libFuzzer target: the forwarder's packet path, from bytes on a face to bytes on faces. The
// forwarder has three faces on memory transports (two local, one not): face 0 has registered /f
// and face 2 /f/x (the first faces with real signed commands); an input plays records of one op
// byte each:
//   op % 3 = face; (op / 3) % 4: 0 bytes arrive (2-byte length, then that many bytes),
//   1 the face's sent packets leave (their receipts come back), 2 the event loop runs once,
//   3 the link fails.
// Every packet the forwarder sends must be one whole TLV element.
#include "forwarder/core/logger.hpp"
#include "forwarder/fw/forwarder.hpp"

#include "ndn/block.hpp"
#include "ndn/mgmt/command-interest.hpp"
#include "ndn/mgmt/rib-entry.hpp"
#include "ndn/security/key-chain.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

void check(bool ok)
{
  if (!ok)
    std::abort();
}

class MemTransport : public fwd::Transport {
public:
  MemTransport(bool local, std::shared_ptr<bool> alive) : local_(local), alive_(std::move(alive)) {}
  ~MemTransport() override { *alive_ = false; }

  void setCallbacks(Callbacks cb) override { cb_ = std::move(cb); }
  bool send(fwd::SharedBuffer packet, fwd::SendReceipt receipt) override
  {
    check(packet && !packet->empty());
    ndn::Block b;
    check(ndn::Block::fromBuffer(packet->data(), packet->size(), b).ok() && b.size() == packet->size());
    if (bytes_ + packet->size() > (1u << 20))
      return false;
    bytes_ += packet->size();
    queue_.push_back({std::move(packet), receipt});
    return true;
  }
  size_t sendQueueBytes() const override { return bytes_; }
  bool isQueued(const fwd::SharedBuffer&) const override { return false; }
  void setReadPaused(bool paused) override { paused_ = paused; }
  void close() override { closed_ = true; }
  std::string describe() const override { return local_ ? "fuzz://local" : "fuzz://remote"; }
  bool isLocal() const override { return local_; }

  void arrive(const uint8_t* p, size_t n)
  {
    if (!closed_ && cb_.onReceive)
      cb_.onReceive(p, n);
  }
  void leave()
  {
    auto q = std::move(queue_);
    queue_.clear();
    bytes_ = 0;
    for (auto& e : q)
      if (e.second.owner != 0 && cb_.onReleased)
        cb_.onReleased(e.second);
  }
  void fail()
  {
    if (!closed_ && cb_.onClosed)
      cb_.onClosed("fuzz link failed");
  }

private:
  bool local_;
  std::shared_ptr<bool> alive_;
  Callbacks cb_;
  std::vector<std::pair<fwd::SharedBuffer, fwd::SendReceipt>> queue_;
  size_t bytes_ = 0;
  bool paused_ = false;
  bool closed_ = false;
};

std::vector<uint8_t> registerCommand(const char* prefix)
{
  static ndn::KeyChain keyChain;
  ndn::nfd::ControlParameters params;
  params.name = ndn::Name(prefix);
  ndn::Interest cmd;
  check(ndn::nfd::makeCommandInterest("rib", "register", params, keyChain, ndn::security::SigningInfo::sha256(), cmd)
          .ok());
  const ndn::Block& w = cmd.wireEncode();
  return std::vector<uint8_t>(w.wire(), w.wire() + w.size());
}

// The faces are memory transports, so there is nothing to wait for: a step runs what is due.
void runOnce(fwd::EventLoop& loop) { loop.runDue(); }

// One forwarder for all inputs (building one and registering its routes costs far more than an
// input), brought back to the same state after each: tables cleared and three new faces with
// the same routes. So an input does the same whatever ran before it (a find reproduces alone),
// and it frees as much as it allocates (what the last input built goes, the same is built
// again): otherwise libFuzzer looks for leaks after the input, which costs more than the input.
struct Rig {
  fwd::EventLoop loop;
  std::unique_ptr<fwd::Forwarder> fw;
  MemTransport* t[3] = {};
  fwd::FaceId id[3] = {};
  std::shared_ptr<bool> alive[3];

  Rig()
  {
    fwd::ForwarderOptions opt;
    opt.csMaxPackets = 64;
    opt.csMaxBytes = 1u << 20;
    fw = std::make_unique<fwd::Forwarder>(loop, opt);
    for (int i = 0; i < 3; ++i)
      openFace(i, true);
    runOnce(loop);
    for (int i = 0; i < 3; ++i)
      t[i]->leave();
  }
  // The first faces register their prefixes with signed commands; later ones get the same
  // route straight in the RIB (a command costs more than most inputs).
  void openFace(int i, bool withCommand)
  {
    static const char* prefix[3] = {"/f", nullptr, "/f/x"};
    static const std::vector<uint8_t> reg[3] = {registerCommand(prefix[0]), {}, registerCommand(prefix[2])};
    alive[i] = std::make_shared<bool>(true);
    auto tr = std::make_unique<MemTransport>(i != 1, alive[i]);
    t[i] = tr.get();
    id[i] = fw->addFace(std::move(tr));
    if (prefix[i] == nullptr)
      return;
    if (withCommand) {
      t[i]->arrive(reg[i].data(), reg[i].size());
      return;
    }
    fwd::Route r;
    r.face = id[i];
    r.origin = ndn::nfd::ROUTE_ORIGIN_APP;
    r.flags = ndn::nfd::ROUTE_FLAG_CHILD_INHERIT;
    fw->rib().addRoute(ndn::Name(prefix[i]), r);
  }
  void after()
  {
    runOnce(loop);
    for (int i = 0; i < 3; ++i)
      if (*alive[i])
        t[i]->leave();
    runOnce(loop);
    fw->clearTables();
    for (int i = 0; i < 3; ++i)
      if (*alive[i])
        fw->closeFace(id[i], "fuzz input done");
    runOnce(loop);
    for (int i = 0; i < 3; ++i)
      openFace(i, false);
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static Rig* rig = new Rig;   // never destroyed: the process ends with it
  check(rig->loop.ok());
  size_t pos = 0;
  while (pos < size) {
    uint8_t op = data[pos++];
    int f = op % 3;
    int what = (op / 3) % 4;
    if (what == 0) {
      if (pos + 2 > size)
        break;
      size_t len = size_t(data[pos]) | size_t(data[pos + 1]) << 8;
      pos += 2;
      if (len > size - pos)
        len = size - pos;
      if (*rig->alive[f])
        rig->t[f]->arrive(data + pos, len);
      pos += len;
    } else if (what == 1) {
      if (*rig->alive[f])
        rig->t[f]->leave();
    } else if (what == 2) {
      runOnce(rig->loop);
    } else if (*rig->alive[f]) {
      rig->t[f]->fail();
    }
  }
  rig->after();
  return 0;
}
