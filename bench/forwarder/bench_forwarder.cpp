// Forwarder throughput with 8 KB segments: Data served from the content store to one and to four
// consumers that keep 64 Interests outstanding, and the put-then-fetch path of one writer and one
// reader and of 32 pairs at once. Packets are encoded before the clock starts, so the figures are
// the forwarder's. Every case runs on a forwarder of one thread and on one with its default face
// I/O threads, in the same run; the last column is the ratio.
#include "tests/common/forwarder_process.hpp"

#include "ndn/data.hpp"
#include "ndn/interest.hpp"
#include "ndn/lp/packet.hpp"
#include "ndn/mgmt/command-interest.hpp"
#include "ndn/security/key-chain.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using Wire = std::vector<uint8_t>;

constexpr int WINDOW = 64;
constexpr size_t PAYLOAD = 8012;  // header + 8000 bytes, as a full segment

Wire dataWire(const ndn::Name& name)
{
  static ndn::KeyChain kc;
  ndn::Data d(name);
  std::vector<uint8_t> content(PAYLOAD, 0x5A);
  d.setContent(content.data(), content.size());
  kc.sign(d, ndn::SigningInfo::sha256());
  const ndn::Block& b = d.wireEncode();
  return Wire(b.wire(), b.wire() + b.size());
}

// An Interest wire with the offset of its 4 nonce bytes, so each send can carry a new nonce.
struct InterestTemplate {
  Wire wire;
  size_t nonceAt = 0;
};

InterestTemplate interestWire(const ndn::Name& name)
{
  ndn::Interest i(name, std::chrono::milliseconds(4000));
  i.setNonce(0x11223344);
  const ndn::Block& b = i.wireEncode();
  InterestTemplate t{Wire(b.wire(), b.wire() + b.size()), 0};
  const uint8_t pat[] = {0x0A, 0x04, 0x11, 0x22, 0x33, 0x44};
  auto it = std::search(t.wire.begin(), t.wire.end(), std::begin(pat), std::end(pat));
  t.nonceAt = static_cast<size_t>(it - t.wire.begin()) + 2;
  return t;
}

class Conn {
public:
  explicit Conn(const std::string& path)
  {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      std::perror("connect");
      std::exit(1);
    }
  }
  ~Conn() { ::close(fd_); }
  void send(const uint8_t* p, size_t n)
  {
    while (n > 0) {
      ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) {
        if (w < 0 && errno == EINTR)
          continue;
        std::perror("send");
        std::exit(1);
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  static bool isNack(const uint8_t* lpPacket, size_t size)
  {
    ndn::Block b;
    ndn::lp::Packet lp;
    return !ndn::Block::fromBuffer(lpPacket, size, b) || !ndn::lp::Packet::decode(b, lp) || lp.nack.has_value();
  }

  // Reads what is there and returns the number of complete packets of each type seen.
  bool poll(int& data, int& nacks, int timeoutMs)
  {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, timeoutMs) <= 0)
      return false;
    uint8_t buf[1 << 16];
    ssize_t r = ::read(fd_, buf, sizeof(buf));
    if (r <= 0)
      return false;
    rx_.insert(rx_.end(), buf, buf + r);
    size_t pos = 0;
    for (;;) {
      const uint8_t* p = rx_.data() + pos;
      const uint8_t* end = rx_.data() + rx_.size();
      uint64_t type = 0, len = 0;
      if (!ndn::tlv::readVarNumber(p, end, type) || !ndn::tlv::readVarNumber(p, end, len) ||
          static_cast<uint64_t>(end - p) < len)
        break;
      size_t whole = static_cast<size_t>(p - (rx_.data() + pos)) + static_cast<size_t>(len);
      if (type == ndn::tlv::Data)
        ++data;
      else if (type == ndn::lp::tlv::LpPacket)
        ++(isNack(rx_.data() + pos, whole) ? nacks : data);  // else Data with a congestion mark
      pos = static_cast<size_t>(p - rx_.data()) + static_cast<size_t>(len);
    }
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<ptrdiff_t>(pos));
    return true;
  }

