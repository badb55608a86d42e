// SHA-256 on OpenSSL EVP: one-shot and incremental. The one digest helper of the library.
#pragma once
#include "ndn/block.hpp"

#include <cstddef>
#include <cstdint>

namespace ndn {
namespace util {

constexpr size_t SHA256_DIGEST_SIZE = 32;

// One-shot digest of len bytes (32-byte result; empty if OpenSSL failed).
Buffer sha256(const uint8_t* data, size_t len);
inline Buffer sha256(const Buffer& b) { return sha256(b.data(), b.size()); }

// Incremental form: update() any number of times, then finish()/finalize() once (reset() to reuse).
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  bool ok() const { return m_ctx != nullptr && m_ok; }
  void update(const uint8_t* data, size_t len);
  void update(const Buffer& b) { update(b.data(), b.size()); }
  // Writes 32 bytes; false if OpenSSL failed at any step.
  bool finish(uint8_t out[SHA256_DIGEST_SIZE]);
  Buffer finish();     // empty on failure
  Buffer finalize() { return finish(); }
  void reset();

private:
  void* m_ctx;   // EVP_MD_CTX, kept opaque so OpenSSL headers stay out of ours
  bool m_ok = true;
  bool m_final = false;
};

} // namespace util
} // namespace ndn
