/*
 * Turns a transport's bytes into network packets for the forwarder and sends the forwarder's
 * packets out through the same transport. Incoming bytes arrive either raw, to be framed and
 * decoded here, or as a batch decoded beforehand; both ways meet in deliver, which counts each
 * packet and calls onPacket. Outgoing Interests, Data and Nacks all pass through send, which may
 * move the call to the home thread and otherwise takes the send lock, marks congestion and updates
 * the counters. The closed flag is shared by both directions: once set, sends are refused and
 * delivery stops.
 */
#include "forwarder/face/face.hpp"
#include "forwarder/core/logger.hpp"
#include "forwarder/face/frame-decoder.hpp"

#include "ndn/tlv.hpp"

#include <cstring>

namespace fwd {


Face::Face(FaceId id, std::unique_ptr<Transport> transport, Handlers handlers, FaceProperties properties)
  : id_(id), transport_(std::move(transport)), handlers_(std::move(handlers)), properties_(std::move(properties)),
    frames_("face " + std::to_string(id))
{
  Transport::Callbacks cb;
  cb.onReceive = [this](const uint8_t* b, size_t n) { onReceive(b, n); };
  cb.onDecoded = [this](DecodedBatch& batch) { onDecoded(batch); };
  cb.onClosed = [this](const std::string& why) { failed(why); };
  cb.onReleased = [this](const SendReceipt& r) { released(r); };
  // Bytes of a packet cut off by the old connection must not be joined to the first bytes of the
  // new one, so framing starts afresh.
  cb.onRestarted = [this] { frames_ = ndn::transport::FrameReader("face " + std::to_string(id_)); };
  cb.frameSource = "face " + std::to_string(id_);
  transport_->setCallbacks(std::move(cb));
  applyProperties();
}

void Face::applyProperties()
{
  CongestionMarker::Options o;
  o.threshold = static_cast<size_t>(properties_.defaultCongestionThreshold);
  // Capped at one hour: a setting of 7200000000000 ns (two hours) becomes 3600000000000. Without
  // the cap, a huge unsigned value could turn negative in the signed duration.
  o.interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(std::min<uint64_t>(properties_.baseCongestionMarkingIntervalNs, 3600ull * 1000000000)));
  marker_.setOptions(o);
}

Face::~Face()
{
  // the forwarder may be going away too: nobody is told about what the queue still held
  handlers_ = Handlers{};
  transport_->close();
}

void Face::released(const SendReceipt& r)
{
  if (handlers_.onReleased)
    handlers_.onReleased(r);
}

void Face::close()
{
  if (closed_)
    return;
  // Set before the transport is closed, so that an onClosed arriving from that call returns early
  // in failed and a deliberate close is not reported as a failure.
  closed_ = true;
  transport_->close();
}

void Face::failed(const std::string& reason)
{
  if (closed_)
    return;
  closed_ = true;
  transport_->close();
  if (handlers_.onFailed)
    handlers_.onFailed(*this, reason);
}

void Face::onReceive(const uint8_t* bytes, size_t size)
{
  counters_.inBytes += size;
  // Returning false once a handler has closed the face asks the framer to stop. The check of
  // closed_ below keeps that stop from being taken for broken framing.
  ndn::Status st = frames_.feed(bytes, size, [this](const uint8_t* frame, size_t n) {
    handleFrame(frame, n);
    return !closed_;
  });
  if (!st && !closed_) {
    // a stream cannot be resynchronised after a broken header
    Logger::limited("face %llu: %s, closing face", static_cast<unsigned long long>(id_), st.message().c_str());
    failed("broken framing");
  }
}

void Face::onDecoded(DecodedBatch& batch)
{
  counters_.inBytes += batch.bytes;
  // Holds a share of the batch while handlers run, so deliveringBatch can hand it to whoever wants
  // to keep a packet's contents.
  delivering_ = batch.shared_from_this();
  for (auto& frame : batch.frames) {
    if (closed_)
      break;
    deliver(frame);
  }
  delivering_.reset();
  // Checked after the loop, so the packets that were complete before the break are still
  // delivered.
  if (!batch.framingError.empty() && !closed_) {
    Logger::limited("face %llu: %s, closing face", static_cast<unsigned long long>(id_), batch.framingError.c_str());
    failed("broken framing");
  }
}

void Face::handleFrame(const uint8_t* frame, size_t size)
{
  DecodedFrame d = decodeFrame(frame, size);
  deliver(d);
}

