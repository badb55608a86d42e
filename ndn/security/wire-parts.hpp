// The signature-relevant parts of an encoded Data or Interest, located in the exact bytes, so
// that verification and command parsing never depend on a re-encoding.
#pragma once
#include "ndn/name.hpp"
#include "ndn/security/crypto.hpp"
#include "ndn/security/raw-tlv.hpp"

#include <optional>

namespace ndn {
namespace security {
namespace wire {

using crypto::Sha256;
using crypto::SHA256_SIZE;

struct DataParts {
  rawtlv::Element name, sigInfo, sigValue;
  std::optional<rawtlv::Element> content;   // the first Content before SignatureInfo, if any
  // Signed portion: Name through SignatureInfo.
  const uint8_t* signedBegin = nullptr;
  const uint8_t* signedEnd = nullptr;
};
// The whole Data TLV; false unless it has Name first, then SignatureInfo and SignatureValue.
bool splitData(const uint8_t* buf, size_t len, DataParts& out);

struct InterestParts {
  rawtlv::Element name;
  std::optional<rawtlv::Element> params, sigInfo, sigValue;
  std::optional<rawtlv::Element> digestComponent;   // the ParametersSha256DigestComponent
  size_t digestComponentCount = 0;
  const uint8_t* valueEnd = nullptr;                // end of the Interest's TLV-VALUE
};
// The whole Interest TLV; false if the element structure does not fit or Name is not first.
bool splitInterest(const uint8_t* buf, size_t len, InterestParts& out);
// Feeds the v0.3 signed portion to h; needs params and sigInfo.
bool hashInterestSignedPortion(const InterestParts& p, Sha256& h);
Buffer interestSignedPortion(const InterestParts& p);
// The digest component equals SHA-256 of ApplicationParameters through the end of the Interest.
bool paramsDigestMatches(const InterestParts& p);

// Fields of a SignatureInfo (22) or InterestSignatureInfo (44).
struct SigInfoFields {
  uint64_t type = 0;
  std::optional<Name> keyName;
  bool hasKeyDigest = false;
  std::optional<Buffer> nonce;
  std::optional<uint64_t> time;
  std::optional<uint64_t> seqNum;
};
// SignatureType first; nonce/time/seqnum in any order (ndn-cxx writes them both ways); unknown
// non-critical elements and ValidityPeriod skipped; a repeated or unknown critical element, an
// empty SignatureNonce or a bad number is an error.
Status parseSignatureInfo(const uint8_t* value, size_t length, SigInfoFields& out);

} // namespace wire
} // namespace security
} // namespace ndn
