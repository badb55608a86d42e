#include "client/server_pin.hpp"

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

ndn::Status parse_server_key(const std::string& value, std::string& fingerprint)
{
  if (ndn::security::parseFingerprint(value, fingerprint))
    return ndn::Status::OK();
  ndn::Status st = ndn::security::readKeyFileFingerprint(value, fingerprint);
  if (!st)
    return ndn::Status::malformed("--server-key needs a SHA-256 fingerprint or a key file: " + st.message());
  return st;
}

} // namespace client
