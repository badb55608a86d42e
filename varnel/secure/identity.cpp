/*
 * Makes Identity objects from a key file or a newly generated key, and verifies signatures by the
 * public half of such keys. Each factory fills an object of its own and hands it out as a pointer
 * to const only when every step has succeeded, so after an error the caller's pointer is
 * unchanged.
 */
#include "varnel/secure/identity.hpp"

#include "ndn/security/key-chain.hpp"
#include "varnel/secure/peer_keys.hpp"
#include "varnel/secure/session_keys.hpp"

#include <openssl/evp.h>

#include <sys/stat.h>

namespace secure {

namespace crypto = ndn::security::crypto;

ndn::Status Identity::load(const std::string& pemPath, std::shared_ptr<const Identity>& out)
{
  auto id = std::make_shared<Identity>();
  ndn::Status st = crypto::readPrivateKeyPem(pemPath, id->m_key);
  // Each step runs only if the one before succeeded, so the first error is the one returned.
  if (st.ok())
    st = ndn::KeyChain::readKeyName(pemPath, id->m_name);
  if (st.ok())
    st = crypto::publicKeyDer(id->m_key.get(), id->m_spki);
  if (!st.ok())
    return st;
  out = std::move(id);
  return ndn::Status::OK();
}

ndn::Status Identity::loadDefault(std::shared_ptr<const Identity>& out)
{
  std::string path = ndn::KeyChain::defaultKeyPath();
  struct stat sb {};
  // An empty path or a file that cannot be looked up ends here with Closed, before load is tried.
  if (path.empty() || ::stat(path.c_str(), &sb) != 0)
    return ndn::Status::error(ndn::Status::Code::Closed, "no key file at " + path);
  return load(path, out);
}

ndn::Status Identity::ephemeral(const ndn::Name& keyName, std::shared_ptr<const Identity>& out)
{
  auto id = std::make_shared<Identity>();
  ndn::Status st = crypto::generateEcKey(id->m_key);
  if (st.ok())
    st = crypto::publicKeyDer(id->m_key.get(), id->m_spki);
  if (!st.ok())
    return st;
  id->m_name = keyName;
  id->m_ephemeral = true;
  out = std::move(id);
  return ndn::Status::OK();
}

ndn::Status Identity::sign(const ndn::Buffer& message, ndn::Buffer& signature) const
{
  return crypto::ecdsaSign(m_key.get(), message.data(), message.size(), signature);
}

bool verifyWithSpki(const ndn::Buffer& spki, const ndn::Buffer& message, const ndn::Buffer& signature)
{
  // Only the keys the tool makes: EC P-256 (peerKey takes no other).
  std::shared_ptr<EVP_PKEY> key = peerKey(spki);
  // A key that peerKey refuses counts as a failed verification, with no error of its own.
  return key && crypto::ecdsaVerify(key.get(), message.data(), message.size(), signature.data(), signature.size());
}

std::string fingerprint(const ndn::Buffer& spki)
{
  // The hash covers the whole DER encoding, not just the curve point.
  ndn::Buffer d = crypto::sha256(spki.data(), spki.size());
  return hex(d);
}

} // namespace secure
