// Transport selection, connect errors and stream framing of the Face's link.
#include "ndn/face.hpp"
#include "ndn/transport/stream-transport.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

using namespace ndn;
using transport::Endpoint;
using transport::FrameReader;

namespace {

// A private directory under /tmp, removed with its files.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array and
    // not a string literal.
    char t[] = "/tmp/facetest-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// Sets or unsets an environment variable for one test, restoring the old value.
struct EnvVar {
  std::string name;
  // Tells a variable that was unset from one that was set to an empty string. Both leave old
  // empty, but the destructor unsets the first and sets the second back to "".
  bool had;
  std::string old;
  EnvVar(const char* n, const char* value) : name(n) {
    const char* o = std::getenv(n);
    had = o != nullptr;
    // The value is copied before setenv runs, because the pointer from getenv may no longer hold
    // the old text after the variable changes.
    if (had)
      old = o;
    if (value)
      ::setenv(n, value, 1);
    else
      ::unsetenv(n);
  }
  ~EnvVar() {
    if (had)
      ::setenv(name.c_str(), old.c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

// The stream is a temporary, so the text is flushed and the file closed before this returns. An
// existing file is truncated, which lets a test replace an earlier configuration.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// Builds one TLV element: type, length, then valueSize bytes of a repeating pattern (0, 7, 14, ...
// modulo 256), so lost or shifted bytes show up in a comparison. With one-octet type and length,
// element(5, 20) is 22 bytes; a value of 253 bytes or more takes a three-octet length, so
// element(6, 300) is 304.
Buffer element(uint32_t type, size_t valueSize) {
  Buffer b;
  tlv::writeVarNumber(b, type);
  tlv::writeVarNumber(b, valueSize);
  for (size_t i = 0; i < valueSize; ++i)
    b.push_back(static_cast<uint8_t>(i * 7));
  return b;
}

} // namespace

TEST(TransportUri, ParsesTheFaceUriForms) {
  struct Case {
    const char* uri;
    Endpoint::Kind kind;
    // Compared with path for a Unix endpoint and with host for a TCP one. The Unix rows leave port
    // and family at "" and 0, and the loop does not check them there.
    const char* pathOrHost;
    const char* port;
    int family;
  } cases[] = {
      {"unix:///tmp/x/nfd.sock", Endpoint::Kind::Unix, "/tmp/x/nfd.sock", "", 0},
      {"unix://", Endpoint::Kind::Unix, "/run/nfd/nfd.sock", "", 0},
      {"tcp://", Endpoint::Kind::Tcp, "localhost", "6363", AF_UNSPEC},
      {"tcp://localhost", Endpoint::Kind::Tcp, "localhost", "6363", AF_UNSPEC},
      {"tcp://127.0.0.1:7000", Endpoint::Kind::Tcp, "127.0.0.1", "7000", AF_UNSPEC},
      {"tcp4://127.0.0.1", Endpoint::Kind::Tcp, "127.0.0.1", "6363", AF_INET},
      {"tcp6://[::1]:6000", Endpoint::Kind::Tcp, "::1", "6000", AF_INET6},
      {"tcp6://[::1]", Endpoint::Kind::Tcp, "::1", "6363", AF_INET6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    Endpoint ep;
    Status st = transport::parseUri(c.uri, ep);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(ep.kind, c.kind);
    if (c.kind == Endpoint::Kind::Unix) {
      EXPECT_EQ(ep.path, c.pathOrHost);
    } else {
      EXPECT_EQ(ep.host, c.pathOrHost);
      EXPECT_EQ(ep.port, c.port);
      EXPECT_EQ(ep.family, c.family);
    }
  }
}

// The rows cover a foreign or absent scheme, ports outside 1 to 65535 or not numeric, and an IPv6
// host with no closing bracket or with text after it. The message must quote the URI, so a user
// can see which setting was refused.
TEST(TransportUri, RefusesWhatIsNoStreamFaceUri) {
  for (const char* uri : {"udp://127.0.0.1:6363", "/run/nfd/nfd.sock", "ws://localhost:9696", "tcp://h:99999",
                          "tcp://h:abc", "tcp://h:0", "tcp6://[::1", "tcp6://[::1]x"}) {
    SCOPED_TRACE(uri);
    Endpoint ep;
    Status st = transport::parseUri(uri, ep);
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.message().find(uri), std::string::npos) << st.message();
  }
}

TEST(TransportConfig, EnvironmentThenUserConfThenDefault) {
  TempDir home;
  ::mkdir((home.path + "/.ndn").c_str(), 0700);
  // Declared after home, so HOME gets its old value back before the directory it points to is
  // removed.
  EnvVar h("HOME", home.path.c_str());
  writeFile(home.path + "/.ndn/client.conf",
            "; transport=tcp://commented.out\n"
            "pib=pib-sqlite3\n"
            "  transport = unix:///tmp/from-user-conf.sock  \n");

  {
    // client.conf already names another transport here, so this block shows that the environment
    // wins over the file and not merely that it is read.
    EnvVar e("NDN_CLIENT_TRANSPORT", "tcp://127.0.0.1:7777");
    TransportConfig cfg;
    ASSERT_TRUE(TransportConfig::fromEnvironment(cfg).ok());
    EXPECT_EQ(cfg.uri, "tcp://127.0.0.1:7777");
  }
  {
    // Set but empty: the default socket, and client.conf is not read.
    EnvVar e("NDN_CLIENT_TRANSPORT", "");
    TransportConfig cfg;
    ASSERT_TRUE(TransportConfig::fromEnvironment(cfg).ok());
    EXPECT_EQ(cfg.uri, "unix:///run/nfd/nfd.sock");
  }
  {
    // With the variable unset the file decides. The expected value also shows that the line
    // starting with a semicolon is skipped and that blanks around key and value are trimmed.
    EnvVar e("NDN_CLIENT_TRANSPORT", nullptr);
    TransportConfig cfg;
    ASSERT_TRUE(TransportConfig::fromEnvironment(cfg).ok());
    EXPECT_EQ(cfg.uri, "unix:///tmp/from-user-conf.sock");
  }
  {
    // The user's file decides even without a transport key: the system file is not consulted.
    writeFile(home.path + "/.ndn/client.conf", "pib=pib-sqlite3\n");
    EnvVar e("NDN_CLIENT_TRANSPORT", nullptr);
    TransportConfig cfg;
    ASSERT_TRUE(TransportConfig::fromEnvironment(cfg).ok());
    EXPECT_EQ(cfg.uri, "unix:///run/nfd/nfd.sock");
  }
  {
    // A bad value in the environment is reported as an error. It does not fall through to
    // client.conf or to the default socket.
    EnvVar e("NDN_CLIENT_TRANSPORT", "udp://127.0.0.1");
    TransportConfig cfg;
    Status st = TransportConfig::fromEnvironment(cfg);
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.message().find("udp"), std::string::npos);
  }
}

TEST(FaceConnect, ErrorNamesTheTransportAndTheReason) {
  TempDir dir;
  // A socket file nobody listens on any more.
  std::string stale = dir.path + "/stale.sock";
  {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, stale.c_str());
    // bind creates the socket file and closing the descriptor leaves it in place. A later connect
    // therefore finds the file but no listener, and fails with "Connection refused" and not with
    // "No such file or directory".
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::close(s);
  }
  // A loopback TCP port that was free a moment ago.
  int port;
  {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero from the initializer, so the kernel picks a free one; getsockname
    // then reads back which.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(s);
  }
  struct Case {
    std::string uri;
    // A fragment of the expected message. For the first three rows it is the system's own error
    // text, so it depends on the messages being in English.
    std::string reason;
  } cases[] = {
      {"unix://" + dir.path + "/missing/nfd.sock", "No such file or directory"},
      {"unix://" + stale, "Connection refused"},
      {"tcp://127.0.0.1:" + std::to_string(port), "Connection refused"},
      {"udp://127.0.0.1:6363", "unsupported scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // Constructing a Face from an unusable URI does not fail, not even for the udp row. The error
    // comes out of connect(), and getTransportUri() still returns the URI as given.
    Face face(c.uri);
    Status st = face.connect();
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find(c.uri), std::string::npos) << st.message();
    EXPECT_NE(st.message().find(c.reason), std::string::npos) << st.message();
    EXPECT_EQ(face.getTransportUri(), c.uri);
  }
}

TEST(FaceConnect, OperationWithoutForwarderEndsTheLoopWithTheError) {
  TempDir dir;
  std::string uri = "unix://" + dir.path + "/nfd.sock";
  Face face(uri);
  std::thread loop([&] { face.processEvents(time::milliseconds::zero(), true); });
  // Capture starts before expressInterest, the call that needs the connection, and ends only after
  // the loop thread is joined, so the error text falls inside it.
  testing::internal::CaptureStderr();
  bool called = false;
  face.expressInterest(Interest(Name("/a")), [&](const Interest&, const Data&) { called = true; },
                       [&](const Interest&, const lp::Nack&) { called = true; }, [&](const Interest&) { called = true; });
  loop.join();   // returns by itself: the failed connect ends the loop
  std::string err = testing::internal::GetCapturedStderr();
  // A plain bool is enough, since it is read after the join. The Interest must be discarded
  // without any of its three callbacks: a failed connection is neither a Nack nor a timeout.
  EXPECT_FALSE(called);
  EXPECT_EQ(face.getNPendingInterests(), 0u);
  EXPECT_FALSE(face.getStatus().ok());
  EXPECT_NE(face.getStatus().message().find(uri), std::string::npos);
  EXPECT_NE(err.find(uri), std::string::npos) << err;
}

// ---- framing ----

namespace {
// Gathers delivered elements in arrival order, across as many feed calls as a test makes. Each
// element is copied, so the results do not depend on the reader's buffer. The handler holds a
// pointer to this object, which must stay in place while the handler is in use.
struct Collector {
  std::vector<Buffer> got;
  std::function<bool(const uint8_t*, size_t)> fn() {
    return [this](const uint8_t* p, size_t n) {
      got.emplace_back(p, p + n);
      return true;
    };
  }
};
} // namespace

TEST(FrameReader, CutsBackToBackElementsWhateverTheChunking) {
  // Element c has a one-octet type, a three-octet length and 8796 value bytes, which makes 8800,
  // the largest size still accepted.
  Buffer a = element(5, 20), b = element(6, 300), c = element(100, 8800 - 4);   // c is exactly 8800
  ASSERT_EQ(c.size(), 8800u);
  Buffer stream;
  for (const Buffer* e : {&a, &b, &c, &a})
    stream.insert(stream.end(), e->begin(), e->end());
  // The stream is 22 + 304 + 8800 + 22 = 9148 bytes. Chunks of 1 split every header. With chunks
  // of 7, the fourth holds the last byte of a and the first six of b, so one feed must both finish
  // an element and keep the start of the next. The last size delivers all four in a single call.
  for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(1000), stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameReader r;
    Collector col;
    for (size_t off = 0; off < stream.size(); off += chunk) {
      // The last chunk may be short: with chunks of 1000 it is 148 bytes.
      size_t n = std::min(chunk, stream.size() - off);
      ASSERT_TRUE(r.feed(stream.data() + off, n, col.fn()).ok());
    }
    ASSERT_EQ(col.got.size(), 4u);
    EXPECT_EQ(col.got[0], a);
    EXPECT_EQ(col.got[1], b);
    EXPECT_EQ(col.got[2], c);
    EXPECT_EQ(col.got[3], a);
    EXPECT_EQ(r.buffered(), 0u);
  }
}

