#include "varnel/ndn_socket.hpp"

#include "varnel/announcement.hpp"

#include "ndn/data-encoder.hpp"

#include "ndn/util/error-line.hpp"

#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstring>
#include <iostream>
#include <new>
#include <set>
#include <vector>

namespace {
using namespace std::chrono_literals;

constexpr auto FIRST_LIFETIME = std::chrono::milliseconds(1000);
constexpr int64_t LAST_RETRIED_LIFETIME_MS = 3000;
constexpr int64_t LIFETIME_STEP_MS = 200;
// The send window: room for two of the relay's largest messages, so that the next one is
// written while the peer fetches the last.
constexpr size_t SEND_WINDOW = 16u << 20;
// Longer than a reader's whole retry schedule (25.2 s of lifetimes and up to 11 s of Nack pauses).
constexpr auto SEGMENT_KEEP = std::chrono::milliseconds(40000);
constexpr auto STORE_EXPIRY_PERIOD = std::chrono::seconds(1);
// Name, signature and TLV headers of one segment Data, beyond its content.
constexpr size_t SEGMENT_OVERHEAD = 256;
// The largest message written: whole segments that a reader's ring takes at once.
constexpr int MAX_WRITE_MESSAGE = (MAX_MESSAGE_LEN / SEGMENT_PAYLOAD) * SEGMENT_PAYLOAD;
// Keyed segments opened on the face thread before the opener's thread takes over: a rendezvous
// and a tiny request never start one.
constexpr uint64_t OPEN_ASIDE_AFTER = 64;

// Microseconds of construction, made strictly increasing within the process so that two
// sockets on one prefix never publish under the same stamp.
std::string uniqueStamp()
{
  static std::atomic<uint64_t> last{0};
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  uint64_t us = uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec);
  uint64_t prev = last.load();
  uint64_t mine;
  do {
    mine = us > prev ? us : prev + 1;
  } while (!last.compare_exchange_weak(prev, mine));
  return std::to_string(mine);
}

// The live sockets with a face thread, and the gate their face threads wait at during a fork.
struct ForkGate {
  std::mutex registry;
  std::set<Ndn_socket*> live;
  std::mutex m;
  std::condition_variable cv;
  uint64_t round = 0;
  int parked = 0;
  bool release = true;
  bool quiet = true;  // every face thread was parked at the last fork
};
ForkGate* g_gate = new ForkGate;  // never destroyed: face threads may outlive static destruction
std::once_flag g_atforkOnce;

std::string printable(const std::string& s)
{
  std::string out;
  for (char c : s.substr(0, 200))
    out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  return out;
}
} // namespace

Ndn_socket::Ndn_socket()
  : m_tid(), maddr(), daddr(), faddr(), seq(0), qp(), start_ts(), state(true), m_face(), m_keyChain(),
    m_store(SEND_WINDOW, SEGMENT_KEEP)
{
  faddr = "ini_faddr";
  daddr = "ini_daddr";
  start_ts = uniqueStamp();
  m_faceStatus = m_face.connect();
  if (!m_faceStatus.ok()) {
    // usable only for close(); readers get -1
    state = false;
    qp.r_queue.close();
    return;
  }
  // Answers go out before a wait for room, the one to the announcement being taken too.
  qp.r_queue.set_wait_hook([this] {
    answerPending();
    m_face.flushQueued();
  });
  // The fetches that the Data of one read make room for go out in one take, and keyed segments
  // taken during it go to the opener's thread together.
  m_face.setAfterHandlers([this] {
    pumpDeferred();
    if (m_opener)
      m_opener->handOver();
  });
  std::call_once(g_atforkOnce, [] { ::pthread_atfork(&Ndn_socket::forkPrepare, &Ndn_socket::forkParent, &Ndn_socket::forkChild); });
  m_running = true;
  scheduleStoreExpiry();
  if (::pthread_create(&m_tid, nullptr, &Ndn_socket::run, this) == 0) {
    m_threadStarted = true;
    std::lock_guard<std::mutex> lk(g_gate->registry);
    g_gate->live.insert(this);
  } else {
    m_running = false;
    m_faceStatus = ndn::Status::error(ndn::Status::Code::IoError, "cannot start the face thread");
    state = false;
    qp.r_queue.close();
  }
}