void Face::deliver(DecodedFrame& d)
{
  // A frame that does not decode costs only itself: its boundaries were sound, so the next one can
  // still be read and the face stays open.
  if (d.result == DecodedFrame::Result::Refused) {
    ++counters_.malformed;
    Logger::limited("face %llu: %s", static_cast<unsigned long long>(id_), d.why.c_str());
    return;
  }
  ndn::lp::NetPacket& pkt = d.pkt;
  switch (pkt.kind) {
  case ndn::lp::NetPacket::Kind::None:
    return;  // IDLE LpPacket
  case ndn::lp::NetPacket::Kind::Interest:
    ++counters_.inInterests;
    break;
  case ndn::lp::NetPacket::Kind::Data:
    ++counters_.inData;
    break;
  case ndn::lp::NetPacket::Kind::Nack:
    ++counters_.inNacks;
    break;
  }
  if (handlers_.onPacket)
    handlers_.onPacket(*this, pkt);
}

bool Face::offHome() const
{
  return home_ != nullptr && !transport_->sendsFromAnyThread() && EventLoop::current() != home_;
}

void Face::sendOnHome(SharedBuffer wire, bool congested, uint64_t FaceCounters::*counter)
{
  std::weak_ptr<bool> alive = alive_;
  Face* self = this;
  // the face is destroyed on that thread only, so the check there is exact
  home_->postFromAnyThread([alive, self, wire = std::move(wire), congested, counter] {
    if (!alive.expired())
      self->send(wire, {}, congested, counter);
  });
}

bool Face::isQueued(const SharedBuffer& wire) const
{
  if (offHome())
    return false;  // a network face's queue is the forwarding thread's to look at
  return transport_->isQueued(wire);
}

bool Face::send(SharedBuffer wire, SendReceipt receipt, bool congested, uint64_t FaceCounters::*counter)
{
  if (receipt.owner == 0 && offHome()) {
    sendOnHome(std::move(wire), congested, counter);
    // True means handed over, not sent; the posted call does the counting, of the packet or of its
    // drop.
    return true;
  }
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    ok = sendLocked(std::move(wire), receipt, congested);
    if (ok && counter != nullptr)
      ++(counters_.*counter);
  }
  // Runs after the lock is released, because the handler may send on this face again and the mutex
  // is not recursive.
  if (!ok && receipt.owner != 0)
    released(receipt);
  return ok;
}

bool Face::sendLocked(SharedBuffer wire, SendReceipt receipt, bool congested)
{
  if (closed_)
    return false;
  // a mark the packet carried is written even where this face's own marking is off
  bool ownMark = (properties_.flags & FaceProperties::FLAG_CONGESTION_MARKING) &&
                 marker_.shouldMark(transport_->congestionQueueBytes(), Clock::now());
  if (ownMark || congested) {
    // When no marked copy can be made, the packet goes out unmarked and is not counted as marked.
    if (SharedBuffer marked = withCongestionMark(wire)) {
      wire = std::move(marked);
      ++counters_.congestionMarks;
    }
  }
  // Taken before the move empties the pointer, and after marking, so outBytes includes the mark.
  size_t size = wire->size();
  if (!transport_->send(std::move(wire), receipt)) {
    ++counters_.sendDropped;
    Logger::limited("face %llu: packet dropped: send queue full (%zu bytes) or peer gone",
                    static_cast<unsigned long long>(id_), transport_->sendQueueBytes());
    return false;
  }
  counters_.outBytes += size;
  return true;
}

void Face::sendInterest(const SharedBuffer& wire, bool congested)
{
  send(wire, {}, congested, &FaceCounters::outInterests);
}

void Face::sendData(const SharedBuffer& wire, const std::optional<std::vector<uint8_t>>& pitToken,
                    SendReceipt receipt, bool congested)
{
  if (!pitToken) {
    send(wire, receipt, congested, &FaceCounters::outData);
    return;
  }
  ndn::lp::Packet lp;
  lp.pitToken = *pitToken;
  ndn::Block frag;
  if (!ndn::Block::fromBuffer(wire->data(), wire->size(), frag)) {
    // This packet never reaches send, so its receipt has to be reported here.
    if (receipt.owner != 0)
      released(receipt);
    return;
  }
  lp.fragment = frag;
  ndn::Block out = lp.wireEncode();
  send(std::make_shared<std::vector<uint8_t>>(out.wire(), out.wire() + out.size()), receipt, congested,
       &FaceCounters::outData);
}

void Face::sendNack(const SharedBuffer& lpWire) { send(lpWire, {}, false, &FaceCounters::outNacks); }

void Face::setPaused(PauseReason reason, bool on)
{
  uint32_t before = pauseMask_;
  if (on)
    pauseMask_ |= reason;
  else
    pauseMask_ &= ~static_cast<uint32_t>(reason);
  // The transport is told only when the mask changes between zero and non-zero: setting
  // PAUSE_BACKLOG twice goes 0 to 1 to 1 and pauses once, and clearing it goes 1 to 0 and resumes.
  if ((before != 0) != (pauseMask_ != 0) && !closed_)
    transport_->setReadPaused(pauseMask_ != 0);
}

} // namespace fwd