TEST(FrameReader, OversizeOrGarbledStreamIsAnError) {
  struct Case {
    const char* what;
    Buffer bytes;
    Status::Code code;
  } cases[] = {
      {"one byte over the limit", element(100, 8800 - 4 + 1), Status::Code::TooLarge},
      // Refused from the header alone, before the value arrives.
      {"length 100000 announced", Buffer{0x06, 0xFE, 0x00, 0x01, 0x86, 0xA0}, Status::Code::TooLarge},
      {"type 0", Buffer{0x00, 0x02, 0x01, 0x02}, Status::Code::Malformed},
      {"9-octet type", Buffer{0xFF, 0, 0, 0, 1, 0, 0, 0, 0, 0x00}, Status::Code::Malformed},
      {"largest type 2^32-1 is fine", element(0xFFFFFFFFu, 3), Status::Code::Ok},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    FrameReader r;
    Collector col;
    Buffer withTail = element(5, 10);          // a good element first is still delivered
    withTail.insert(withTail.end(), c.bytes.begin(), c.bytes.end());
    // Everything goes in with one call, so an error found later in the same buffer must not hold
    // back the element that was already complete.
    Status st = r.feed(withTail.data(), withTail.size(), col.fn());
    EXPECT_EQ(st.code(), c.code) << st.message();
    // At least one and not exactly one, because the row with the largest type is valid and
    // delivers a second element.
    ASSERT_GE(col.got.size(), 1u);
    EXPECT_EQ(col.got[0], element(5, 10));
  }
}

