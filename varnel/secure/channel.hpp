// Channel: one direction of a keyed connection, as the socket uses it.
//
// The sending socket seals each segment (encrypts its content when the connection encrypts,
// then signs it) and signs each announcement and signal; the receiving socket opens each
// segment (verifies, then decrypts) and verifies each Interest, with the same direction's keys.
//
// Immutable after construction; shared by shared_ptr between the writer threads and the face
// thread, all of which may use it at once.
#pragma once
#include "varnel/secure/payload_cipher.hpp"
#include "varnel/secure/segment_auth.hpp"

#include <memory>
#include <string>

namespace secure {

class Channel {
public:
  Channel(const DirectionKeys& keys, bool encrypt);

  bool ok() const { return m_auth.ok(); }
  bool encrypts() const { return m_cipher != nullptr; }

  // Sets the Data's content from the given bytes and signs it.
  ndn::Status seal(ndn::Data& data, const uint8_t* content, size_t size) const;
  ndn::Status sign(ndn::Interest& interest) const;

  // The plain content of a received segment at bytes/size: the Data's own content, or, when
  // the connection encrypts, what was decrypted into scratch. why says what failed.
  bool open(const ndn::Data& data, ndn::Buffer& scratch, const uint8_t*& bytes, size_t& size, std::string& why) const;
  // The same for a received Data's wire alone (a decoded Data's wireEncode()): the content is
  // found in the wire, where the plain content of an unencrypted segment stays.
  bool openWire(const ndn::Block& wire, ndn::Buffer& scratch, const uint8_t*& bytes, size_t& size,
                std::string& why) const;
  bool verify(const ndn::Interest& interest, std::string& why) const { return m_auth.verify(interest, why); }

  // A signer for segments laid out in one pass (DataEncoder), when the content goes as it is;
  // null when the connection encrypts. It keeps the channel alive.
  static std::unique_ptr<ndn::security::PortionSigner> plainSigner(std::shared_ptr<const Channel> channel);
  // The same signer whether or not the connection encrypts (null: no channel); with sealParts,
  // an encrypted segment is laid out in one pass too.
  static std::unique_ptr<ndn::security::PortionSigner> segmentSigner(std::shared_ptr<const Channel> channel);
  // Content bytes of a sealed segment whose plain content has size bytes.
  size_t sealedSize(size_t size) const { return size + (m_cipher ? GCM_TAG_SIZE : 0); }
  // Writes the sealed content of the parts joined at out (sealedSize of their total), bound to
  // the segment's Name element nameWire: the bytes seal() sets as the content.
  bool sealParts(ndn::ByteRange nameWire, std::initializer_list<ndn::ByteRange> parts, uint8_t* out) const;

private:
  SegmentAuth m_auth;
  std::unique_ptr<PayloadCipher> m_cipher;
};

} // namespace secure