Ndn_socket::~Ndn_socket()
{
  if (m_forgotten)
    return;  // a forked child: the face thread lives only in the parent
  {
    std::lock_guard<std::mutex> lk(g_gate->registry);
    g_gate->live.erase(this);
  }
  close();
  m_face.shutdown();
  if (m_threadStarted)
    ::pthread_join(m_tid, nullptr);
  m_opener.reset();   // its ready call may schedule on the face: ended before the face goes
  if (m_ownSigner)
    ndn::KeyChain::forgetEphemeralSigner(m_signer);
}

ndn::security::SigningInfo Ndn_socket::registrationSigner()
{
  // Thousands of sockets registering at once each sign with a key of their own, so that the
  // forwarder's per-key timestamp order never makes them refuse each other. The user's own key,
  // when there is one, signs as before.
  if (!m_ownSigner && !m_keyChain.hasDefaultKey())
    m_ownSigner = ndn::KeyChain::makeEphemeralSigner(m_signer).ok();
  return m_signer;
}

void Ndn_socket::forkPrepare()
{
  ForkGate& g = *g_gate;
  g.registry.lock();  // released by forkParent, or made anew by forkChild
  uint64_t round;
  {
    std::lock_guard<std::mutex> lk(g.m);
    round = ++g.round;
    g.parked = 0;
    g.release = false;
  }
  int expected = 0;
  for (Ndn_socket* s : g.live) {
    if (!s->m_running)
      continue;
    s->m_face.schedule(ndn::time::nanoseconds::zero(), [round] {
      ForkGate& gate = *g_gate;
      std::unique_lock<std::mutex> lk(gate.m);
      if (gate.round != round || gate.release)
        return;
      ++gate.parked;
      gate.cv.notify_all();
      gate.cv.wait(lk, [&] { return gate.release || gate.round != round; });
    });
    ++expected;
  }
  // A face thread held elsewhere (a full ring, say) is not waited for long.
  std::unique_lock<std::mutex> lk(g.m);
  g.quiet = g.cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return g.parked >= expected; });
}

bool Ndn_socket::fork_was_quiet() { return g_gate->quiet; }

void Ndn_socket::forkParent()
{
  ForkGate& g = *g_gate;
  {
    std::lock_guard<std::mutex> lk(g.m);
    g.release = true;
  }
  g.cv.notify_all();
  g.registry.unlock();
}

void Ndn_socket::forkChild()
{
  // No face thread came along, and the locks may have been copied held: start the gate afresh
  // in place (no allocation: the parent's other threads may have held the allocator).
  ForkGate& g = *g_gate;
  new (&g.registry) std::mutex();
  new (&g.m) std::mutex();
  new (&g.cv) std::condition_variable();
  new (&g.live) std::set<Ndn_socket*>();
  g.parked = 0;
  g.release = true;
}

void* Ndn_socket::run(void* param)
{
  auto* self = static_cast<Ndn_socket*>(param);
  ::pthread_setname_np(::pthread_self(), "ndn-face");   // tells the threads apart in top and perf
  self->m_face.processEvents(ndn::time::milliseconds::zero(), true);
  self->m_running = false;
  // The loop also ends when the link to the forwarder dies: nothing can arrive any more, so the
  // socket is closed and blocked readers return -1 instead of waiting for ever.
  if (self->state.exchange(false)) {
    ndn::Status st = self->m_face.getStatus();
    std::cout << "the link to the forwarder ended: " << (st.ok() ? std::string("shut down") : st.message()) << std::endl;
    self->endStream(StreamEnd::LinkLost, "");
    self->qp.r_queue.close();
  }
  self->m_store.close();
  return nullptr;
}

std::string Ndn_socket::listenPrefix()
{
  std::lock_guard<std::mutex> lk(m_mutex);
  return maddr;
}

