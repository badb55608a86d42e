// Command Interests of the management protocol: /localhost/nfd/<module>/<verb>/<params>/...
// Building (v0.3 signed form) for the Face, and parsing both v0.3 and v0.2 forms for the forwarder.
#pragma once
#include "ndn/interest.hpp"
#include "ndn/mgmt/control-parameters.hpp"
#include "ndn/security/key-chain.hpp"

namespace ndn {
namespace nfd {

constexpr time::milliseconds COMMAND_INTEREST_LIFETIME{10000};

// Builds the v0.3 signed command Interest (lifetime 10 s, parameters as the component after
// the verb, empty ApplicationParameters, InterestSignatureInfo with SignatureNonce and a
// SignatureTime that is strictly increasing within this process and never below `minTime`).
Status makeCommandInterest(const std::string& module, const std::string& verb,
                           const ControlParameters& params, security::KeyChain& keyChain,
                           const security::SigningInfo& signer, Interest& out,
                           uint64_t minTimeMs = 0);

// What a forwarder needs to know of a received command.
struct ParsedCommand {
  std::string module, verb;
  ControlParameters params;
  bool paramsDecoded = false;
  bool isSigned = false;              // well-formed signature part of either format
  bool isV03 = false;
  uint32_t signatureType = 0;
  Name keyName;                        // KeyLocator name, or /localhost/identity/digest-sha256
  uint64_t timestampMs = 0;            // SignatureTime or v0.2 timestamp component
  Buffer signatureNonce;               // v0.3 SignatureNonce, or v0.2 random component
  std::string paramsError;             // why paramsDecoded is false (for the trace line)
  std::string signatureError;          // why isSigned is false (for the trace line)
};

// Parses the name and signature part of a command Interest under /localhost/nfd.
// Malformed when the name is not /localhost/nfd/<module>/<verb>...; everything after that is
// reported in the fields (a missing or undecodable parameters component, a missing, malformed or
// wrong signature), so the caller can answer 400 or 403. A DigestSha256 signature is checked
// (it needs no key); other signature types are only checked for form.
Status parseCommandInterest(const Interest& interest, ParsedCommand& out);

} // namespace nfd
} // namespace ndn
