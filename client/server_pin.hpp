// ServerPin: which server keys the client takes, once a server's signature over the rendezvous
// verified with the key it showed.
//
// With a key given on the command line (--server-key) only that key is taken; else the
// known-servers file decides (remember on first use, refuse a changed key); with neither (no
// HOME), every key is taken and the trace says so. A refusal ends the tunnel before anything
// of the application's is sent.
//
// Immutable after construction but for the file it holds; judge may be called from any thread.
#pragma once
#include "client/known_servers.hpp"
#include "ndn/block.hpp"
#include "varnel/secure/identity.hpp"

#include <memory>
#include <string>

namespace client {

class ServerPin {
public:
  // pinned: a fingerprint ("" for none); known: the known-servers file (null for none).
  ServerPin(std::string pinned, std::shared_ptr<KnownServers> known);

  // True when the key (a DER SubjectPublicKeyInfo) is taken for the server prefix; why (when
  // false) and note (when true) are lines for the trace.
  bool judge(const std::string& server_prefix, const ndn::Buffer& spki, std::string& why, std::string& note) const;

  // True when a key is pinned for the server (given, or in the file): a server that then answers
  // without keys is refused, not taken unauthenticated. where says where the pin is.
  bool pins(const std::string& server_prefix, std::string& where) const;

private:
  std::string m_pinned;
  std::shared_ptr<KnownServers> m_known;
};

// What the client process brings to every tunnel: its key and its judgement of server keys.
struct Options;
struct ClientTrust {
  std::shared_ptr<const secure::Identity> identity;
  std::shared_ptr<const ServerPin> pin;
};
ndn::Status load_client_trust(const Options& opts, ClientTrust& out);

// The value of --server-key: a fingerprint, or a file with a public key or a fingerprint.
ndn::Status parse_server_key(const std::string& value, std::string& fingerprint);

} // namespace client
