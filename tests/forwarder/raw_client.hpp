// A bare application for forwarder tests: the packet layer over a plain Unix socket, no Face.
#pragma once
#include "ndn/data.hpp"
#include "ndn/interest.hpp"
#include "ndn/lp/packet.hpp"
#include "ndn/mgmt/command-interest.hpp"
#include "ndn/security/key-chain.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace fwdtest {

using namespace std::chrono_literals;

// Speaks the NDN packet layer over a blocking Unix stream socket. Sends go straight to the
// descriptor, while receiving appends whatever bytes arrive to a buffer and cuts whole TLV packets
// off its front, so one read may yield several packets or part of one. Commands are sent as signed
// Interests and then wait on that same receive path, discarding packets that are not their reply.
// The object owns its descriptor, hence no copying.
class RawClient {
public:
  explicit RawClient(const std::string& path)
  {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // A failed connect does not throw: fd_ goes back to -1, connected() reports false, and later
    // sends and receives fail at once.
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Ends both directions; a send blocked in another thread returns with an error.
  void shutdown()
  {
    // The descriptor stays open and owned here, so close() must still release it.
    if (fd_ >= 0)
      ::shutdown(fd_, SHUT_RDWR);
  }
  void close()
  {
    if (fd_ >= 0)
      ::close(fd_);
    // Resetting makes a second close(), such as the destructor's, harmless; otherwise it could
    // close a number the process has since reused.
    fd_ = -1;
  }

  bool sendBytes(const uint8_t* p, size_t n)
  {
    // A stream socket may accept part of the bytes, so the loop goes on from where the last send
    // stopped.
    while (n > 0) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
      // end the test process.
      ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0)
        return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool sendBytes(const std::vector<uint8_t>& v) { return sendBytes(v.data(), v.size()); }
  bool send(const ndn::Block& b) { return sendBytes(b.wire(), b.size()); }
  bool send(const ndn::Interest& i) { return send(i.wireEncode()); }
  bool send(const ndn::Data& d) { return send(d.wireEncode()); }

  // Next packet, or nullopt after the timeout or when the forwarder closed the connection.
  std::optional<ndn::lp::NetPacket> receive(std::chrono::milliseconds timeout = 2000ms)
  {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Buffered packets come first, so those already read are still delivered after the peer
      // closes or the time runs out.
      if (auto p = takeFrame())
        return p;
      if (!fill(deadline))
        return std::nullopt;
    }
  }

  // True when the forwarder closes the connection within the timeout (packets before are skipped).
  bool waitClosed(std::chrono::milliseconds timeout = 2000ms)
  {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline))
      rx_.clear();
    // Still false if the loop ended by timeout; a read error counts as closed.
    return eof_;
  }

  // Sends a signed rib command and returns the forwarder's answer.
  std::optional<ndn::nfd::ControlResponse> command(const std::string& verb, const ndn::nfd::ControlParameters& p)
  {
    ndn::Interest i;
    if (!ndn::nfd::makeCommandInterest("rib", verb, p, keyChain_, ndn::SigningInfo::sha256(), i))
      return std::nullopt;
    return commandInterest(i);
  }

  std::optional<ndn::nfd::ControlResponse> commandInterest(const ndn::Interest& i)
  {
    if (!send(i))
      return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto pkt = receive(3s);
      if (!pkt)
        return std::nullopt;
      // The reply must carry exactly the command's name; other packets arriving meanwhile are lost
      // to later receive() calls.
      if (pkt->kind != ndn::lp::NetPacket::Kind::Data || pkt->data.getName() != i.getName())
        continue;
      ndn::nfd::ControlResponse r;
      const ndn::Block& c = pkt->data.getContent();
      ndn::Block inner;
      if (!ndn::Block::fromBuffer(c.value(), c.value_size(), inner) || !ndn::nfd::ControlResponse::decode(inner, r))
        return std::nullopt;
      return r;
    }
    return std::nullopt;
  }

  // True just for status 200; a timeout or an undecodable reply gives false. It blocks until the
  // answer, so it also shows that the forwarder has handled what this connection sent earlier.
  bool registerPrefix(const ndn::Name& prefix, std::optional<uint64_t> cost = std::nullopt,
                      std::optional<uint64_t> flags = std::nullopt)
  {
    ndn::nfd::ControlParameters p;
    p.name = prefix;
    p.cost = cost;
    p.flags = flags;
    auto r = command("register", p);
    return r && r->statusCode == 200;
  }

private:
  std::optional<ndn::lp::NetPacket> takeFrame()
  {
    const uint8_t* p = rx_.data();
    const uint8_t* end = p + rx_.size();
    uint64_t type = 0, len = 0;
    if (!ndn::tlv::readVarNumber(p, end, type) || !ndn::tlv::readVarNumber(p, end, len))
      return std::nullopt;
    // An incomplete packet stays in rx_ untouched until fill() brings more.
    if (static_cast<uint64_t>(end - p) < len)
      return std::nullopt;
    // p now stands past the type and length: with a 2-byte header and len 5, total is 7, and a
    // 10-byte buffer keeps 3 bytes for the next packet.
    size_t total = static_cast<size_t>(p - rx_.data()) + static_cast<size_t>(len);
    ndn::Block b;
    ndn::lp::NetPacket pkt;
    bool ok = ndn::Block::fromBuffer(rx_.data(), total, b) && ndn::lp::decodeNetPacket(b, pkt, false);
    // Erased even when decoding failed, or the same bad packet would come up again on every call.
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<ptrdiff_t>(total));
    if (!ok) {
      pkt = ndn::lp::NetPacket();  // undecodable: reported as Kind::None
    }
    return pkt;
  }

  // Waits for one read's worth of bytes. False means no connection, end of stream or no time left;
  // eof_ tells the end apart and is not reset.
  bool fill(std::chrono::steady_clock::time_point deadline)
  {
    if (fd_ < 0 || eof_)
      return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
      return false;
    uint8_t buf[65536];
    ssize_t r = ::read(fd_, buf, sizeof(buf));
    if (r <= 0) {
      eof_ = true;
      return false;
    }
    rx_.insert(rx_.end(), buf, buf + r);
    return true;
  }

  int fd_ = -1;
  bool eof_ = false;
  std::vector<uint8_t> rx_;
  ndn::KeyChain keyChain_;
};

inline ndn::Data makeData(const ndn::Name& name, const std::string& content,
                          std::optional<std::chrono::milliseconds> freshness = std::nullopt)
{
  ndn::Data d(name);
  d.setContent(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  if (freshness)
    d.setFreshnessPeriod(*freshness);
  // Signing comes last because the signature covers the name, content and freshness set above.
  static ndn::KeyChain kc;
  kc.sign(d, ndn::SigningInfo::sha256());
  return d;
}

inline ndn::Interest makeInterest(const ndn::Name& name, bool canBePrefix = false, bool mustBeFresh = false,
                                  std::chrono::milliseconds lifetime = 1000ms)
{
  ndn::Interest i(name, lifetime);
  i.setCanBePrefix(canBePrefix);
  i.setMustBeFresh(mustBeFresh);
  return i;
}

inline std::string contentOf(const ndn::Data& d)
{
  const ndn::Block& c = d.getContent();
  // The explicit length keeps zero bytes in the content.
  return std::string(reinterpret_cast<const char*>(c.value()), c.value_size());
}

} // namespace fwdtest
