#include "server/secure_rendezvous.hpp"

#include "varnel/secure/channel.hpp"
#include "varnel/secure/handshake.hpp"
#include "varnel/rendezvous_ahead.hpp"

bool admit_rendezvous(const ServerOptions& options, const std::string& message, RendezvousRequest& out,
                      std::string& why)
{
  std::string unmarked = message;
  out.ahead = rendezvous_ahead::take_mark(unmarked);
  secure::RendezvousParts parts = secure::splitRendezvous(unmarked);
  out.client_prefix = parts.prefix;
  out.hello_hex.clear();
  out.note.clear();
  if (options.secure == secure::Mode::Off)
    return true;  // the rest of the message is ignored, as by servers without keys (trusted-clients needs keys)
  secure::ClientHello hello;
  const auto* bytes = reinterpret_cast<const uint8_t*>(parts.extension.data());
  std::string bad;
  if (parts.extension.empty() || !secure::parse(bytes, parts.extension.size(), hello, bad)) {
    // What follows a zero byte was always ignored: text that is no hello still is.
    if (!bad.empty())
      out.note = "what follows the client prefix is no keyed hello (" + bad + ")";
    if (!options.require_secure && !options.trusted_clients)
      return true;
    why = std::string(options.trusted_clients ? "unsigned rendezvous: no keyed hello (--trusted-clients)"
                                              : "no keyed hello (--require-secure)") +
          (bad.empty() ? std::string() : ": " + bad);
    return false;
  }
  if (!secure::verifyHelloSignature(hello)) {
    why = "the hello's signature does not verify with its key";
    return false;
  }
  if (!judge_client(options, hello, why))
    return false;
  out.hello_hex = secure::hex(bytes, parts.extension.size());
  return true;
}

std::shared_ptr<const secure::Identity> server_identity(const ServerOptions& options, std::string& note)
{
  // A configured key file that does not load gives nullptr instead of falling through to the
  // default or an ephemeral key, so the server never silently signs with a different key than the
  // one set.
  std::shared_ptr<const secure::Identity> id;
  // The server process settled on one key file for all its connection processes.
  if (!options.key_file.empty())
    return secure::Identity::load(options.key_file, id).ok() ? id : nullptr;
  if (secure::Identity::loadDefault(id).ok())
    return id;
  ndn::Name name;
  if (!ndn::Name::fromUri(options.prefix + "/KEY/ephemeral", name).ok() || !secure::Identity::ephemeral(name, id).ok())
    return nullptr;
  note = "no server key (make one with ndn-keytool); this connection's accept is signed by a key made for it";
  return id;
}

bool judge_client(const ServerOptions& options, const secure::ClientHello& hello, std::string& why)
{
  // Without a trusted_clients list the answer is true and why stays untouched.
  return !options.trusted_clients || options.trusted_clients->judge(hello, why);
}

ServerSigner load_server_signer(const ServerOptions& options)
{
  ServerSigner out;
  if (options.secure == secure::Mode::Off)
    return out;
  out.identity = server_identity(options, out.note);
  if (!secure::EphemeralShare::make(out.share).ok())
    out.share = secure::EphemeralShare();   // the answer makes its own
  return out;
}

bool answer_rendezvous(Ndn_socket& socket, const ServerOptions& options, const std::string& connection_prefix,
                       const RendezvousRequest& request, ServerSigner* ahead)
{
  if (request.hello_hex.empty()) {
    trace("connection not authenticated: the client sent no keyed hello\n");
    socket.write(connection_prefix);
    return true;
  }
  ndn::Buffer helloWire;
  secure::ClientHello hello;
  std::string why;
  if (!secure::unhex(request.hello_hex, helloWire) || !secure::parse(helloWire.data(), helloWire.size(), hello, why)) {
    trace("keyed rendezvous: the hello handed over does not read back (%s)\n", why.c_str());
    return false;
  }
  ServerSigner now;
  ServerSigner& loaded = ahead != nullptr && ahead->identity ? *ahead : (now = load_server_signer(options));
  const std::shared_ptr<const secure::Identity>& signer = loaded.identity;
  const std::string& note = loaded.note;
  if (!signer) {
    trace("keyed rendezvous: no key to sign the accept with\n");
    return false;
  }
  if (!note.empty())
    trace("keyed rendezvous: %s\n", note.c_str());
  ndn::Buffer acceptWire;
  secure::Agreement agreed;
  ndn::Status st = secure::answer(helloWire, hello, request.client_prefix, connection_prefix, *signer,
                                  options.secure == secure::Mode::Encrypt, acceptWire, agreed, &loaded.share);
  if (!st.ok()) {
    trace("keyed rendezvous failed: %s\n", st.message().c_str());
    return false;
  }
  auto up = std::make_shared<secure::Channel>(agreed.keys.up, agreed.encrypt);
  auto down = std::make_shared<secure::Channel>(agreed.keys.down, agreed.encrypt);
  if (!up->ok() || !down->ok()) {
    trace("keyed rendezvous: no HMAC for the connection's keys\n");
    return false;
  }
  socket.set_receive_channel(up);
  std::string answer = connection_prefix;
  answer += '\0';
  answer.append(acceptWire.begin(), acceptWire.end());
  socket.write(answer);
  socket.set_send_channel(down);
  trace("connection authenticated (%s), server key %s\n", agreed.encrypt ? "encrypted" : "not encrypted",
        secure::fingerprint(signer->spki()).substr(0, 16).c_str());
  return true;
}
