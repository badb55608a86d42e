// ndn::Face: the public operations, each handed to FaceImpl (ndn/face/face-impl.hpp).
#include "ndn/face.hpp"

#include "ndn/face/face-impl.hpp"
#include "ndn/transport/stream-transport.hpp"

namespace ndn {

// ---- handles ----

void PendingInterestHandle::cancel() {
  // The handle holds only a weak pointer, so cancelling after the face is gone, or on a
  // default-made handle, does nothing.
  FaceImpl::cancelHandle(*this);
}

void RegisteredPrefixHandle::unregister() {
  FaceImpl::unregisterHandle(*this);
}

namespace scheduler {
void EventId::cancel() {
  FaceImpl::cancelEvent(*this);
}
EventId::operator bool() const {
  return FaceImpl::eventPending(*this);
}
} // namespace scheduler

// ---- Face ----

Face::Face() {
  // A failed lookup is not reported here. Its status goes into the FaceImpl, and connect() returns
  // it before it tries the link.
  TransportConfig cfg;
  Status st = TransportConfig::fromEnvironment(cfg);
  m_impl = std::make_shared<FaceImpl>(cfg.uri, st);
}

Face::Face(const std::string& transportUri) {
  // Parsing serves only as an early check of the URI: the endpoint is dropped, and the status is
  // kept for connect() to return.
  transport::Endpoint ep;
  Status st = transport::parseUri(transportUri, ep);
  m_impl = std::make_shared<FaceImpl>(transportUri, st);
}

Face::~Face() {
  // Needed although the pointer is released anyway: a running processEvents() holds its own
  // reference, and only the shutdown makes that loop end. This can wait while queued packets are
  // written.
  m_impl->shutdown();
}

Status Face::connect() {
  return m_impl->connect();
}

Status Face::getStatus() const {
  return m_impl->getStatus();
}

const std::string& Face::getTransportUri() const {
  return m_impl->uri();
}

PendingInterestHandle Face::expressInterest(const Interest& interest, const DataCallback& onData, const NackCallback& onNack,
                                            const TimeoutCallback& onTimeout) {
  // A refused Interest comes back as id 0 and becomes an empty handle. The other operations that
  // return a handle or an event work the same way.
  return FaceImpl::makePendingHandle(m_impl, m_impl->expressInterest(interest, onData, onNack, onTimeout));
}

RegisteredPrefixHandle Face::setInterestFilter(const InterestFilter& filter, const InterestCallback& onInterest,
                                               const RegisterPrefixSuccessCallback& onSuccess,
                                               const RegisterPrefixFailureCallback& onFailure,
                                               const security::SigningInfo& signingInfo, uint64_t flags) {
  return FaceImpl::makePrefixHandle(m_impl,
                                    m_impl->registerPrefix(filter, onInterest, onSuccess, onFailure, signingInfo, flags));
}

void Face::setInterestFilter(const InterestFilter& filter, const InterestCallback& onInterest) {
  m_impl->addFilter(filter, onInterest);
}

void Face::put(const Data& data) {
  m_impl->putData(data);
}

void Face::put(const Block& dataWire) {
  // A single Block goes down the same path as a vector, as an array of one.
  m_impl->putEncodedData(&dataWire, 1);
}

void Face::put(const std::vector<Block>& dataWires) {
  m_impl->putEncodedData(dataWires.data(), dataWires.size());
}

void Face::flushQueued() {
  m_impl->flushQueued();
}

bool Face::inHandlers() const {
  return m_impl->inHandlers();
}

void Face::setAfterHandlers(std::function<void()> hook) {
  m_impl->setAfterHandlers(std::move(hook));
}

void Face::put(const lp::Nack& nack) {
  m_impl->putNack(nack);
}

void Face::processEvents(time::milliseconds timeout, bool keepThread) {
  std::shared_ptr<FaceImpl> impl = m_impl;   // the loop outlives a Face destroyed meanwhile
  // Called through the local copy, because a callback may destroy this Face and m_impl with it.
  impl->processEvents(timeout, keepThread);
}

void Face::shutdown() {
  m_impl->shutdown();
}

void Face::closeInheritedAfterFork() {
  m_impl->closeInheritedAfterFork();
}

size_t Face::getNPendingInterests() const {
  return m_impl->nPending();
}

void Face::getDataProgress(uint64_t& put, uint64_t& written) const {
  m_impl->dataProgress(put, written);
}

scheduler::EventId Face::schedule(time::nanoseconds delay, std::function<void()> callback) {
  // On a face that is shut down no timer is made, and the EventId returned tests false.
  return FaceImpl::makeEventId(m_impl, m_impl->schedule(delay, std::move(callback)));
}

} // namespace ndn