int Ndn_socket::listen(const char* prefix)
{
  std::string text = prefix != nullptr ? prefix : "";
  ndn::Name name;
  ndn::Status st = ndn::Name::fromUri(text, name);
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    maddr = text;
    m_regState = 1;
    if (!st.ok() || !m_faceStatus.ok()) {
      m_regState = 3;
      m_regReason = st.ok() ? m_faceStatus.message() : "bad prefix: " + st.message();
    }
  }
  if (!st.ok()) {
    std::cout << "listen: prefix \"" << printable(text) << "\" does not parse: " << st.message() << std::endl;
    m_regCond.notify_all();
    return 0;
  }
  if (!m_faceStatus.ok()) {
    m_regCond.notify_all();
    return 0;
  }
  m_face.setInterestFilter(
    ndn::InterestFilter(name),
    [this](const ndn::InterestFilter& f, const ndn::Interest& i) { onInterest(f, i); },
    [this](const ndn::Name&) {
      {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_regState = 2;
      }
      m_regCond.notify_all();
    },
    [this](const ndn::Name& p, const std::string& reason) { onRegisterFailed(p, reason); },
    registrationSigner(), ndn::nfd::ROUTE_FLAG_CHILD_INHERIT);
  return 0;
}

int Ndn_socket::set_daddr(const char* prefix)
{
  std::string text = prefix != nullptr ? prefix : "";
  if (text != daddr) {
    seq = 0;
    start_ts += '0';
  }
  daddr = text;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_peer = daddr;
    m_peerStamp = start_ts;
    m_ownBase = maddr + "/" + start_ts + "/";
  }
  m_filter.bind(daddr);
  startWatch();
  return 0;
}

void Ndn_socket::restamp() { start_ts = uniqueStamp(); }

std::string Ndn_socket::get_daddr() { return daddr; }

std::string Ndn_socket::peer_base() const { return m_filter.pinned(); }

int Ndn_socket::write(const std::string& data)
{
  return write(data.data(), int(data.size()), listenPrefix());
}

int Ndn_socket::write(const char* data, int len) { return write(data, len, listenPrefix()); }

int Ndn_socket::write(const uint8_t* data, int len)
{
  return write(reinterpret_cast<const char*>(data), len, listenPrefix());
}

int Ndn_socket::write(const uint8_t* data, int len, std::string dname_base)
{
  return write(reinterpret_cast<const char*>(data), len, std::move(dname_base));
}

int Ndn_socket::makeData(uint32_t seq_, uint32_t seq_first, uint32_t len, const char* data, int datalen,
                         char* resultData)
{
  SegmentHeader::write(resultData, seq_, seq_first, len);
  std::memcpy(resultData + SEGMENT_HEADER, data, size_t(datalen));
  return 0;
}

int Ndn_socket::parseData(const char* dataSeg, int datalen, char* rawdata)
{
  if (datalen < SEGMENT_HEADER) {
    std::cout << "segment of " << datalen << " bytes has no header" << std::endl;
    return 0;
  }
  SegmentHeader h = SegmentHeader::read(dataSeg);
  std::memcpy(rawdata, dataSeg + SEGMENT_HEADER, size_t(datalen - SEGMENT_HEADER));
  std::cout << "**********the parse result is: ***********" << std::endl;
  std::cout << "seq: " << h.seq << std::endl;
  std::cout << "seq_first: " << h.seq_first << std::endl;
  std::cout << "len: " << h.len << std::endl;
  std::cout << "rawdata: " << std::string(rawdata, size_t(datalen - SEGMENT_HEADER)) << std::endl;
  std::cout << "***************************************" << std::endl;
  return 0;
}

