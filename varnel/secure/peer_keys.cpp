#include "varnel/secure/peer_keys.hpp"

#include "ndn/security/crypto.hpp"

#include <openssl/evp.h>

#include <deque>
#include <mutex>
#include <utility>

namespace secure {
namespace {

namespace crypto = ndn::security::crypto;

// A client meets a handful of servers; a server checks the keys of its clients (a few more).
constexpr size_t kKept = 16;

struct Cache {
  std::mutex m;
  std::deque<std::pair<ndn::Buffer, std::shared_ptr<EVP_PKEY>>> keys;   // most recent first
};

Cache& cache()
{
  static Cache* c = new Cache;   // never destroyed: threads may verify during exit
  return *c;
}

std::shared_ptr<EVP_PKEY> parse(const ndn::Buffer& spki)
{
  crypto::PkeyPtr key;
  if (spki.empty() || !crypto::publicKeyFromDer(spki.data(), spki.size(), key).ok())
    return nullptr;
  if (EVP_PKEY_is_a(key.get(), "EC") != 1 || EVP_PKEY_get_bits(key.get()) != 256)
    return nullptr;
  return std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
}

} // namespace

std::shared_ptr<EVP_PKEY> peerKey(const ndn::Buffer& spki)
{
  Cache& c = cache();
  {
    std::lock_guard<std::mutex> lk(c.m);
    for (auto it = c.keys.begin(); it != c.keys.end(); ++it) {
      if (it->first == spki) {
        auto found = *it;
        c.keys.erase(it);
        c.keys.push_front(found);
        return found.second;
      }
    }
  }
  std::shared_ptr<EVP_PKEY> key = parse(spki);   // outside the lock: it is the slow part
  if (!key)
    return nullptr;
  std::lock_guard<std::mutex> lk(c.m);
  c.keys.emplace_front(spki, key);
  if (c.keys.size() > kKept)
    c.keys.pop_back();
  return key;
}

} // namespace secure