TEST(FrameReader, ReadsFromASocketUntilItWouldBlockThenSeesTheEnd) {
  // The pair is created without a non-blocking flag, so readAvailable itself has to return once
  // nothing is left. If it waited for more bytes, the first call would hang the test.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Buffer a = element(5, 100), b = element(6, 5000);
  Buffer both = a;
  both.insert(both.end(), b.begin(), b.end());
  // The second element arrives in two writes; the reader keeps the partial one.
  ASSERT_EQ(::write(sv[1], both.data(), a.size() + 10), ssize_t(a.size() + 10));
  FrameReader r;
  Collector col;
  ASSERT_TRUE(r.readAvailable(sv[0], col.fn()).ok());
  ASSERT_EQ(col.got.size(), 1u);
  // The 10 bytes kept are the four header octets of b and the first six of its value. The
  // remaining 4994 come with the second write.
  EXPECT_EQ(r.buffered(), 10u);
  ASSERT_EQ(::write(sv[1], both.data() + a.size() + 10, b.size() - 10), ssize_t(b.size() - 10));
  ASSERT_TRUE(r.readAvailable(sv[0], col.fn()).ok());
  ASSERT_EQ(col.got.size(), 2u);
  EXPECT_EQ(col.got[1], b);
  ::close(sv[1]);
  // All data has been consumed by now, so the closed peer shows as end of stream and gives Closed,
  // a different result from the Ok for having nothing to read yet.
  EXPECT_EQ(r.readAvailable(sv[0], col.fn()).code(), Status::Code::Closed);
  ::close(sv[0]);
}

