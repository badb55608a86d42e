/*
 * Makes the client's rendezvous message and turns the server's answer into keys on the socket.
 * start leaves its handshake in m_handshake, and finish branches on that: null means the whole
 * answer is the prefix, otherwise the answer is split, the accept parsed, the handshake completed
 * with it, and the server's key put to judge_server. Channels go on the socket only after all of
 * these passed, so a refused answer leaves the socket as it was.
 */
#include "client/keyed_rendezvous.hpp"

#include "varnel/secure/channel.hpp"

namespace client {

std::shared_ptr<const secure::Identity> client_identity(const TunnelParams& p) { return p.identity; }

bool judge_server(const TunnelParams& p, const secure::ServerAccept& accept, std::string& why, std::string& note)
{
  // With no pin configured the key is taken unjudged; the note still names its fingerprint, so the
  // user can compare it or pin it later.
  if (!p.pin) {
    note = "server key " + accept.keyName.toUri() + " fingerprint " + secure::fingerprint(accept.spki);
    return true;
  }
  std::string pin_note;
  if (!p.pin->judge(p.server_prefix, accept.spki, why, pin_note))
    return false;
  note = "server key " + accept.keyName.toUri() + " fingerprint " + secure::fingerprint(accept.spki) + ": " + pin_note;
  return true;
}

bool KeyedRendezvous::start(const TunnelParams& p, std::string& message, std::string& why)
{
  message = p.client_prefix;
  if (p.secure == secure::Mode::Off)
    return true;
  auto hs = std::make_unique<secure::ClientHandshake>();
  ndn::Status st = secure::ClientHandshake::start(p.secure == secure::Mode::Encrypt, client_identity(p), *hs);
  if (!st.ok()) {
    why = "no keyed hello: " + st.message();
    return false;
  }
  // The zero byte ends the prefix text. The hello is appended by iterators, so zero bytes inside
  // it are kept.
  message += '\0';
  message.append(hs->helloWire().begin(), hs->helloWire().end());
  m_handshake = std::move(hs);
  return true;
}

bool KeyedRendezvous::finish(Ndn_socket& socket, const TunnelParams& p, const std::string& answer,
                             std::string& prefix, std::string& why, std::string& note)
{
  secure::RendezvousParts parts = secure::splitRendezvous(answer);
  prefix = parts.prefix;
  if (!m_handshake) {
    prefix = answer;   // as without keys: the whole answer is the prefix
    return true;
  }
  if (parts.extension.empty()) {
    if (p.require_secure) {
      why = "the server does not answer the keyed rendezvous (--require-secure)";
      return false;
    }
    std::string pinned_at;
    if (p.pin && p.pin->pins(p.server_prefix, pinned_at)) {
      // Taking it would let anyone who strips the accept turn off the pin.
      why = "server " + p.server_prefix + " answered without its key, but a key is pinned for it (" + pinned_at +
            "); refused rather than carried unauthenticated";
      return false;
    }
    note = "connection not authenticated: the server does not answer the keyed rendezvous";
    return true;
  }
  secure::ServerAccept accept;
  if (!secure::parse(reinterpret_cast<const uint8_t*>(parts.extension.data()), parts.extension.size(), accept, why)) {
    why = "bad accept: " + why;
    return false;
  }
  secure::Agreement agreed;
  // This has to succeed before judge_server runs: judging may write a first-seen key to the
  // known-servers file, and a key that failed the handshake must not get there.
  ndn::Status st = m_handshake->finish(accept, p.client_prefix, prefix, agreed);
  if (!st.ok()) {
    why = st.message();
    return false;
  }
  std::string keyNote;
  if (!judge_server(p, accept, why, keyNote))
    return false;
  auto up = std::make_shared<secure::Channel>(agreed.keys.up, agreed.encrypt);
  auto down = std::make_shared<secure::Channel>(agreed.keys.down, agreed.encrypt);
  if (!up->ok() || !down->ok()) {
    why = "no HMAC for the connection's keys";
    return false;
  }
  // The directions are the client's: it sends with the up keys and receives with the down keys.
  socket.set_receive_channel(down);
  socket.set_send_channel(up);
  note = std::string("connection authenticated (") + (agreed.encrypt ? "encrypted" : "not encrypted") + "), " + keyNote;
  return true;
}

} // namespace client
