// libFuzzer target: the forwarder's packet path, from bytes on a face to bytes on faces. The
// forwarder has three faces on memory transports (two local, one not): face 0 has registered /f
// and face 2 /f/x (real signed commands); an input plays records of one op byte each:
//   op % 3 = face; (op / 3) % 4: 0 bytes arrive (2-byte length, then that many bytes),
//   1 the face's sent packets leave (their receipts come back), 2 the event loop runs once,
//   3 the link fails.
// Every packet the forwarder sends must be one whole TLV element.
#include "forwarder/core/logger.hpp"
#include "forwarder/fw/forwarder.hpp"

#include "ndn/block.hpp"
#include "ndn/mgmt/command-interest.hpp"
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

void runOnce(fwd::EventLoop& loop)
{
  loop.schedule(std::chrono::nanoseconds(0), [&loop] { loop.stop(); });
  loop.run();
}

// One forwarder for many inputs (building one and registering its routes costs more than most
// inputs): a face whose link failed is replaced, and the whole forwarder is built anew every
// REBUILD_EVERY inputs so that what accumulates stays small.
struct Rig {
  static constexpr int REBUILD_EVERY = 2000;
  fwd::EventLoop loop;
  std::unique_ptr<fwd::Forwarder> fw;
  MemTransport* t[3] = {};
  std::shared_ptr<bool> alive[3];
  int inputs = 0;

  void openFace(int i)
  {
    static const std::vector<uint8_t> reg[3] = {registerCommand("/f"), {}, registerCommand("/f/x")};
    alive[i] = std::make_shared<bool>(true);
    auto tr = std::make_unique<MemTransport>(i != 1, alive[i]);
    t[i] = tr.get();
    fw->addFace(std::move(tr));
    if (!reg[i].empty())
      t[i]->arrive(reg[i].data(), reg[i].size());
  }
  void build()
  {
    if (fw) {
      fw->closeAllFaces();
      runOnce(loop);
      fw.reset();
      runOnce(loop);
    }
    fwd::ForwarderOptions opt;
    opt.csMaxPackets = 64;
    opt.csMaxBytes = 1u << 20;
    fw = std::make_unique<fwd::Forwarder>(loop, opt);
    for (int i = 0; i < 3; ++i)
      openFace(i);
    runOnce(loop);
  }
  void before()
  {
    if (!fw || ++inputs % REBUILD_EVERY == 0)
      build();
    for (int i = 0; i < 3; ++i)
      if (!*alive[i])
        openFace(i);
  }
  void after()
  {
    runOnce(loop);
    for (int i = 0; i < 3; ++i)
      if (*alive[i])
        t[i]->leave();
    runOnce(loop);
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static Rig* rig = new Rig;   // never destroyed: the process ends with it
  check(rig->loop.ok());
  rig->before();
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