// A reader of 64 KiB (the face's) takes many packets per read: one call (at most 16 reads) takes
// all of about 160 KiB, which 16 reads of one packet could not; packets cut by the end of its
// buffer are completed by the next read, and the limit on one element is still 8800 bytes.
TEST(FrameReader, LargeReaderTakesManyElementsAndKeepsTheCutOne) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int big = 1 << 20;
  ASSERT_EQ(::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big)), 0);
  std::vector<Buffer> sent;
  Buffer stream;
  for (int i = 0; i < 40; ++i) {   // about 160 KiB: more than two reads' worth
    sent.push_back(element(uint32_t(6 + i % 3), i % 5 == 0 ? 8800 - 4 : 3000 + size_t(i) * 17));
    stream.insert(stream.end(), sent.back().begin(), sent.back().end());
  }
  ASSERT_EQ(::write(sv[1], stream.data(), stream.size()), ssize_t(stream.size()));
  FrameReader r("peer", size_t(64) << 10);
  Collector col;
  ASSERT_TRUE(r.readAvailable(sv[0], col.fn()).ok());
  EXPECT_EQ(col.got, sent);
  EXPECT_EQ(r.buffered(), 0u);
  Buffer over = element(100, 8800 - 4 + 1);
  ASSERT_EQ(::write(sv[1], over.data(), over.size()), ssize_t(over.size()));
  EXPECT_EQ(r.readAvailable(sv[0], col.fn()).code(), Status::Code::TooLarge);
  ::close(sv[1]);
  ::close(sv[0]);
}

