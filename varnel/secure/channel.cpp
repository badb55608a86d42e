/*
 * Pairs a signer with an optional cipher, both built from one direction's keys, and runs them in
 * encrypt-then-sign order outbound and verify-then-decrypt order inbound. Whether m_cipher is null
 * decides the path in each case. For segments laid out in one pass, sealParts and a signer from
 * segmentSigner share out the work that seal does alone.
 */
#include "varnel/secure/channel.hpp"

#include <algorithm>

namespace secure {

Channel::Channel(const DirectionKeys& keys, bool encrypt)
  : m_auth(keys), m_cipher(encrypt ? std::make_unique<PayloadCipher>(keys) : nullptr)
{
}

ndn::Status Channel::seal(ndn::Data& data, const uint8_t* content, size_t size) const
{
  if (m_cipher) {
    ndn::Buffer sealed;
    if (!m_cipher->seal(data.getName(), content, size, sealed))
      return ndn::Status::error(ndn::Status::Code::IoError, "encryption failed");
    data.setContent(sealed.data(), sealed.size());
  } else {
    data.setContent(content, size);
  }
  // Comes after the content is set, so with a cipher the HMAC covers the ciphertext and its tag.
  return m_auth.sign(data);
}

std::unique_ptr<ndn::security::PortionSigner> Channel::plainSigner(std::shared_ptr<const Channel> channel)
{
  if (!channel || channel->m_cipher)
    return nullptr;
  const SegmentAuth& auth = channel->m_auth;
  return std::make_unique<SegmentAuth::PortionSigner>(auth, std::move(channel));
}

std::unique_ptr<ndn::security::PortionSigner> Channel::segmentSigner(std::shared_ptr<const Channel> channel)
{
  if (!channel)
    return nullptr;
  const SegmentAuth& auth = channel->m_auth;
  // The signer takes the channel as its owner, which keeps the SegmentAuth behind auth alive as
  // long as the signer.
  return std::make_unique<SegmentAuth::PortionSigner>(auth, std::move(channel));
}

bool Channel::sealParts(ndn::ByteRange nameWire, std::initializer_list<ndn::ByteRange> parts, uint8_t* out) const
{
  if (m_cipher)
    return m_cipher->sealParts(nameWire, parts, out);
  for (const ndn::ByteRange& r : parts) {
    std::copy(r.data, r.data + r.size, out);
    out += r.size;
  }
  return true;
}

ndn::Status Channel::sign(ndn::Interest& interest) const { return m_auth.sign(interest); }

bool Channel::open(const ndn::Data& data, ndn::Buffer& scratch, const uint8_t*& bytes, size_t& size,
                   std::string& why) const
{
  if (!m_auth.verify(data, why))
    return false;
  const ndn::Block& c = data.getContent();
  // Points into the Data itself, so without a cipher the result lasts no longer than data, and
  // scratch stays untouched.
  bytes = c.isValid() ? c.value() : nullptr;
  size = c.isValid() ? c.value_size() : 0;
  if (!m_cipher)
    return true;
  if (!m_cipher->open(data.getName(), bytes, size, scratch)) {
    why = "does not decrypt";
    return false;
  }
  // Switched to scratch only on success; after a failed decryption bytes and size still describe
  // the sealed content.
  bytes = scratch.data();
  size = scratch.size();
  return true;
}

bool Channel::openWire(const ndn::Block& wire, ndn::Buffer& scratch, const uint8_t*& bytes, size_t& size,
                       std::string& why) const
{
  ndn::security::wire::DataParts parts;
  if (!wire.isValid() || !m_auth.verifyWire(wire.wire(), wire.size(), parts, why))
    return false;
  // Empty content gives null and size 0: that passes without a cipher, but fails with one, which
  // needs at least the 16-byte tag.
  bytes = parts.content && parts.content->length > 0 ? parts.content->value : nullptr;
  size = parts.content ? parts.content->length : 0;
  if (!m_cipher)
    return true;
  if (!m_cipher->open(ndn::ByteRange{parts.name.begin, parts.name.size()}, bytes, size, scratch)) {
    why = "does not decrypt";
    return false;
  }
  bytes = scratch.data();
  size = scratch.size();
  return true;
}

} // namespace secure
