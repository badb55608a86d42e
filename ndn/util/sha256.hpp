// SHA-256 on OpenSSL EVP: one-shot and incremental.
#pragma once
#include "ndn/block.hpp"

#include <cstddef>
#include <cstdint>

namespace ndn {
namespace util {

constexpr size_t SHA256_DIGEST_SIZE = 32;

// One-shot digest of len bytes (32-byte result).
Buffer sha256(const uint8_t* data, size_t len);
inline Buffer sha256(const Buffer& b) { return sha256(b.data(), b.size()); }

// Incremental form: update() any number of times, then finalize() once (reset() to reuse).
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const uint8_t* data, size_t len);
  void update(const Buffer& b) { update(b.data(), b.size()); }
  Buffer finalize();
  void reset();

private:
  void* m_ctx;   // EVP_MD_CTX, kept opaque so OpenSSL headers stay out of ours
  bool m_final = false;
};

} // namespace util
} // namespace ndn