int Ndn_socket::write(const char* data, int len, std::string dname_base)
{
  if (len < 0 || (data == nullptr && len > 0)) {
    std::cout << "write: no bytes to send (length " << len << ")" << std::endl;
    return len;
  }
  if (dname_base.empty()) {
    std::cout << "write: no name base (listen first); nothing sent" << std::endl;
    return len;
  }
  if (peerLost() || m_aborted.load())
    return -1;  // nobody would fetch it, or the stream was reset here
  if (len > MAX_WRITE_MESSAGE) {
    // A reader takes a message only whole: more than that is sent as several messages.
    for (int off = 0; off < len; off += MAX_WRITE_MESSAGE)
      write(data + off, std::min(MAX_WRITE_MESSAGE, len - off), dname_base);
    return len;
  }
  if (dname_base.back() != '/')
    dname_base += "/" + start_ts + "/";
  uint32_t pkt_n = uint32_t(len / SEGMENT_PAYLOAD + (len % SEGMENT_PAYLOAD != 0 ? 1 : 0));
  uint32_t seq_first = seq;
  std::string pre_payload = dname_base + std::to_string(seq_first) + "-" + std::to_string(seq_first + pkt_n);
  std::string pre_iname = daddr + "/" + start_ts + "/" + std::to_string(seq_first + pkt_n);

  // Every name must parse before anything goes out.
  ndn::Name annName, segName;
  ndn::Status st = ndn::Name::fromUri(pre_iname, annName);
  if (st.ok())
    st = ndn::Name::fromUri(dname_base + std::to_string(seq_first), segName);
  if (!st.ok()) {
    std::cout << "write: name does not parse (" << st.message() << "); nothing sent" << std::endl;
    return len;
  }

  // the send window: wait until the peer has fetched enough of what we wrote before
  if (!m_store.reserve(size_t(len) + size_t(pkt_n) * SEGMENT_OVERHEAD))
    return len;  // closed meanwhile
  ndn::Block firstWire;   // the one segment of a small message, for its announcement
  if (!putSegments(dname_base, data, len, pkt_n, seq_first, pkt_n == 1 ? &firstWire : nullptr))
    return len;
  if (pkt_n == 1) {
    std::string carried = inlineSuffix(seq_first, data, len, firstWire);
    if (!carried.empty())
      m_store.carried(dname_base, seq_first, segName);
    pre_payload += carried;
  }

  // before it goes out: the reader's done may come back at once
  if (len == 0)
    m_endWritten = true;
  ndn::Interest pre_int(annName);
  pre_int.setInterestLifetime(FIRST_LIFETIME);
  pre_int.setMustBeFresh(true);
  ndn::Block app_param = ndn::encoding::makeBinaryBlock(ANNOUNCE_TYPE, pre_payload.data(), pre_payload.size());
  pre_int.setParameters(app_param);
  if (!signOutgoing(pre_int))
    return len;
  express(pre_int, true);
  return len;
}

bool Ndn_socket::putSegments(const std::string& base, const char* data, int len, uint32_t pkt_n, uint32_t seq_first,
                             ndn::Block* firstWire)
{
  // A keyed connection seals and a key of the user's signs each segment as before; otherwise
  // every segment carries a DigestSha256, laid out and hashed in one pass. A keyed connection
  // whose content goes as it is takes the same path with its HMAC; an encrypting one seals each
  // segment's content into it as it is laid out. Each is kept in the send window, from which
  // this socket answers the peer's fetches.
  std::shared_ptr<const secure::Channel> sealer;
  std::unique_ptr<ndn::security::PortionSigner> keyed = keyedSigner(sealer);
  bool plain = keyed || (!m_keyChain.hasDefaultKey() && !std::atomic_load(&m_sendChannel));
  ndn::security::PortionSigner& signer = keyed ? *keyed : static_cast<ndn::security::PortionSigner&>(m_digest);
  ndn::Name prefix;
  if (!ndn::Name::fromUri(base, prefix).ok()) {
    std::cout << "write: segment name does not parse; nothing sent" << std::endl;
    return false;
  }
  ndn::DataEncoder encoder(prefix);
  // Kept all at once after the last: the store's lock is the face thread's too.
  std::vector<ndn::Block> wires;
  wires.reserve(pkt_n);
  for (uint32_t i = 0; i < pkt_n; ++i) {
    int c_len = std::min(SEGMENT_PAYLOAD, len - int(i) * SEGMENT_PAYLOAD);
    const char* payload = data + size_t(i) * SEGMENT_PAYLOAD;
    std::string number = std::to_string(seq);
    ndn::Block wire;
    if (plain) {
      char header[SEGMENT_HEADER];
      SegmentHeader::write(header, seq, seq_first, uint32_t(len));
      ndn::ByteRange head{reinterpret_cast<const uint8_t*>(header), sizeof header};
      ndn::ByteRange body{reinterpret_cast<const uint8_t*>(payload), size_t(c_len)};
      ndn::Status st = sealer ? encodeSealed(encoder, *sealer, number, head, body, signer, wire)
                              : encoder.encode(number, {head, body}, signer, wire);
      if (!st.ok()) {
        std::cout << "write: signing failed (" << st.message() << "); message cut short" << std::endl;
        m_store.addAll(wires);
        return false;
      }
    } else {
      ndn::Data data_pkt(ndn::Name(prefix).append(number));
      char resultData[SEGMENT_HEADER + SEGMENT_PAYLOAD];
      makeData(seq, seq_first, uint32_t(len), payload, c_len, resultData);
      if (!sealSegment(data_pkt, resultData, c_len + SEGMENT_HEADER)) {  // traces a failure
        m_store.addAll(wires);
        return false;
      }
      wire = data_pkt.wireEncode();
    }
    if (firstWire != nullptr && i == 0)
      *firstWire = wire;
    wires.push_back(std::move(wire));
    ++seq;
  }
  m_store.addAll(wires);
  return true;
}

