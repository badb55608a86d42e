/*
 * Signs by running the portion through one hash object that is reused for every packet, so each
 * call resets it first.
 */
#include "ndn/security/portion-signer.hpp"

#include "ndn/data.hpp"

namespace ndn {
namespace security {

DigestSha256Signer::DigestSha256Signer() : m_info(SignatureInfo(tlv::DigestSha256).wireEncode(tlv::SignatureInfo)) {}

bool DigestSha256Signer::sign(const uint8_t* portion, size_t size, uint8_t* out)
{
  m_hash.reset();
  m_hash.update(portion, size);
  return m_hash.finish(out);
}

} // namespace security
} // namespace ndn
