// The keyed rendezvous, one function per step.
//
// Client: ClientHandshake::start makes the share and the hello (signed when it has an
// identity); the hello's bytes go after a zero byte behind the client prefix. When the answer
// carries an accept, finish checks the server's signature over the transcript and derives the
// keys. Server: verifyHelloSignature checks a client's identity; answer makes the accept
// (signed by the server's Identity) and the keys. The payload is encrypted when both hello and
// accept carry FLAG_ENCRYPT.
//
// Plain values; any thread.
#pragma once
#include "varnel/secure/hello.hpp"
#include "varnel/secure/identity.hpp"
#include "varnel/secure/session_keys.hpp"

#include <memory>
#include <string>

namespace secure {

struct Agreement {
  SessionKeys keys;
  bool encrypt = false;
};

class ClientHandshake {
public:
  // identity may be null (an unsigned hello).
  static ndn::Status start(bool wantEncrypt, const std::shared_ptr<const Identity>& identity, ClientHandshake& out);
  const ndn::Buffer& helloWire() const { return m_helloWire; }
  const ClientHello& hello() const { return m_hello; }
  // The server's accept as received: its signature must verify with its own key over the
  // transcript of this hello and both prefixes.
  ndn::Status finish(const ServerAccept& accept, const std::string& clientPrefix, const std::string& connPrefix,
                     Agreement& out) const;

private:
  EphemeralShare m_share;
  ClientHello m_hello;
  ndn::Buffer m_helloWire;
};

// A hello without an identity passes; one with an identity passes when its signature verifies.
bool verifyHelloSignature(const ClientHello& hello);

// The server's side: its accept (encoded) and the agreement. share: a key pair made ahead for
// this one answer (taken; it must not answer another), or null to make one now.
ndn::Status answer(const ndn::Buffer& helloWire, const ClientHello& hello, const std::string& clientPrefix,
                   const std::string& connPrefix, const Identity& signer, bool allowEncrypt, ndn::Buffer& acceptWire,
                   Agreement& out, EphemeralShare* share = nullptr);

} // namespace secure