void Ndn_socket::express(const ndn::Interest& interest, bool pre)
{
  // Counted before it goes out and released after its handler ran (also when the handler
  // throws), so that a retry the handler starts is counted before this one is released: close
  // never sees a false 0, nor waits for a count that a failed handler left behind.
  m_outstanding.fetch_add(1);
  struct Release {
    std::atomic<int>& n;
    ~Release() { n.fetch_sub(1); }
  };
  if (pre) {
    m_face.expressInterest(
      interest,
      [this](const ndn::Interest& i, const ndn::Data& d) { Release r{m_outstanding}; onData_pre(i, d); },
      [this](const ndn::Interest& i, const ndn::lp::Nack& n) { Release r{m_outstanding}; onNack_pre(i, n); },
      [this](const ndn::Interest& i) { Release r{m_outstanding}; onTimeout_pre(i); });
  } else {
    ++m_activeFetches;
    ndn::PendingInterestHandle h = m_face.expressInterest(
      interest,
      [this](const ndn::Interest& i, const ndn::Data& d) { Release r{m_outstanding}; --m_activeFetches; onData(i, d); },
      [this](const ndn::Interest& i, const ndn::lp::Nack& n) { Release r{m_outstanding}; --m_activeFetches; onNack(i, n); },
      [this](const ndn::Interest& i) { Release r{m_outstanding}; --m_activeFetches; onTimeout(i); });
    trackFetch(interest, h);
  }
}

bool Ndn_socket::answerFetch(const ndn::Interest& interest)
{
  uint64_t put = 0, written = 0;
  m_face.getDataProgress(put, written);
  SegmentStore::Segment seg;
  std::string key;
  switch (m_store.lookup(interest, written, seg, key)) {
  case SegmentStore::Lookup::Queued:
    // a retry that overtook our answer while it still waits in our send queue: that copy answers it
    return true;
  case SegmentStore::Lookup::Missing:
    std::cout << "fetch of " << interest.getName() << " not answered: no such segment held" << std::endl;
    return false;
  case SegmentStore::Lookup::Held:
    break;
  }
  m_face.put(*seg);
  m_face.getDataProgress(put, written);
  // fetched once it is on its way: a close that waits for the last fetch must not cut this off
  m_store.sentKey(key, put);
  return true;
}

void Ndn_socket::scheduleStoreExpiry()
{
  m_face.schedule(STORE_EXPIRY_PERIOD, [this] {
    m_store.expireOld();
    scheduleStoreExpiry();
  });
}

