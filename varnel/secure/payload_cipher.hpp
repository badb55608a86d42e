// PayloadCipher: AES-256-GCM over a segment's content with one direction's cipher key.
//
// The nonce is the first 12 bytes of SHA-256 of the segment's name (its TLV encoding), which is
// also the additional data: segment names never repeat under one key (each socket's names carry
// its unique stamp and an increasing segment number, and each direction of each connection has a
// key of its own), so no nonce repeats, and a ciphertext moved to another name does not open.
// Sealed content is the ciphertext followed by the 16-byte tag.
//
// Immutable after construction; seal and open may run on several threads at once.
#pragma once
#include "varnel/secure/session_keys.hpp"

#include "ndn/data-encoder.hpp"
#include "ndn/name.hpp"

#include <openssl/types.h>

#include <array>
#include <mutex>

namespace secure {

constexpr size_t GCM_TAG_SIZE = 16;

class PayloadCipher {
public:
  explicit PayloadCipher(const DirectionKeys& keys) : m_key(keys.cipher) {}
  ~PayloadCipher();
  PayloadCipher(const PayloadCipher&) = delete;
  PayloadCipher& operator=(const PayloadCipher&) = delete;

  // out gets size + GCM_TAG_SIZE bytes.
  bool seal(const ndn::Name& name, const uint8_t* in, size_t size, ndn::Buffer& out) const;
  // out gets size - GCM_TAG_SIZE bytes; false when the tag does not match (or size is short).
  bool open(const ndn::Name& name, const uint8_t* in, size_t size, ndn::Buffer& out) const;
  // The same with the Name element as it lies in the received packet.
  bool open(ndn::ByteRange nameWire, const uint8_t* in, size_t size, ndn::Buffer& out) const;
  // The same sealing for a segment laid out in one pass: the parts joined are the plain text,
  // nameWire is the segment's whole Name element as encoded, and out (room for the parts' total
  // plus GCM_TAG_SIZE) gets exactly the bytes seal() gives.
  bool sealParts(ndn::ByteRange nameWire, std::initializer_list<ndn::ByteRange> parts, uint8_t* out) const;

private:
  bool run(bool encrypt, ndn::ByteRange nameWire, std::initializer_list<ndn::ByteRange> in, uint8_t* out,
           uint8_t* tag) const;

  std::array<uint8_t, KEY_SIZE> m_key;
  // The key schedule of each direction of use, made on first use and kept; one user at a time
  // (a second thread meanwhile makes a context of its own).
  mutable std::mutex m_lock;
  mutable EVP_CIPHER_CTX* m_seal = nullptr;
  mutable EVP_CIPHER_CTX* m_open = nullptr;
};

} // namespace secure
