// Ndn_socket: the keyed connection's checks on what goes out and comes in.
#include "varnel/ndn_socket.hpp"

#include "varnel/secure/channel.hpp"

#include <iostream>

namespace {
// A flood of refusals is told in few lines: the 1st, 2nd, 4th, 8th...
bool worthTelling(uint64_t n) { return (n & (n - 1)) == 0; }
} // namespace

void Ndn_socket::set_send_channel(std::shared_ptr<const secure::Channel> channel)
{
  // A segment signer is made, asked and dropped here as each write does, so that writes work the
  // same in a connection process that runs out of descriptors later (the sanitizers' first
  // check of a class's objects needs one).
  if (auto signer = secure::Channel::segmentSigner(channel))
    (void)signer->signatureInfo();
  // Readers take their own copy with std::atomic_load, so a call already running finishes on the
  // channel it started with; plain access to the pointer would race with this store.
  std::atomic_store(&m_sendChannel, std::move(channel));
}

void Ndn_socket::set_receive_channel(std::shared_ptr<const secure::Channel> channel)
{
  std::atomic_store(&m_recvChannel, std::move(channel));
}

// Without a send channel the content goes in as it is and the key chain signs it; with one, both
// steps are left to the channel. On false, data is not fit to send.
bool Ndn_socket::sealSegment(ndn::Data& data, const char* content, int size)
{
  auto ch = std::atomic_load(&m_sendChannel);
  ndn::Status st;
  if (ch) {
    st = ch->seal(data, reinterpret_cast<const uint8_t*>(content), size_t(size));
  } else {
    data.setContent(reinterpret_cast<const uint8_t*>(content), size_t(size));
    st = m_keyChain.sign(data, m_keyChain.getDefaultSigningInfo());
  }
  if (!st.ok())
    std::cout << "write: signing failed (" << st.message() << "); message cut short" << std::endl;
  return st.ok();
}

std::unique_ptr<ndn::security::PortionSigner> Ndn_socket::keyedSigner(std::shared_ptr<const secure::Channel>& sealer)
{
  auto ch = std::atomic_load(&m_sendChannel);
  // Both results come from the one pointer loaded above, so they cannot belong to different
  // channels. A null sealer means the payload is not encrypted, though a channel may still supply
  // the signer.
  sealer = ch && ch->encrypts() ? ch : nullptr;
  return secure::Channel::segmentSigner(std::move(ch));
}

ndn::Status Ndn_socket::encodeSealed(const ndn::DataEncoder& encoder, const secure::Channel& sealer,
                                     const std::string& last, ndn::ByteRange header, ndn::ByteRange payload,
                                     ndn::security::PortionSigner& signer, ndn::Block& out)
{
  // The sealed size is given up front, so the encoder can lay out the packet and have header and
  // payload sealed straight into place, bound to the name it has encoded.
  return encoder.encode(
    last, sealer.sealedSize(header.size + payload.size),
    [&](ndn::ByteRange name, uint8_t* at) { return sealer.sealParts(name, {header, payload}, at); }, signer, out);
}

bool Ndn_socket::signOutgoing(ndn::Interest& interest)
{
  auto ch = std::atomic_load(&m_sendChannel);
  if (!ch)
    return true;
  ndn::Status st = ch->sign(interest);
  if (!st.ok())
    std::cout << "signing of " << interest.getName() << " failed: " << st.message() << std::endl;
  return st.ok();
}

bool Ndn_socket::admitSigned(const ndn::Interest& interest, const char* what)
{
  auto ch = std::atomic_load(&m_recvChannel);
  std::string why;
  // With no receive channel every Interest passes, and why is filled only for a keyed refusal.
  if (!ch || ch->verify(interest, why))
    return true;
  if (worthTelling(++m_badInterests))
    std::cout << what << " refused: " << interest.getName().getPrefix(-1) << " fails the connection's key check ("
              << why << ")" << std::endl;
  return false;
}

// Judge success by the return value: an empty segment gives true with null bytes. Keep data and
// scratch alive while bytes is in use, since without a channel it points into data's own content.
bool Ndn_socket::openSegment(const ndn::Data& data, ndn::Buffer& scratch, const char*& bytes, size_t& size)
{
  auto ch = std::atomic_load(&m_recvChannel);
  const ndn::Block& content = data.getContent();
  if (!ch) {
    size = content.isValid() ? content.value_size() : 0;
    bytes = size > 0 ? reinterpret_cast<const char*>(content.value()) : nullptr;
    return true;
  }
  const uint8_t* plain = nullptr;
  std::string why;
  if (ch->open(data, scratch, plain, size, why)) {
    bytes = size > 0 ? reinterpret_cast<const char*>(plain) : nullptr;
    return true;
  }
  traceRefused(data.getName(), why);
  return false;
}

void Ndn_socket::traceRefused(const ndn::Name& name, const std::string& why)
{
  // Every refusal is counted but only powers of two are printed: the third is silent, the fourth
  // says "4 so far".
  if (worthTelling(++m_badSegments))
    std::cout << "segment refused: " << name << " fails the connection's key check (" << why << "; "
              << m_badSegments << " so far)" << std::endl;
}
