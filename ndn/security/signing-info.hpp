// SigningInfo: which key signs (ndn-cxx's signer types, reduced to what this system uses).
#pragma once
#include "ndn/name.hpp"

namespace ndn {
namespace security {

class SigningInfo {
public:
  enum SignerType { SIGNER_TYPE_NULL = 0, SIGNER_TYPE_ID, SIGNER_TYPE_KEY, SIGNER_TYPE_SHA256 };

  SigningInfo() = default;                      // null: the key chain's default
  SigningInfo(SignerType type, const Name& name = Name()) : m_type(type), m_name(name) {}

  SignerType getSignerType() const { return m_type; }
  const Name& getSignerName() const { return m_name; }

  static SigningInfo sha256() { return SigningInfo(SIGNER_TYPE_SHA256); }

private:
  SignerType m_type = SIGNER_TYPE_NULL;
  Name m_name;
};

} // namespace security
} // namespace ndn