void Ndn_socket::onInterest(const ndn::InterestFilter&, const ndn::Interest& interest)
{
  // a fetch for one of our segments that the forwarder did not answer from its store
  if (!interest.hasParameters()) {
    answerFetch(interest);
    return;
  }
  uint32_t kind = stream_signal::parameterType(interest);
  if (kind == stream_signal::RESET_TYPE || kind == stream_signal::PROBE_TYPE ||
      (kind == stream_signal::DONE_TYPE && m_doneSignal.load())) {
    onSignal(interest, kind);
    return;
  }
  const ndn::Block& params = interest.getParameters();
  AnnouncedRange range;
  std::string why;
  switch (parseAnnouncement(params.value(), params.value_size(), MAX_MESSAGE_SEGMENTS, range, why)) {
  case AnnounceParse::NotAnnouncement:
    return;
  case AnnounceParse::Bad:
    std::cout << "announcement ignored: " << why << std::endl;
    return;
  case AnnounceParse::Ok:
    break;
  }
  if (!admitSigned(interest, "announcement") || !admitSender(range.base))
    return;
  const std::string& iname_base = range.base;
  int first = range.first, last = range.last;
  ndn::Name fetchName(iname_base + std::to_string(first));
  if (iname_base != faddr)
    faddr = iname_base;
  // Each sender stream keeps its own reassembly state; a new one starts from 0.
  std::string key = fetchName.getPrefix(-1).toUri();
  qp.selectStream(key);
  notePeerHeard(key);
  // An announcement that skips segments follows one that was lost: those are fetched too.
  uint32_t from = m_announced.note(key, uint32_t(first), uint32_t(last));
  if (from < uint32_t(first))
    queueFetches(key, iname_base, int(from), first);
  // Answered once the message is taken (the writer's close need not wait out the lifetime): a
  // small one is passed on first. A wait for room in the ring answers it before it waits.
  m_answerPending = &interest;
  if (first == last) {
    // An empty message: that stream ends here. ending() says so before a reader can see the end.
    notePeerEnded(key);
    qp.markEnd(uint32_t(first));
  } else if (!takeInline(key, params, range)) {
    queueFetches(key, iname_base, first, last);
  }
  answerPending();
  sendDoneIfComplete();
}

void Ndn_socket::answerPending()
{
  if (const ndn::Interest* i = m_answerPending) {
    m_answerPending = nullptr;
    answerHeard(*i);
  }
}

bool Ndn_socket::admitSender(const std::string& base)
{
  if (m_filter.admit(base) != PeerFilter::Verdict::Foreign)
    return true;
  // A flood of them is told in few lines.
  uint64_t n = m_filter.refused();
  if ((n & (n - 1)) == 0)
    std::cout << "announcement refused: " << printable(base) << " is not the peer's segment base (" << n
              << " refused so far)" << std::endl;
  return false;
}

void Ndn_socket::onData(const ndn::Interest& interest, const ndn::Data& data)
{
  // A keyed stream's segments are opened on the opener's thread, once the stream shows itself a
  // bulk one; until then (and for good once any was handed over) in the order they came.
  auto ch = std::atomic_load(&m_recvChannel);
  if (ch && (m_opener || ++m_keyedSegments > OPEN_ASIDE_AFTER)) {
    if (!m_opener)
      m_opener = std::make_unique<SegmentOpener>([this] {
        m_face.schedule(ndn::time::nanoseconds::zero(), [this] { takeOpened(); });
      });
    m_outstanding.fetch_add(1);   // released when its result is taken: close waits for it
    if (m_opener->submit(interest, data.wireEncode(), ch)) {
      attemptAnswered(interest);
      return;
    }
    m_outstanding.fetch_sub(1);
  }
  ndn::Buffer scratch;
  const char* bytes = nullptr;
  size_t data_sz = 0;
  if (!openSegment(data, scratch, bytes, data_sz)) {
    segmentRefused(interest);
    return;
  }
  // The slots point into the packet (or the plain text) instead of copying it.
  std::shared_ptr<const void> owner;
  const ndn::Block& content = data.getContent();
  if (data_sz > 0 && content.isValid() && reinterpret_cast<const uint8_t*>(bytes) >= content.value() &&
      reinterpret_cast<const uint8_t*>(bytes) + data_sz <= content.value_end()) {
    owner = content.buffer();
  } else if (data_sz > 0) {
    auto plain = std::make_shared<ndn::Buffer>(std::move(scratch));   // the bytes stay where they are
    bytes = reinterpret_cast<const char*>(plain->data());
    owner = std::move(plain);
  }
  segmentOpened(interest, bytes, data_sz, std::move(owner));
}

