/*
 * Builds signed management commands and takes received ones apart. Building puts the module, verb
 * and encoded parameters into a name under /localhost/nfd and has the key chain sign it. Parsing
 * checks that prefix, decodes the parameters, then picks the v0.3 or v0.2 signature layout from
 * the type of the last name component. Both layouts fill the same ParsedCommand fields, so a
 * caller can treat them alike and look at isV03 when the difference matters.
 */
#include "ndn/mgmt/command-interest.hpp"

#include "ndn/security/crypto.hpp"
#include "ndn/security/wire-parts.hpp"

#include <cstring>

namespace ndn {
namespace nfd {

namespace sw = security::wire;
namespace crypto = security::crypto;

Status makeCommandInterest(const std::string& module, const std::string& verb, const ControlParameters& params,
                           security::KeyChain& keyChain, const security::SigningInfo& signer, Interest& out,
                           uint64_t minTimeMs) {
  if (module.empty() || verb.empty())
    return Status::error(Status::Code::Unsupported, "a command needs a module and a verb");
  Name name;
  name.append(std::string("localhost")).append(std::string("nfd")).append(module).append(verb);
  // The whole ControlParameters TLV is the value of one generic component.
  name.append(name::Component(ndn::tlv::GenericNameComponent, params.wireEncode().wireBuffer()));
  Interest interest(name, COMMAND_INTEREST_LIFETIME);
  interest.setCanBePrefix(false);
  interest.setMustBeFresh(false);
  // Signing comes last because the signature covers the name, so the components must be in place
  // by then. `out` is assigned only if it succeeds.
  Status st = keyChain.sign(interest, signer, minTimeMs);
  if (!st)
    return st;
  out = std::move(interest);
  return Status::OK();
}

namespace {

// Comparing lengths first keeps memcmp within the component and stops a longer value such as
// "nfdx" from matching "nfd".
bool isGenericWithValue(const name::Component& c, const char* text) {
  size_t n = std::strlen(text);
  return c.isGeneric() && c.value_size() == n && std::memcmp(c.value_data(), text, n) == 0;
}

// The v0.3 signature part: the parameters digest last, then InterestSignatureInfo and value.
void parseV03(const Interest& interest, ParsedCommand& out) {
  const Block& w = interest.wireEncode();
  sw::InterestParts parts;
  if (!w.isValid() || !sw::splitInterest(w.wire(), w.size(), parts)) {
    out.signatureError = "Interest does not re-read as TLV";
    return;
  }
  if (!parts.params || !parts.sigInfo || !parts.sigValue) {
    out.signatureError = "no ApplicationParameters, InterestSignatureInfo and InterestSignatureValue";
    return;
  }
  // The digest component ties the name to the parameters and signature elements, so exactly one
  // must be present and it must match them.
  if (parts.digestComponentCount != 1 || !sw::paramsDigestMatches(parts)) {
    out.signatureError = "parameters digest component does not match";
    return;
  }
  sw::SigInfoFields f;
  Status st = sw::parseSignatureInfo(parts.sigInfo->value, parts.sigInfo->length, f);
  if (!st) {
    out.signatureError = st.message();
    return;
  }
  if (!f.nonce || !f.time) {
    out.signatureError = "InterestSignatureInfo lacks SignatureNonce or SignatureTime";
    return;
  }
  // The type is read as a 64-bit number but stored in 32 bits. Without this check 0x100000003
  // would be cut down to 3 by the cast below.
  if (f.type > 0xFFFFFFFFull) {
    out.signatureError = "SignatureType out of range";
    return;
  }
  // A plain digest needs no key, so it is verified right here. For other types the code checks the
  // form and records the key name; isSigned then says that the signature parts are well formed,
  // not that the signature was verified.
  if (f.type == ndn::tlv::DigestSha256) {
    crypto::Sha256 h;
    uint8_t digest[crypto::SHA256_SIZE];
    // The order of these conditions matters: the length test guards memcmp against reading past
    // the value, and the digest is filled by finish before it is compared.
    if (parts.sigValue->length != crypto::SHA256_SIZE || !sw::hashInterestSignedPortion(parts, h) ||
        !h.finish(digest) || std::memcmp(digest, parts.sigValue->value, crypto::SHA256_SIZE) != 0) {
      out.signatureError = "DigestSha256 signature value is wrong";
      return;
    }
    out.keyName = security::digestSha256KeyName();
  } else {
    if (!f.keyName) {
      out.signatureError = "KeyLocator is not a Name";
      return;
    }
    if (parts.sigValue->length == 0) {
      out.signatureError = "empty signature value";
      return;
    }
    out.keyName = *f.keyName;
  }
  // The results are set after the last check, so an early return leaves isSigned false with
  // signatureError giving the reason.
  out.signatureType = static_cast<uint32_t>(f.type);
  out.timestampMs = *f.time;
  out.signatureNonce = *f.nonce;
  out.isV03 = true;
  out.isSigned = true;
}

// The v0.2 signature part: .../<timestamp>/<random>/<SignatureInfo>/<SignatureValue>.
void parseV02(const Interest& interest, ParsedCommand& out) {
  const Name& n = interest.getName();
  // module, verb and parameters come before the four signature components
  if (n.size() < 9) {
    // Nine is localhost, nfd, module, verb and parameters plus the four signature components. At
    // that size n.at(-4) is index 5, right after the parameters at index 4.
    out.signatureError = "no signature components";
    return;
  }
  const name::Component& ts = n.at(-4);
  const name::Component& rnd = n.at(-3);
  const name::Component& info = n.at(-2);
  const name::Component& value = n.at(-1);
  if (!ts.isGeneric() || !rnd.isGeneric() || !info.isGeneric() || !value.isGeneric()) {
    out.signatureError = "v0.2 signature components must be generic";
    return;
  }
  uint64_t timestamp = 0;
  if (!rawtlv::readNonNegativeInteger(ts.value_data(), ts.value_size(), timestamp)) {
    out.signatureError = "v0.2 timestamp is not a NonNegativeInteger";
    return;
  }
  if (rnd.value_size() == 0) {
    out.signatureError = "v0.2 random component is empty";
    return;
  }
  rawtlv::Element infoTlv, valueTlv;
  const uint8_t* p = info.value_data();
  // readElement moves `p` past the element it read, so comparing `p` with the end of the component
  // rejects trailing bytes.
  if (!rawtlv::readElement(p, info.value_data() + info.value_size(), infoTlv) ||
      p != info.value_data() + info.value_size() || infoTlv.type != ndn::tlv::SignatureInfo) {
    out.signatureError = "v0.2 SignatureInfo component is not one SignatureInfo element";
    return;
  }
  p = value.value_data();
  if (!rawtlv::readElement(p, value.value_data() + value.value_size(), valueTlv) ||
      p != value.value_data() + value.value_size() || valueTlv.type != ndn::tlv::SignatureValue) {
    out.signatureError = "v0.2 SignatureValue component is not one SignatureValue element";
    return;
  }
  sw::SigInfoFields f;
  Status st = sw::parseSignatureInfo(infoTlv.value, infoTlv.length, f);
  if (!st) {
    out.signatureError = st.message();
    return;
  }
  if (f.type > 0xFFFFFFFFull) {
    out.signatureError = "SignatureType out of range";
    return;
  }
  if (f.type == ndn::tlv::DigestSha256) {
    // Signed: every name component TLV except the last (the SignatureValue component).
    const Block& w = interest.wireEncode();
    sw::InterestParts parts;
    if (!w.isValid() || !sw::splitInterest(w.wire(), w.size(), parts)) {
      out.signatureError = "Interest does not re-read as TLV";
      return;
    }
    const uint8_t* c = parts.name.value;
    // After the loop this points at the start of the last component. For components starting at
    // offsets 0, 11 and 16 it ends at 16, and the hash covers bytes 0 to 15, without the Name
    // element's own header.
    const uint8_t* lastBegin = c;
    while (c < parts.name.end()) {
      rawtlv::Element comp;
      if (!rawtlv::readElement(c, parts.name.end(), comp)) {
        out.signatureError = "Name does not re-read as TLV";
        return;
      }
      lastBegin = comp.begin;
    }
    crypto::Sha256 h;
    h.update(parts.name.value, static_cast<size_t>(lastBegin - parts.name.value));
    uint8_t digest[crypto::SHA256_SIZE];
    if (valueTlv.length != crypto::SHA256_SIZE || !h.finish(digest) ||
        std::memcmp(digest, valueTlv.value, crypto::SHA256_SIZE) != 0) {
      out.signatureError = "DigestSha256 signature value is wrong";
      return;
    }
    out.keyName = security::digestSha256KeyName();
  } else {
    if (!f.keyName) {
      out.signatureError = "KeyLocator is not a Name";
      return;
    }
    if (valueTlv.length == 0) {
      out.signatureError = "empty signature value";
      return;
    }
    out.keyName = *f.keyName;
  }
  out.signatureType = static_cast<uint32_t>(f.type);
  out.timestampMs = timestamp;
  // The random component fills the field that holds SignatureNonce in v0.3.
  out.signatureNonce = rnd.value();
  out.isV03 = false;
  out.isSigned = true;
}

} // namespace

// An error status means the name is not a command at all. Bad parameters or a bad signature still
// give OK and are reported in paramsError and signatureError, so callers must also look at
// paramsDecoded and isSigned.
Status parseCommandInterest(const Interest& interest, ParsedCommand& out) {
  // Clears results left from an earlier use of the same object, since the flags below are set on
  // success and not reset on failure.
  out = ParsedCommand();
  const Name& n = interest.getName();
  if (n.size() < 4 || !isGenericWithValue(n[0], "localhost") || !isGenericWithValue(n[1], "nfd"))
    return Status::malformed("not a command: name is not /localhost/nfd/<module>/<verb>/...");
  if (!n[2].isGeneric() || !n[3].isGeneric() || n[2].value_size() == 0 || n[3].value_size() == 0)
    return Status::malformed("not a command: module and verb must be non-empty generic components");
  out.module.assign(n[2].value().begin(), n[2].value().end());
  out.verb.assign(n[3].value().begin(), n[3].value().end());

  if (n.size() < 5 || !n[4].isGeneric()) {
    out.paramsError = "no ControlParameters component";
  } else {
    Block b;
    size_t consumed = 0;
    Status st = n[4].value_size() == 0 ? Status::malformed("empty component")
                                       : Block::fromBuffer(n[4].value_data(), n[4].value_size(), b, &consumed);
    // fromBuffer can succeed on a prefix of the component, so the consumed length must equal the
    // whole value.
    if (st && consumed != n[4].value_size())
      st = Status::malformed("bytes after the ControlParameters element");
    if (st)
      st = ControlParameters::decode(b, out.params);
    if (st)
      out.paramsDecoded = true;
    else
      out.paramsError = "ControlParameters: " + st.message();
  }

  // v0.3 puts the parameters digest at the end of the name. Any other ending is tried as v0.2, so
  // an unsigned command gets its signatureError from parseV02.
  if (n.at(-1).type() == ndn::tlv::ParametersSha256DigestComponent)
    parseV03(interest, out);
  else
    parseV02(interest, out);
  return Status::OK();
}

} // namespace nfd
} // namespace ndn
