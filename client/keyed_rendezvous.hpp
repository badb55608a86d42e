// The client's side of the keyed rendezvous, for one tunnel.
//
// start makes the rendezvous message: the client prefix, and (unless --secure off) a zero byte
// and the hello. finish reads the server's answer: the connection prefix, and after a zero byte
// the accept, whose signature must verify and whose key judge_server must take; then the
// connection's keys go on the socket. A plain answer is taken without keys unless
// --require-secure; a hello-less tunnel takes any answer's prefix as before.
//
// Nothing goes to the connection before the accept is read: the client has to learn the
// connection prefix from it anyway, so even its first message (the SOCKS greeting) is signed
// with the connection's keys. The accept itself travels unkeyed; its ECDSA signature over the
// transcript is what makes it the server's.
//
// The policies (the client's own key, which server keys are taken) are client_identity and
// judge_server. One object per tunnel; start, then finish, on any one thread at a time.
#pragma once
#include "client/tunnel.hpp"
#include "varnel/ndn_socket.hpp"
#include "varnel/secure/handshake.hpp"

#include <memory>
#include <string>

namespace client {

class KeyedRendezvous {
public:
  // False (why) when no hello could be made.
  bool start(const TunnelParams& p, std::string& message, std::string& why);
  // prefix gets the connection prefix text. False (why): the answer is refused. note: a line
  // for the trace about how the connection is protected.
  bool finish(Ndn_socket& socket, const TunnelParams& p, const std::string& answer, std::string& prefix,
              std::string& why, std::string& note);

private:
  std::unique_ptr<secure::ClientHandshake> m_handshake;   // null: no hello sent
};

// The client's key for signed hellos; null: hellos go unsigned.
std::shared_ptr<const secure::Identity> client_identity(const TunnelParams& p);

// Whether the server's key (its signature over the transcript verified) is taken for the
// server prefix: p.pin decides (a pinned key, the known-servers file); without one, every key.
bool judge_server(const TunnelParams& p, const secure::ServerAccept& accept, std::string& why, std::string& note);

} // namespace client