void Ndn_socket::takeOpened()
{
  // A member, so that the batches' room goes round between the threads instead of being made anew.
  std::vector<SegmentOpener::Opened>& opened = m_openedBatch;
  if (m_opener)
    m_opener->take(opened);
  for (SegmentOpener::Opened& o : opened) {
    struct Release {
      std::atomic<int>& n;
      ~Release() { n.fetch_sub(1); }
    } r{m_outstanding};
    if (o.ok) {
      segmentOpened(o.interest, o.bytes, o.size, std::move(o.owner));
    } else {
      traceRefused(o.interest.getName(), o.why);
      segmentRefused(o.interest);
    }
  }
  opened.clear();
}

void Ndn_socket::segmentRefused(const ndn::Interest& interest)
{
  // Maybe a forged copy answered first: fetched again after a pause, fresh.
  attemptEnded(interest);
  retry(interest, false, true);
}

void Ndn_socket::segmentOpened(const ndn::Interest& interest, const char* bytes, size_t size,
                               std::shared_ptr<const void> owner)
{
  const std::string& key = m_names.keyOf(interest.getName());
  qp.pushDataSegment(key, bytes, int(size), std::move(owner));
  notePeerHeard(key);
  m_path.delivered();
  fetchAnswered(interest);
  fetchEnded(interest.getName(), false);
  sendDoneIfComplete();
}

void Ndn_socket::onData_pre(const ndn::Interest& interest, const ndn::Data&)
{
  m_peerAnswersAnnouncements = true;
  inlineAnswered(interest);
}

void Ndn_socket::onNack(const ndn::Interest& interest, const ndn::lp::Nack& nack)
{
  attemptEnded(interest);
  noteNack(interest, nack);
  retry(interest, false, true);
}

void Ndn_socket::onNack_pre(const ndn::Interest& interest, const ndn::lp::Nack& nack)
{
  if (nack.getReason() == ndn::lp::NackReason::NO_ROUTE)
    m_store.readerUnreachable();  // a close need not wait for fetches that cannot come
  noteNack(interest, nack);
  retry(interest, true, true);
}

void Ndn_socket::onTimeout(const ndn::Interest& interest)
{
  attemptEnded(interest);
  fetchTimedOut(interest);
  retry(interest, false, false);
}

void Ndn_socket::onTimeout_pre(const ndn::Interest& interest)
{
  // A peer that never answers announcements lets every one time out: that is their normal end.
  // One that answers them does so at once, so a timeout means the announcement or its answer
  // was lost (a lossy link): it goes again, on the retry schedule, or its segments would never
  // be fetched. Before any answer came (a stream's first announcement: a connection's
  // rendezvous, its first reply) the peer is not known to answer yet; an announcement whose
  // message nobody fetched may have been lost on the way, and goes again too until its segments
  // are fetched. A peer that fetches but never answers thus gets each announcement once.
  if (m_aborted.load())
    return;
  if (m_peerAnswersAnnouncements || announcedUnfetched(interest))
    retry(interest, true, false);
}

bool Ndn_socket::announcedUnfetched(const ndn::Interest& announcement)
{
  if (!announcement.hasParameters())
    return false;
  const ndn::Block& params = announcement.getParameters();
  AnnouncedRange range;
  std::string why;
  if (parseAnnouncement(params.value(), params.value_size(), MAX_MESSAGE_SEGMENTS, range, why) != AnnounceParse::Ok ||
      range.first == range.last)
    return false;  // an empty message has no segment to tell by
  ndn::Name first;
  return ndn::Name::fromUri(range.base + std::to_string(range.first), first).ok() && m_store.unfetched(first);
}

