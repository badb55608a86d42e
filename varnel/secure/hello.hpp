// Hello and Accept: the keyed rendezvous messages, as TLV.
//
// A client that wants an authenticated connection appends to its rendezvous message (its client
// prefix) a zero byte and an encoded ClientHello; a server that knows them answers with its
// connection prefix, a zero byte and an encoded ServerAccept. A peer that knows neither reads
// only up to the zero byte.
//
//   ClientHello  = 200 { Version(201) Share(202) Flags(203) [KeyName(7) Spki(205) Signature(206)] }
//   ServerAccept = 210 { Version(201) Share(202) Flags(203) KeyName(7) Spki(205) Signature(206) }
//
// The client's optional signature is ECDSA P-256 over its hello up to (not including) the
// Signature element; the server's is over the transcript (see transcript.hpp). Unknown
// non-critical elements (even types) are skipped, unknown odd types refuse the message.
// Pure functions over bytes: any thread.
#pragma once
#include "ndn/block.hpp"
#include "ndn/name.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace secure {

constexpr uint32_t CLIENT_HELLO_TYPE = 200;
constexpr uint32_t SERVER_ACCEPT_TYPE = 210;
constexpr uint32_t VERSION_TYPE = 201;
constexpr uint32_t SHARE_TYPE = 202;
constexpr uint32_t FLAGS_TYPE = 203;
constexpr uint32_t SPKI_TYPE = 205;
constexpr uint32_t SIGNATURE_TYPE = 206;

constexpr uint64_t HELLO_VERSION = 1;
constexpr size_t SHARE_SIZE = 32;           // an X25519 public value
constexpr size_t MAX_SPKI_SIZE = 512;
constexpr size_t MAX_SIGNATURE_SIZE = 160;
constexpr size_t MAX_HELLO_SIZE = 1024;

// Flag bits.
constexpr uint64_t FLAG_ENCRYPT = 1;        // this end wants the payload encrypted

struct ClientHello {
  uint64_t version = HELLO_VERSION;
  ndn::Buffer share;                        // SHARE_SIZE bytes
  uint64_t flags = 0;
  // The client's identity, all three or none.
  ndn::Name keyName;
  ndn::Buffer spki;                         // DER SubjectPublicKeyInfo of an EC P-256 key
  ndn::Buffer signature;                    // DER ECDSA signature over signedPortion()
  bool hasIdentity() const { return !spki.empty(); }
};

struct ServerAccept {
  uint64_t version = HELLO_VERSION;
  ndn::Buffer share;
  uint64_t flags = 0;
  ndn::Name keyName;
  ndn::Buffer spki;
  ndn::Buffer signature;                    // over the transcript
};

// Encodings. The signed portion is the element's bytes without its Signature element, with the
// outer length as if there were none (so both ends compute it from the fields alone).
ndn::Buffer encode(const ClientHello& h);
ndn::Buffer signedPortion(const ClientHello& h);
ndn::Buffer encode(const ServerAccept& a);
ndn::Buffer signedPortion(const ServerAccept& a);

// Parsing: the whole buffer must be exactly one element of the right type; every field is
// checked for presence, size and order; why says what is wrong.
bool parse(const uint8_t* buf, size_t size, ClientHello& out, std::string& why);
bool parse(const uint8_t* buf, size_t size, ServerAccept& out, std::string& why);

// A rendezvous message split at its first zero byte: the prefix text and what follows (empty
// when there is no zero byte).
struct RendezvousParts {
  std::string prefix;
  std::string extension;
  bool hasZero = false;
};
RendezvousParts splitRendezvous(const std::string& message);

} // namespace secure