// The forwarder never sends such a stream; a raw peer on a Unix socket plays a broken one.
TEST(FaceFraming, GarbledStreamEndsTheFaceWithATransportError) {
  TempDir dir;
  std::string path = dir.path + "/raw.sock";
  int ls = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // Must come before connect(). The connection then waits in the backlog, so one thread can
  // connect first and accept afterwards.
  ASSERT_EQ(::listen(ls, 1), 0);

  Face face("unix://" + path);
  ASSERT_TRUE(face.connect().ok());
  int peer = ::accept(ls, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // A frame header announcing more than the 8800-byte limit.
  const uint8_t oversize[] = {0x06, 0xFD, 0x30, 0x00, 0x07, 0x00};
  ASSERT_EQ(::write(peer, oversize, sizeof(oversize)), ssize_t(sizeof(oversize)));

  testing::internal::CaptureStderr();
  face.processEvents(time::milliseconds(5000), true);   // returns at the error, long before 5 s
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(face.getStatus().ok());
  EXPECT_NE(face.getStatus().message().find("8800"), std::string::npos) << face.getStatus().message();
  EXPECT_NE(err.find("8800"), std::string::npos) << err;
  // The face closed its end.
  char c;
  // A result of zero is end of stream. The Face object is still alive here, so the error itself
  // must have closed the socket and not the destructor.
  EXPECT_EQ(::read(peer, &c, 1), 0);
  ::close(peer);
  ::close(ls);
}

// tcp:// reaches a loopback listener; what put() writes is the packet's wire, and what comes
// back is taken as answers to pending Interests.
TEST(FaceTcp, CarriesPacketsBothWays) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(ls, 1), 0);
  socklen_t len = sizeof(a);
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  std::string uri = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  Face face(uri);
  ASSERT_TRUE(face.connect().ok()) << face.getStatus().message();
  int peer = ::accept(ls, nullptr, nullptr);
  ASSERT_GE(peer, 0);

  KeyChain keyChain;
  Data data(Name("/tcp/put"));
  data.setContent(reinterpret_cast<const uint8_t*>("abc"), 3);
  keyChain.sign(data, SigningInfo::sha256());
  // No thread runs the face yet, and the read loop below blocks until two packets have arrived. So
  // put() and expressInterest() must get their bytes out without processEvents; otherwise the test
  // would hang.
  face.put(data);
  Interest interest(Name("/tcp/ask"), time::milliseconds(2000));
  std::string got;
  face.expressInterest(interest, [&](const Interest&, const Data& d) { got = d.getContent().valueAsString(); face.shutdown(); },
                       nullptr, [&](const Interest&) { face.shutdown(); });

  // The peer reads both packets back to back.
  FrameReader r;
  Collector col;
  // TCP keeps no packet boundaries: one read may return both packets or part of one, so the count
  // of whole elements ends the loop and not the number of reads.
  while (col.got.size() < 2) {
    uint8_t buf[4096];
    ssize_t n = ::read(peer, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    ASSERT_TRUE(r.feed(buf, size_t(n), col.fn()).ok());
  }
  const Block& w = data.wireEncode();
  EXPECT_EQ(col.got[0], Buffer(w.wire(), w.wire() + w.size()));
  Interest sent;
  ASSERT_TRUE(Interest::decode(col.got[1].data(), col.got[1].size(), sent).ok());
  EXPECT_EQ(sent.getName(), Name("/tcp/ask"));
  // The test sets no nonce on the Interest, so it was added on the way out.
  EXPECT_TRUE(sent.hasNonce());

  Data answer(Name("/tcp/ask"));
  answer.setContent(reinterpret_cast<const uint8_t*>("xyz"), 3);
  keyChain.sign(answer, SigningInfo::sha256());
  const Block& aw = answer.wireEncode();
  ASSERT_EQ(::write(peer, aw.wire(), aw.size()), ssize_t(aw.size()));
  // The answer is already in the socket when the loop starts. Without a match the Interest's 2000
  // ms lifetime would end the loop before the 5000 ms limit, leaving got empty.
  face.processEvents(time::milliseconds(5000), true);
  EXPECT_EQ(got, "xyz");
  ::close(peer);
  ::close(ls);
}