void Ndn_socket::retry(const ndn::Interest& failed, bool pre, bool nacked)
{
  if (!nacked) {
    if (!pre)
      std::cout << "Time out " << failed.getName() << std::endl;
  } else if (pre) {
    std::cout << "pre Nack : " << failed.getName() << std::endl;
    std::cout << "listen : " << listenPrefix() << std::endl;
  } else {
    std::cout << "Nack : " << failed.getName() << std::endl;
  }
  int64_t lifetime = failed.getInterestLifetime().count();
  // A closed socket fetches nothing any more, but its announcements still go again while their
  // reader may fetch: close lingers for the segments they name, and a lost end-of-stream mark
  // would leave that reader to see the writer's departure as a reset. Only an abort or a
  // reader known to be gone ends them.
  bool stopped = !state && !(pre && !m_aborted.load() && m_store.readerMayFetch());
  // A peer gone after its end of stream left its segments in the forwarder: fetch them still.
  if (lifetime > LAST_RETRIED_LIFETIME_MS || stopped || (peerLost() && !m_peerEnded)) {
    // Given up: that segment will never come, so its stream cannot go on (fetchEnded says how).
    if (!pre) {
      forgetFetch(failed.getName());
      fetchEnded(failed.getName(), lifetime > LAST_RETRIED_LIFETIME_MS && state);
    }
    return;
  }
  ndn::Interest interest_new(failed.getName());
  if (nacked || pre)
    interest_new.setMustBeFresh(true);
  interest_new.setInterestLifetime(std::chrono::milliseconds(lifetime + LIFETIME_STEP_MS));
  if (pre && failed.hasParameters()) {
    const ndn::Block& p = failed.getParameters();
    interest_new.setParameters(p.value(), p.value_size());
    if (!signOutgoing(interest_new))
      return;
  }
  if (!nacked) {
    if (pre)
      express(interest_new, pre);
    else
      retryWhenRoom(interest_new);
    return;
  }
  // The pause before a Nack's retry runs on the face's timer, so the socket keeps working.
  m_outstanding.fetch_add(1);
  m_face.schedule(std::chrono::seconds(1), [this, interest_new, pre] {
    struct Release {
      std::atomic<int>& n;
      ~Release() { n.fetch_sub(1); }
    } r{m_outstanding};
    express(interest_new, pre);
    std::cout << (pre ? "pre I>> : " : "I>> : ") << interest_new.getName() << std::endl;
  });
}

void Ndn_socket::onRegisterFailed(const ndn::Name& prefix, const std::string& reason)
{
  ndn::util::writeErrorLine("ERROR: Failed to register prefix \"" + prefix.toUri() + "\" in local hub's daemon (" +
                            reason + ")");
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_regState = 3;
    m_regReason = reason;
  }
  m_regCond.notify_all();
  closeForRefusal();
}

void Ndn_socket::closeForRefusal()
{
  // A socket that cannot receive is closed, so blocked readers return -1.
  endStream(StreamEnd::Refused, "");
  state = false;
  qp.r_queue.close();
  m_store.close();
  m_face.shutdown();
}

int Ndn_socket::read(char* data, int buf_sz) { return qp.r_queue.take(data, buf_sz); }

int Ndn_socket::read_with(int max, const std::function<int(const char*, int)>& sink,
                           const std::function<int(const char*, int)>* direct)
{
  return qp.r_queue.take_with(max, sink, direct);
}

int Ndn_socket::read_message(std::string& out, int timeout_ms) { return qp.r_queue.take_message(out, timeout_ms); }

ndn::Status Ndn_socket::face_status() const { return m_faceStatus; }

ndn::Status Ndn_socket::wait_registered(int timeout_ms)
{
  std::unique_lock<std::mutex> lk(m_mutex);
  if (m_regState == 0)
    return ndn::Status::error(ndn::Status::Code::Closed, "not listening");
  m_regCond.wait_for(lk, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms), [&] { return m_regState >= 2; });
  if (m_regState == 2)
    return ndn::Status::OK();
  if (m_regState == 3)
    return ndn::Status::error(ndn::Status::Code::Refused, m_regReason);
  return ndn::Status::error(ndn::Status::Code::Timeout,
                            "no answer to the registration of " + maddr + " within " + std::to_string(timeout_ms) + " ms");
}

void Ndn_socket::forget_after_fork()
{
  m_face.closeInheritedAfterFork();
  m_forgotten = true;
}

void Ndn_socket::set_send_limits(size_t window_bytes, int keep_ms)
{
  m_store.setLimits(window_bytes, std::chrono::milliseconds(keep_ms < 0 ? 0 : keep_ms));
}

bool Ndn_socket::wait_fetched(int timeout_ms)
{
  return m_store.waitAllFetched(std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms));
}

size_t Ndn_socket::send_held_bytes() const { return m_store.heldBytes(); }

size_t Ndn_socket::send_unfetched_bytes() const { return m_store.unfetchedBytes(); }
