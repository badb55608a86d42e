/*
 * Narrows the possible key files to one at start and writes its path back into opts. True with
 * key_file still empty means that the server runs without a lasting key; false means that a file
 * was chosen but does not load. A key made here goes through the same load as one that was already
 * there.
 */
#include "server/server_key.hpp"

#include "ndn/security/key-chain.hpp"
#include "ndn/security/key-fingerprint.hpp"
#include "varnel/secure/identity.hpp"

#include <cstdlib>
#include <sys/stat.h>

namespace {

bool exists(const std::string& path)
{
  struct stat sb {};
  return !path.empty() && ::stat(path.c_str(), &sb) == 0;
}

// Adds a slash only where one is missing: "/a" and "/a/" both give "/a/KEY/ndnsocks-server", and
// an empty prefix gives "/KEY/ndnsocks-server".
std::string key_name_for(const std::string& prefix)
{
  return prefix + (prefix.empty() || prefix.back() != '/' ? "/" : "") + "KEY/ndnsocks-server";
}

} // namespace

std::string generated_server_key_path()
{
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0')
    return "";
  return std::string(home) + "/.ndn/ndnsocks-server-key.pem";
}

bool settle_server_key(ServerOptions& opts, std::string& why, std::string& note)
{
  std::string path = opts.key_file;
  // Only the default path is tested for existence; a configured path that is missing goes on to
  // the load below and fails there with a reason.
  if (path.empty() && exists(ndn::KeyChain::defaultKeyPath()))
    path = ndn::KeyChain::defaultKeyPath();
  if (path.empty()) {
    path = generated_server_key_path();
    if (path.empty()) {
      note = "WARNING: no server key (HOME is not set): each connection signs with a key of its own, which "
             "clients cannot pin; give one with --key FILE";
      return true;
    }
    if (!exists(path)) {
      ndn::Name name;
      ndn::Status st = ndn::Name::fromUri(key_name_for(opts.prefix), name);
      if (st)
        st = ndn::KeyChain::generateKeyFile(path, name);
      if (!st) {
        // The server still serves; secure_rendezvous then signs with a key per connection.
        note = "WARNING: cannot make the server key " + path + " (" + st.message() +
               "): each connection signs with a key of its own, which clients cannot pin; give one with --key FILE";
        return true;
      }
      note = "made the server key " + path + " (clients pin it on first use)";
    }
  }
  std::shared_ptr<const secure::Identity> id;
  ndn::Status st = secure::Identity::load(path, id);
  if (!st) {
    why = "the server key " + path + " does not load: " + st.message();
    return false;
  }
  // A path that came from opts.key_file is equal here and adds no second "key" entry.
  if (opts.key_file != path) {
    opts.key_file = path;
    opts.applied.push_back({"key", path});
  }
  note += std::string(note.empty() ? "" : "; ") + "server key " + id->keyName().toUri() + " fingerprint " +
          ndn::security::keyFingerprint(id->spki());
  return true;
}
