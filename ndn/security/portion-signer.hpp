// PortionSigner: signs the bytes a Data signature covers (Name through SignatureInfo) where they
// lie in an encoded packet, and says which SignatureInfo goes with its signatures.
//
// DataEncoder lays a packet out once and lets a signer write the signature value straight into
// it, so a bulk writer hashes each segment once and copies nothing for signing. A signer keeps
// its hash state between packets (no set-up per packet) and is therefore for one thread at a
// time; a writer owns one. DigestSha256Signer is the DigestSha256 kind; keyed kinds (an HMAC,
// say) implement the same three calls.
#pragma once
#include "ndn/block.hpp"
#include "ndn/util/sha256.hpp"

#include <cstddef>
#include <cstdint>

namespace ndn {
namespace security {

class PortionSigner {
public:
  virtual ~PortionSigner() = default;
  // The whole SignatureInfo element (type 22) of the packets this signer signs.
  virtual const Block& signatureInfo() const = 0;
  // Bytes of every signature value (the SignatureValue element's length).
  virtual size_t signatureSize() const = 0;
  // Writes signatureSize() bytes of signature over [portion, portion + size) to out.
  virtual bool sign(const uint8_t* portion, size_t size, uint8_t* out) = 0;
};

// DigestSha256: the signature value is the SHA-256 of the signed portion.
class DigestSha256Signer final : public PortionSigner {
public:
  DigestSha256Signer();
  const Block& signatureInfo() const override { return m_info; }
  size_t signatureSize() const override { return util::SHA256_DIGEST_SIZE; }
  bool sign(const uint8_t* portion, size_t size, uint8_t* out) override;

private:
  Block m_info;
  util::Sha256 m_hash;
};

} // namespace security
} // namespace ndn