private:
  int fd_ = -1;
  std::vector<uint8_t> rx_;
};

struct Result {
  long packets = 0;
  double seconds = 0;
  long nacks = 0;
};

// Fetches `count` Interests round-robin over the templates, WINDOW outstanding.
Result consume(const std::string& path, std::vector<InterestTemplate> tmpl, long count, uint32_t seed)
{
  Conn c(path);
  uint32_t nonce = seed;
  long sent = 0, got = 0, nacks = 0;
  auto sendOne = [&] {
    auto& t = tmpl[static_cast<size_t>(sent) % tmpl.size()];
    ++nonce;
    std::memcpy(t.wire.data() + t.nonceAt, &nonce, 4);
    c.send(t.wire.data(), t.wire.size());
    ++sent;
  };
  auto start = Clock::now();
  while (sent < std::min<long>(WINDOW, count))
    sendOne();
  while (got + nacks < count) {
    int d = 0, n = 0;
    if (!c.poll(d, n, 5000)) {
      std::fprintf(stderr, "consumer stalled at %ld of %ld\n", got, count);
      break;
    }
    got += d;
    nacks += n;
    for (int k = 0; k < d + n && sent < count; ++k)
      sendOne();
  }
  Result r;
  r.packets = got;
  r.nacks = nacks;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

using Figures = std::vector<std::pair<std::string, double>>;  // label, packets per second

void report(Figures& out, const char* label, const Result& r, size_t packetSize)
{
  double pps = r.packets / r.seconds;
  std::printf("  %-44s %9.0f packets/s %8.1f MB/s  (%ld packets in %.2f s%s)\n", label, pps,
              pps * static_cast<double>(packetSize) / 1e6, r.packets, r.seconds, r.nacks ? ", with Nacks!" : "");
  out.emplace_back(label, pps);
}

void registerPrefix(Conn& c, const ndn::Name& prefix)
{
  ndn::nfd::ControlParameters p;
  p.name = prefix;
  ndn::Interest reg;
  static ndn::KeyChain kc;
  ndn::nfd::makeCommandInterest("rib", "register", p, kc, ndn::SigningInfo::sha256(), reg);
  c.send(reg.wireEncode().wire(), reg.wireEncode().size());
}

// `pairs` writers each publish `segments` new segments under a prefix of their own as fast as
// the forwarder takes them, while a reader per writer fetches each one once.
Result putThenFetchPairs(const std::string& path, int pairs, long segments)
{
  std::vector<std::vector<Wire>> puts(static_cast<size_t>(pairs));
  std::vector<std::vector<InterestTemplate>> fetches(static_cast<size_t>(pairs));
  std::vector<std::unique_ptr<Conn>> writers;
  for (int k = 0; k < pairs; ++k) {
    ndn::Name prefix("/bench/pair" + std::to_string(k));
    for (long i = 0; i < segments; ++i) {
      ndn::Name n(prefix);
      n.appendNumber(ndn::tlv::SegmentNameComponent, static_cast<uint64_t>(i));
      puts[static_cast<size_t>(k)].push_back(dataWire(n));
      fetches[static_cast<size_t>(k)].push_back(interestWire(n));
    }
    writers.push_back(std::make_unique<Conn>(path));
    registerPrefix(*writers.back(), prefix);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<Result> results(static_cast<size_t>(pairs));
  std::vector<std::thread> ts;
  auto start = Clock::now();
  for (int k = 0; k < pairs; ++k) {
    ts.emplace_back([&, k] {
      for (auto& p : puts[static_cast<size_t>(k)])
        writers[static_cast<size_t>(k)]->send(p.data(), p.size());
    });
    ts.emplace_back([&, k] {
      results[static_cast<size_t>(k)] = consume(path, fetches[static_cast<size_t>(k)], segments, 100u + k);
    });
  }
  for (auto& t : ts)
    t.join();
  Result total;
  total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& r : results) {
    total.packets += r.packets;
    total.nacks += r.nacks;
  }
  return total;
}

Figures runAll(const std::vector<std::string>& extraArgs, long perConsumer)
{
  Figures out;
  const int names = 2048;  // 16 MB in the store
  ForwarderProcess fwd(extraArgs);
  if (!fwd.ok()) {
    std::fprintf(stderr, "forwarder did not start\n%s", fwd.log().c_str());
    std::exit(1);
  }
  std::vector<InterestTemplate> tmpl;
  size_t packetSize = 0;
  {
    Conn writer(fwd.socketPath());
    for (int i = 0; i < names; ++i) {
      ndn::Name n("/bench/cs");
      n.appendNumber(ndn::tlv::SegmentNameComponent, static_cast<uint64_t>(i));
      Wire w = dataWire(n);
      packetSize = w.size();
      writer.send(w.data(), w.size());
      tmpl.push_back(interestWire(n));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // warm-up: the first pass serves each entry once
  consume(fwd.socketPath(), tmpl, names, 1);
  report(out, "content store -> 1 consumer", consume(fwd.socketPath(), tmpl, perConsumer, 1000), packetSize);

  {
    std::vector<Result> results(4);
    std::vector<std::thread> ts;
    auto start = Clock::now();
    for (int k = 0; k < 4; ++k)
      ts.emplace_back([&, k] { results[k] = consume(fwd.socketPath(), tmpl, perConsumer, 1u << (20 + k)); });
    for (auto& t : ts)
      t.join();
    Result total;
    total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& r : results) {
      total.packets += r.packets;
      total.nacks += r.nacks;
    }
    report(out, "content store -> 4 consumers (total)", total, packetSize);
  }

  // put-then-fetch: the writer publishes new segments as fast as the forwarder takes them; the
  // reader fetches each one once with 64 outstanding
  {
    const long segments = std::min<long>(perConsumer / 2, 20000);
    std::vector<Wire> puts;
    std::vector<InterestTemplate> fetches;
    for (long i = 0; i < segments; ++i) {
      ndn::Name n("/bench/stream");
      n.appendNumber(ndn::tlv::SegmentNameComponent, static_cast<uint64_t>(i));
      puts.push_back(dataWire(n));
      fetches.push_back(interestWire(n));
    }
    Conn writer(fwd.socketPath());
    // a reader that overtakes the writer finds the prefix routed to it and waits in the PIT
    registerPrefix(writer, ndn::Name("/bench/stream"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto start = Clock::now();
    std::thread w([&] {
      for (auto& p : puts)
        writer.send(p.data(), p.size());
    });
    Result r = consume(fwd.socketPath(), fetches, segments, 7);
    w.join();
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    report(out, "put then fetch, 1 writer -> 1 reader", r, packetSize);
  }
  report(out, "put then fetch, 32 pairs at once (total)",
         putThenFetchPairs(fwd.socketPath(), 32, std::min<long>(perConsumer / 50, 1000)), packetSize);
  ::kill(fwd.pid(), SIGUSR1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string log = fwd.log();
  auto pos = log.rfind("counters:");
  if (pos != std::string::npos)
    std::printf("  %s\n", log.substr(pos, log.find('\n', pos) - pos).c_str());
  return out;
}

} // namespace

int main(int argc, char** argv)
{
  long perConsumer = argc > 1 ? std::atol(argv[1]) : 100000;
  std::printf("8 KB Data, %d Interests outstanding per consumer; %u cores\n", WINDOW,
              std::thread::hardware_concurrency());
  std::printf("forwarder --threads 1:\n");
  Figures one = runAll({"--threads", "1"}, perConsumer);
  std::printf("forwarder with its default threads:\n");
  Figures many = runAll({}, perConsumer);
  std::printf("\n%-44s %12s %12s %8s\n", "packets/s", "1 thread", "default", "ratio");
  for (size_t i = 0; i < one.size() && i < many.size(); ++i)
    std::printf("%-44s %12.0f %12.0f %7.2fx\n", one[i].first.c_str(), one[i].second, many[i].second,
                many[i].second / one[i].second);
  return 0;
}
