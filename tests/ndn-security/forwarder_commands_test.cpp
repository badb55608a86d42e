// The real forwarder accepts the commands this library signs (DigestSha256 and ECDSA) and the
// old v0.2 form, refuses unsigned and stale ones, and its signed answers verify.
#include "ndn/lp/packet.hpp"
#include "ndn/mgmt/command-interest.hpp"
#include "tests/common/forwarder_process.hpp"
#include "temp_home.hpp"
#include "v02_command.hpp"
#include "vectors.hpp"

#include <gtest/gtest.h>

#include <poll.h>

using namespace ndn;
using ndn::nfd::ControlParameters;
using ndn::nfd::ControlResponse;

namespace {

// One Unix-socket connection that sends an Interest and waits for the Data of the same name.
class Link {
public:
  // Connects at once. When the socket or the connection fails, m_fd ends up as -1, so callers
  // check ok() before the first ask().
  explicit Link(const std::string& path) {
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr was zeroed and at most size - 1 bytes are copied, so the path stays null-terminated. A
    // longer path is cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~Link() {
    if (m_fd >= 0)
      ::close(m_fd);
  }
  bool ok() const { return m_fd >= 0; }

  // Sends one Interest, then alternates between taking whole elements out of m_rx and reading more
  // from the socket, for up to 5 seconds. A failed or partial send, a closed connection and a
  // timeout all give nullopt.
  std::optional<Data> ask(const Interest& interest) {
    const Block& w = interest.wireEncode();
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test program.
    if (::send(m_fd, w.wire(), w.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(w.size()))
      return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      Block frame;
      size_t used = 0;
      // The stream has no message borders, so one read may hold part of an element or several. An
      // incomplete one fails here and stays in m_rx until more bytes arrive; used tells how much a
      // complete one takes.
      if (!m_rx.empty() && Block::fromBuffer(m_rx.data(), m_rx.size(), frame, &used).ok()) {
        m_rx.erase(m_rx.begin(), m_rx.begin() + static_cast<ptrdiff_t>(used));
        lp::NetPacket pkt;
        if (lp::decodeNetPacket(frame, pkt).ok() && pkt.kind == lp::NetPacket::Kind::Data &&
            pkt.data.getName() == interest.getName())
          return pkt.data;
        // A packet that is not the wanted Data is dropped, and the buffer is tried again before
        // polling, since the answer may already be in it.
        continue;
      }
      pollfd pfd{m_fd, POLLIN, 0};
      // The short wait of 100 ms lets the loop look at the deadline again even when nothing
      // arrives.
      if (::poll(&pfd, 1, 100) <= 0)
        continue;
      uint8_t buf[9000];
      ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
      if (n <= 0)
        return std::nullopt;
      m_rx.insert(m_rx.end(), buf, buf + n);
    }
    return std::nullopt;
  }

private:
  int m_fd = -1;
  // Kept between calls, so bytes read past one answer are still there for the next ask().
  Buffer m_rx;
};

ControlParameters registerParams(const char* prefix) {
  ControlParameters cp;
  cp.name = Name(prefix);
  cp.flags = 1;
  return cp;
}

uint64_t nowMs() { return time::toUnixTimestampMs(time::system_clock::now()); }

} // namespace