// Random streams: whatever the bytes, every element handed on is one whole TLV that the
// packet parser accepts at exactly that size, and the reader only ever reports the three
// outcomes of a stream.
TEST(FrameReader, RandomStreamsOnlyYieldWholeElements) {
  // A fixed seed repeats the same streams on each run, so the round number in a failure is enough
  // to find the case again.
  std::mt19937 rng(20261221);
  for (int round = 0; round < 3000; ++round) {
    Buffer stream;
    int parts = 1 + int(rng() % 6);
    for (int p = 0; p < parts; ++p) {
      if (rng() % 4 == 0) {
        // Noise is 0 to 11 bytes and may look like a header. For example 0x05 0xC8 announces 200
        // value bytes and swallows whatever follows, which is still a whole element if the stream
        // is long enough.
        for (int i = 0, n = int(rng() % 12); i < n; ++i)   // noise
          stream.push_back(uint8_t(rng()));
      } else {
        // Types run from 1 to 300, so both one-octet and three-octet forms occur. About a third of
        // the values may reach 8999 bytes, and some of those elements exceed the 8800 limit.
        Buffer e = element(uint32_t(1 + rng() % 300), rng() % 3 == 0 ? rng() % 9000 : rng() % 200);
        stream.insert(stream.end(), e.begin(), e.end());
      }
    }
    FrameReader r;
    size_t delivered = 0;
    // A flag checked after feeding, because ASSERT macros return void and cannot be used in a
    // handler that returns bool.
    bool wholeAndParsable = true;
    auto handler = [&](const uint8_t* p, size_t n) {
      Block b;
      size_t consumed = 0;
      if (!Block::fromBuffer(p, n, b, &consumed) || consumed != n)
        wholeAndParsable = false;
      delivered += n;
      return true;
    };
    Status st;
    // Feeding stops at the first error, so a later chunk cannot replace the status checked below.
    for (size_t off = 0; off < stream.size() && st.ok();) {
      size_t n = std::min<size_t>(stream.size() - off, 1 + rng() % 3000);
      st = r.feed(stream.data() + off, n, handler);
      off += n;
    }
    ASSERT_TRUE(wholeAndParsable) << "round " << round;
    ASSERT_TRUE(st.code() == Status::Code::Ok || st.code() == Status::Code::Malformed || st.code() == Status::Code::TooLarge)
        << st.message();
    // After an error the content of the buffer is not counted; the delivered bytes alone must not
    // exceed what was sent.
    ASSERT_LE(delivered + (st.ok() ? r.buffered() : 0), stream.size());
    if (st.ok()) {
      // On success each byte was either delivered or is still buffered, so none is lost or handed
      // on twice. An empty stream passes with zero on both sides.
      ASSERT_EQ(delivered + r.buffered(), stream.size()) << "round " << round;
    }
  }
}

// Well-framed elements that do not decode are dropped one by one; the face stays up and still
// delivers the good Interest that follows them.
TEST(FaceFraming, UndecodablePacketsAreDroppedAndTheFaceGoesOn) {
  TempDir dir;
  std::string path = dir.path + "/raw.sock";
  int ls = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(ls, 1), 0);
  Face face("unix://" + path);
  Name got;
  face.setInterestFilter(InterestFilter("/good"), [&](const InterestFilter&, const Interest& i) {
    got = i.getName();
    face.shutdown();
  });
  ASSERT_TRUE(face.connect().ok());
  int peer = ::accept(ls, nullptr, nullptr);
  ASSERT_GE(peer, 0);

  std::mt19937 rng(7);
  Buffer stream;
  int bad = 0;
  // Four types with 50 elements each make 200 bad packets. The outer framing is correct
  // throughout, so only the content can be refused.
  for (uint32_t type : {5u, 6u, 100u, 0x42u}) {
    for (int k = 0; k < 50; ++k) {
      Buffer value(rng() % 300);
      for (auto& b : value)
        b = uint8_t(rng());
      if (type == 100 && k % 2 == 0 && value.size() > 4)
        value[0] = 0x50;   // a Fragment header over garbage
      Buffer e;
      tlv::writeVarNumber(e, type);
      tlv::writeVarNumber(e, value.size());
      e.insert(e.end(), value.begin(), value.end());
      stream.insert(stream.end(), e.begin(), e.end());
      ++bad;
    }
  }
  Interest good(Name("/good/after-garbage"));
  const Block& w = good.wireEncode();
  // The good Interest comes last, so it is reached only if the face steps over each bad element by
  // its exact size.
  stream.insert(stream.end(), w.wire(), w.wire() + w.size());
  // The stream can be tens of kilobytes, and a blocking write may stall once the socket buffer is
  // full. Writing from a second thread lets the face drain the socket meanwhile.
  std::thread writer([&] { ASSERT_EQ(::write(peer, stream.data(), stream.size()), ssize_t(stream.size())); });

  testing::internal::CaptureStderr();
  face.processEvents(time::milliseconds(5000), true);
  std::string err = testing::internal::GetCapturedStderr();
  writer.join();
  EXPECT_EQ(got, Name("/good/after-garbage"));
  EXPECT_TRUE(face.getStatus().ok()) << face.getStatus().message();
  size_t traces = 0;
  for (size_t pos = err.find("dropped"); pos != std::string::npos; pos = err.find("dropped", pos + 1))
    ++traces;
  // With 200 bad packets the threshold is 180 traces.
  EXPECT_GE(traces, size_t(bad) * 9 / 10) << err.substr(0, 2000);   // a random value may decode by chance
  ::close(peer);
  ::close(ls);
}
