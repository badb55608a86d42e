/*
 * Takes both ends from fresh key shares to the same session keys. start builds the client's hello,
 * answer replies with a signed accept and derives the server's keys, and finish checks that accept
 * and derives the client's. The transcript feeds both the signature and deriveKeys, so the hello
 * bytes and the two prefixes must be identical at each end.
 */
#include "varnel/secure/handshake.hpp"

namespace secure {

ndn::Status ClientHandshake::start(bool wantEncrypt, const std::shared_ptr<const Identity>& identity,
                                   ClientHandshake& out)
{
  ndn::Status st = EphemeralShare::make(out.m_share);
  if (!st.ok())
    return st;
  ClientHello h;
  h.share = out.m_share.publicValue();
  h.flags = wantEncrypt ? FLAG_ENCRYPT : 0;
  if (identity) {
    h.keyName = identity->keyName();
    h.spki = identity->spki();
    // Signed last, once the other fields are set, because the portion covers them.
    st = identity->sign(signedPortion(h), h.signature);
    if (!st.ok())
      return st;
  }
  // Encoded before h is moved from, and kept because finish needs these bytes for the transcript.
  out.m_helloWire = encode(h);
  out.m_hello = std::move(h);
  return ndn::Status::OK();
}

ndn::Status ClientHandshake::finish(const ServerAccept& accept, const std::string& clientPrefix,
                                    const std::string& connPrefix, Agreement& out) const
{
  ndn::Buffer t = transcript(m_helloWire, clientPrefix, connPrefix, signedPortion(accept));
  // The key comes from the accept itself, so this shows only that the sender holds it; whether it
  // is an acceptable key is for ServerJudge to say.
  if (!verifyWithSpki(accept.spki, t, accept.signature))
    return ndn::Status::error(ndn::Status::Code::Refused, "the server's signature does not verify");
  ndn::Buffer secret;
  ndn::Status st = m_share.agree(accept.share, secret);
  if (st.ok())
    st = deriveKeys(secret, t, out.keys);
  // Both bits are needed: hello flags 1 with accept flags 0 give false.
  out.encrypt = (m_hello.flags & accept.flags & FLAG_ENCRYPT) != 0;
  return st;
}

bool verifyHelloSignature(const ClientHello& hello)
{
  return !hello.hasIdentity() || verifyWithSpki(hello.spki, signedPortion(hello), hello.signature);
}

ndn::Status answer(const ndn::Buffer& helloWire, const ClientHello& hello, const std::string& clientPrefix,
                   const std::string& connPrefix, const Identity& signer, bool allowEncrypt, ndn::Buffer& acceptWire,
                   Agreement& out, EphemeralShare* ahead)
{
  EphemeralShare share;
  ndn::Status st;
  // A share with an empty public value counts as none, and a new one is made.
  if (ahead != nullptr && !ahead->publicValue().empty()) {
    share = std::move(*ahead);
    *ahead = EphemeralShare();   // used up: it answers no one else
  } else {
    st = EphemeralShare::make(share);
  }
  if (!st.ok())
    return st;
  ServerAccept a;
  a.share = share.publicValue();
  a.flags = allowEncrypt && (hello.flags & FLAG_ENCRYPT) != 0 ? FLAG_ENCRYPT : 0;
  a.keyName = signer.keyName();
  a.spki = signer.spki();
  // Built while a.signature is still empty; the signed portion leaves that field out.
  ndn::Buffer t = transcript(helloWire, clientPrefix, connPrefix, signedPortion(a));
  st = signer.sign(t, a.signature);
  ndn::Buffer secret;
  if (st.ok())
    st = share.agree(hello.share, secret);
  if (st.ok())
    st = deriveKeys(secret, t, out.keys);
  if (!st.ok())
    return st;
  out.encrypt = (a.flags & FLAG_ENCRYPT) != 0;
  // Written only after every step succeeded, so an error leaves acceptWire as it was.
  acceptWire = encode(a);
  return ndn::Status::OK();
}

} // namespace secure
