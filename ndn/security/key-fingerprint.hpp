// Key fingerprints and public key files: how a public key is shown to people and read back.
//
// A fingerprint is the SHA-256 of the key's DER SubjectPublicKeyInfo, written as 64 lower-case
// hex digits. People may paste it with a "sha256:" in front, in upper case or with ':' between
// the bytes; parseFingerprint accepts those and gives back the plain form.
// A public key file is a PEM "PUBLIC KEY" block (what `ndn-keytool export-pub` prints), a DER
// SubjectPublicKeyInfo, or a text whose first word is a fingerprint.
//
// Pure functions; any thread.
#pragma once
#include "ndn/block.hpp"
#include "ndn/status.hpp"

#include <string>
#include <vector>

namespace ndn {
namespace security {

constexpr size_t FINGERPRINT_HEX_SIZE = 64;

// The fingerprint of a DER SubjectPublicKeyInfo.
std::string keyFingerprint(const Buffer& spki);

// True when text is a fingerprint in one of the accepted forms; out gets the plain form.
bool parseFingerprint(const std::string& text, std::string& out);

// PEM "PUBLIC KEY" text of a DER SubjectPublicKeyInfo.
Status publicKeyPem(const Buffer& spki, std::string& out);

// Every PEM "PUBLIC KEY" block in text, as DER; a block that does not read is an error.
Status publicKeysFromPem(const std::string& text, std::vector<Buffer>& out);

// The fingerprint a public key file stands for (see above).
Status readKeyFileFingerprint(const std::string& path, std::string& out);

} // namespace security
} // namespace ndn
