/*
 * Loads the client's own key and decides which server keys it takes. load_client_trust builds one
 * ServerPin from the options; its judge reduces a shown key to a fingerprint and compares that
 * with the command-line pin or, without one, asks the known-servers file. pins follows the same
 * order of precedence but only tells whether a pin exists.
 */
#include "client/server_pin.hpp"

#include "client/options.hpp"

#include "ndn/security/key-fingerprint.hpp"

namespace client {

ServerPin::ServerPin(std::string pinned, std::shared_ptr<KnownServers> known)
    : m_pinned(std::move(pinned)), m_known(std::move(known))
{
}

bool ServerPin::judge(const std::string& server_prefix, const ndn::Buffer& spki, std::string& why,
                      std::string& note) const
{
  std::string fingerprint = ndn::security::keyFingerprint(spki);
  // A given pin settles the matter alone: the known-servers file is neither consulted nor told of
  // the key.
  if (!m_pinned.empty()) {
    if (fingerprint == m_pinned) {
      note = "server key " + fingerprint + " as given with --server-key";
      return true;
    }
    why = "WARNING: SERVER " + server_prefix + " SHOWS KEY " + fingerprint + ", NOT THE KEY GIVEN WITH --server-key (" +
          m_pinned + "). Someone may be posing as the server; the connection is refused and nothing was sent.";
    return false;
  }
  if (!m_known) {
    note = "server key " + fingerprint + " taken unchecked (no known-servers file: HOME is not set)";
    return true;
  }
  PinCheck c = m_known->check(server_prefix, fingerprint);
  if (c.outcome == PinOutcome::Refused) {
    why = c.trace;
    return false;
  }
  note = c.trace;
  return true;
}

bool ServerPin::pins(const std::string& server_prefix, std::string& where) const
{
  if (!m_pinned.empty()) {
    where = "--server-key";
    return true;
  }
  // Without a known-servers file this is false and where stays untouched.
  return m_known && m_known->has_entry(server_prefix, where);
}

ndn::Status load_client_trust(const Options& opts, ClientTrust& out)
{
  // Without --key the identity stays as the caller passed it, null in a fresh ClientTrust.
  if (!opts.key_file.empty()) {
    ndn::Status st = secure::Identity::load(opts.key_file, out.identity);
    if (!st)
      return ndn::Status::malformed("--key " + opts.key_file + ": " + st.message());
  }
  std::string path = opts.known_servers.empty() ? default_known_servers_path() : opts.known_servers;
  // An empty path gives a null file, which judge reads as having nothing to check against.
  std::shared_ptr<KnownServers> known = path.empty() ? nullptr : std::make_shared<KnownServers>(path);
  out.pin = std::make_shared<ServerPin>(opts.server_key, known);
  return ndn::Status::OK();
}

ndn::Status parse_server_key(const std::string& value, std::string& fingerprint)
{
  // The fingerprint form is tried first, so a value that parses as one is not opened as a file.
  if (ndn::security::parseFingerprint(value, fingerprint))
    return ndn::Status::OK();
  ndn::Status st = ndn::security::readKeyFileFingerprint(value, fingerprint);
  if (!st)
    return ndn::Status::malformed("--server-key needs a SHA-256 fingerprint or a key file: " + st.message());
  return st;
}

} // namespace client
