// The server's side of the keyed rendezvous.
//
// admit_rendezvous runs in the rendezvous loop, before a connection process is forked: it
// splits a client's message at its zero byte, reads and checks the hello after it (its
// signature, then judge_client), and drops the message when the hello's signature fails or it
// is judged out, or when there is none and --require-secure is set. Text after the zero byte
// that is no hello is ignored (with a note), as it always was. answer_rendezvous runs in the connection
// process: it writes the connection prefix, followed by a zero byte and the signed accept when
// the client sent a hello, and puts the connection's keys on the socket (the receiving ones
// before the answer goes out, the sending ones after it, so that the answer itself is read by
// clients that know no keys yet).
//
// The policies (which key signs, which clients are welcome) are server_identity and
// judge_client. Called on the calling thread only.
#pragma once
#include "server/options.hpp"
#include "varnel/ndn_socket.hpp"
#include "varnel/secure/hello.hpp"
#include "varnel/secure/identity.hpp"
#include "varnel/secure/session_keys.hpp"

#include <memory>
#include <string>

// What the rendezvous loop hands to the connection process.
struct RendezvousRequest {
  std::string client_prefix;
  std::string hello_hex;   // the client's hello as sent, in hex; empty: none (or ignored)
  std::string note;        // for the trace: why text after the zero byte was ignored
  bool ahead = false;      // made ahead of its application (rendezvous_ahead.hpp)
};

// False when the message is to be dropped; why says why (a trace line).
bool admit_rendezvous(const ServerOptions& options, const std::string& message, RendezvousRequest& out,
                      std::string& why);

// The key that signs this connection's accept, with the trace line about it. A spare loads it
// while it waits for its client: reading and parsing the key file is most of the answer's cost.
struct ServerSigner {
  std::shared_ptr<const secure::Identity> identity;   // null: not loaded (or none to be had)
  std::string note;
  secure::EphemeralShare share;   // this connection's key pair, made ahead (taken by the answer)
};
ServerSigner load_server_signer(const ServerOptions& options);

// False when no answer could be made (traced); the connection is then to be dropped. signer:
// the key (and key pair) made ahead; null (or empty) to make them now.
bool answer_rendezvous(Ndn_socket& socket, const ServerOptions& options, const std::string& connection_prefix,
                       const RendezvousRequest& request, ServerSigner* signer = nullptr);

// The key that signs accepts: the key file the server settled on (server_key.hpp); without
// one, the user's default key; without that, a key made for this process (note says so).
std::shared_ptr<const secure::Identity> server_identity(const ServerOptions& options, std::string& note);

// Whether a client with this hello is served (its signature, if any, verified). Default: every
// client, signed or not.
bool judge_client(const ServerOptions& options, const secure::ClientHello& hello, std::string& why);