TEST(ForwarderCommandsTest, AcceptsOurSignersAndTheOldFormRefusesTheRest) {
  // Declared before the forwarder so that it is set up when the process starts and is destroyed
  // after it.
  TempHome home;   // forwarder and clients without a default key: DigestSha256
  ForwarderProcess fwd;
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  Link link(fwd.socketPath());
  ASSERT_TRUE(link.ok());

  KeyChain digest;
  std::string pem = home.path() + "/op.pem";
  ASSERT_TRUE(KeyChain::generateKeyFile(pem, Name("/op/KEY/1")).ok());
  std::unique_ptr<KeyChain> ecdsa;
  ASSERT_TRUE(KeyChain::fromKeyFile(pem, Name("/op/KEY/1"), ecdsa).ok());

  // SigningInfo() names no signer, so the key chain passed in decides: digest signs with
  // DigestSha256 and ecdsa with the key loaded from the file.
  auto v03 = [](KeyChain& kc, const char* prefix) {
    Interest i;
    EXPECT_TRUE(nfd::makeCommandInterest("rib", "register", registerParams(prefix), kc, SigningInfo(), i).ok());
    return i;
  };
  // The name has the command prefix and the encoded parameters but nothing is signed, so a refusal
  // can only come from the missing signature.
  Interest unsignedCmd(Name("/localhost/nfd/rib/register")
                           .append(name::Component(tlv::GenericNameComponent,
                                                   registerParams("/u").wireEncode().wireBuffer())),
                       time::milliseconds(10000));
  Buffer stale = testvec::wireOf("cmd-register-v03-sha256");   // SignatureTime of 2023
  Interest staleCmd;
  ASSERT_TRUE(Interest::decode(stale.data(), stale.size(), staleCmd).ok());

  struct Case {
    const char* what;
    Interest interest;
    uint32_t code;
    const char* prefix;
  };
  // The commands are made in table order, before the first one is sent. Their timestamps rise in
  // that order: /a uses the current time, /c is 1000 ms ahead and /d 2000 ms ahead.
  const Case cases[] = {
      {"v0.3 DigestSha256", v03(digest, "/a"), 200, "/a"},
      {"v0.3 ECDSA", v03(*ecdsa, "/b"), 200, "/b"},
      // v0.2 digest commands share the DigestSha256 timestamp record: one above all so far.
      {"v0.2 DigestSha256", testv02::makeV02(registerParams("/c"), nowMs() + 1000, {9, 8, 7, 6, 5, 4, 3, 2}, 0), 200,
       "/c"},
      {"v0.2 ECDSA form", testv02::makeV02(registerParams("/d"), nowMs() + 2000, {1, 2, 3, 4}, 3, Name("/op/KEY/1"), Buffer{0x30, 0x00}),
       200, "/d"},
      {"unsigned", unsignedCmd, 403, nullptr},
      {"stale timestamp", staleCmd, 403, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Data> answer = link.ask(c.interest);
    ASSERT_TRUE(answer.has_value()) << fwd.log();
    EXPECT_TRUE(digest.verify(*answer)) << "the forwarder's answer must carry a valid signature";
    Block inner;
    // The Data's content is itself one complete element, the ControlResponse, so it is unwrapped
    // before decoding.
    ASSERT_TRUE(Block::fromBuffer(answer->getContent().value(), answer->getContent().value_size(), inner).ok());
    ControlResponse resp;
    ASSERT_TRUE(ControlResponse::decode(inner, resp).ok());
    EXPECT_EQ(resp.statusCode, c.code) << resp.statusText;
    // Only accepted commands are checked for a body. The refused rows have a null prefix, which
    // must not reach Name().
    if (c.code == 200) {
      ASSERT_TRUE(resp.body.has_value());
      ControlParameters body;
      ASSERT_TRUE(ControlParameters::decode(*resp.body, body).ok());
      EXPECT_EQ(body.name, Name(c.prefix));
      // registerParams sets no faceId, so the value in the answer was filled in by the forwarder.
      EXPECT_TRUE(body.faceId.has_value() && *body.faceId >= 256) << "FaceId of the requesting face";
    }
  }
}

// After a refusal for a stale timestamp the Face retries with minTimeMs above what the
// forwarder has seen; that retry must succeed.
TEST(ForwarderCommandsTest, MinimumTimeLiftsAStaleClock) {
  TempHome home;
  ForwarderProcess fwd;
  ASSERT_TRUE(fwd.ok()) << fwd.log();
  Link link(fwd.socketPath());
  ASSERT_TRUE(link.ok());
  KeyChain kc;
  // Another process (here: a v0.2 command) got a DigestSha256 timestamp 30 s ahead accepted.
  uint64_t ahead = nowMs() + 30000;
  std::optional<Data> first = link.ask(testv02::makeV02(registerParams("/x"), ahead, {1, 1, 1, 1}, 0));
  ASSERT_TRUE(first.has_value());

  Interest cmd;
  ASSERT_TRUE(nfd::makeCommandInterest("rib", "register", registerParams("/y"), kc, SigningInfo(), cmd).ok());
  // Reduces an answer to its status code. A missing or undecodable answer becomes 0, which equals
  // neither 403 nor 200, so it fails both checks below.
  auto codeOf = [](const std::optional<Data>& d) -> uint32_t {
    Block inner;
    ControlResponse r;
    if (!d || !Block::fromBuffer(d->getContent().value(), d->getContent().value_size(), inner).ok() ||
        !ControlResponse::decode(inner, r).ok())
      return 0;
    return r.statusCode;
  };
  // cmd carries roughly the current time, about 30 seconds behind the timestamp already recorded
  // for DigestSha256, so it counts as stale.
  EXPECT_EQ(codeOf(link.ask(cmd)), 403u);
  // The last argument is the lowest timestamp allowed. ahead + 1 is just above the recorded one,
  // so the rebuilt command passes although the local clock is still behind.
  ASSERT_TRUE(nfd::makeCommandInterest("rib", "register", registerParams("/y"), kc, SigningInfo(), cmd, ahead + 1).ok());
  EXPECT_EQ(codeOf(link.ask(cmd)), 200u);
}
