// Builds old-style (v0.2) command Interests, which this library never sends but the forwarder
// must still accept.
#pragma once
#include "ndn/interest.hpp"
#include "ndn/mgmt/control-parameters.hpp"
#include "ndn/security/crypto.hpp"

#include <optional>

namespace testv02 {

using namespace ndn;

inline Block nni(uint32_t type, uint64_t v) { return encoding::makeNonNegativeIntegerBlock(type, v); }

// A v0.2 command: .../<params>/<timestamp>/<random>/<SignatureInfo>/<SignatureValue>.
// With sigType 0 and no explicit value, the value is the right DigestSha256.
inline Interest makeV02(const nfd::ControlParameters& cp, uint64_t timestamp, Buffer random, uint32_t sigType,
                        std::optional<Name> keyLocator = std::nullopt, std::optional<Buffer> value = std::nullopt) {
  Name n("/localhost/nfd/rib/register");
  n.append(name::Component(tlv::GenericNameComponent, cp.wireEncode().wireBuffer()));
  // timestamp and random hold bare NonNegativeInteger bytes, not a TLV
  Block ts = nni(tlv::GenericNameComponent, timestamp);
  n.append(name::Component(tlv::GenericNameComponent, Buffer(ts.value(), ts.value() + ts.value_size())));
  n.append(name::Component(tlv::GenericNameComponent, std::move(random)));
  Block info(tlv::SignatureInfo);
  info.push_back(nni(tlv::SignatureType, sigType));
  if (keyLocator) {
    Block kl(tlv::KeyLocator);
    kl.push_back(keyLocator->wireEncode());
    info.push_back(kl);
  }
  info.encode();
  n.append(name::Component(tlv::GenericNameComponent, info.wireBuffer()));
  Buffer sig;
  if (value) {
    sig = *value;
  } else {
    Buffer signedBytes;
    for (const auto& c : n) {
      Block b = c.wireEncode();
      signedBytes.insert(signedBytes.end(), b.wire(), b.wire() + b.size());
    }
    sig = security::crypto::sha256(signedBytes.data(), signedBytes.size());
  }
  Block sv(tlv::SignatureValue, sig);
  n.append(name::Component(tlv::GenericNameComponent, sv.wireBuffer()));
  Interest i(n, time::milliseconds(10000));
  i.setNonce(0x01020304);
  return i;
}

} // namespace testv02
