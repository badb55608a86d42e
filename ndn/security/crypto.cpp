/*
 * Wraps OpenSSL so that its callers deal only in Status values and PkeyPtr keys. A key enters by
 * generation, from a PEM file or from DER, and is then lent as a raw pointer to the functions that
 * write, encode, sign or verify, which never take ownership. Failures inside OpenSSL also empty
 * its per-thread error queue, so an old error cannot turn up in a later message. The functions
 * share no other state and can be called in any order.
 */
#include "ndn/security/crypto.hpp"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ndn {
namespace security {
namespace crypto {

namespace {

// The text of the last OpenSSL error (codes only, never data), and clears the queue.
std::string opensslError(const char* what) {
  // ERR_get_error takes the earliest queued error, usually the root cause. With an empty queue the
  // message is just the caller's text.
  unsigned long e = ERR_get_error();
  std::string msg = what;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    msg += ": ";
    msg += buf;
  }
  ERR_clear_error();
  return msg;
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Never prompt for a pass phrase: an encrypted key file is simply refused.
int noPassword(char*, int, int, void*) { return 0; }

std::string parentDir(const std::string& path) {
  // "/home/u/k.pem" gives "/home/u" and "k.pem" gives ".". "/k.pem" has its own case because
  // substr(0, 0) would give an empty path.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

} // namespace

void PkeyDeleter::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

Status generateEcKey(PkeyPtr& out) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr)
    return Status::error(Status::Code::IoError, opensslError("EC P-256 key generation failed"));
  out.reset(key);
  return Status::OK();
}

Status writePrivateKeyPem(EVP_PKEY* key, const std::string& path) {
  if (key == nullptr)
    return Status::error(Status::Code::Unsupported, "no key to write");
  std::string tmpl = path + ".tmp.XXXXXX";
  // mkstemp overwrites the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());   // created 0600 by mkstemp
  if (fd < 0)
    return Status::error(Status::Code::IoError, "cannot create " + tmpl + ": " + std::strerror(errno));
  std::string tmpPath(name.data());
  // For use only while fd is open; the later error paths clean up themselves so that fd is not
  // closed twice. The message is built before the call, so close and unlink cannot disturb the
  // errno it reports.
  auto fail = [&](const std::string& msg) {
    ::close(fd);
    ::unlink(tmpPath.c_str());
    return Status::error(Status::Code::IoError, msg);
  };
  if (::fchmod(fd, 0600) != 0)
    return fail("cannot set mode 0600 on " + tmpPath + ": " + std::strerror(errno));
  {
    // Written straight to the file: no copy of the key text stays in our memory.
    BioPtr bio(BIO_new_fd(fd, BIO_NOCLOSE));
    // The null cipher leaves the PEM unencrypted. BIO_NOCLOSE keeps fd open after the BIO is
    // freed, for the fsync and close below.
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        BIO_flush(bio.get()) != 1)
      return fail(opensslError(("cannot write key to " + tmpPath).c_str()));
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete key.
  if (::fsync(fd) != 0)
    return fail("cannot sync " + tmpPath + ": " + std::strerror(errno));
  if (::close(fd) != 0) {
    ::unlink(tmpPath.c_str());
    return Status::error(Status::Code::IoError, "cannot close " + tmpPath);
  }
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
    // Saved because unlink may overwrite errno.
    int err = errno;
    ::unlink(tmpPath.c_str());
    return Status::error(Status::Code::IoError, "cannot rename key file to " + path + ": " + std::strerror(err));
  }
  // Make the rename durable too; failure here loses nothing already written.
  int dfd = ::open(parentDir(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Status::OK();
}

Status readPrivateKeyPem(const std::string& path, PkeyPtr& out) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    ERR_clear_error();
    return Status::error(Status::Code::IoError, "cannot open key file " + path);
  }
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr);
  if (key == nullptr)
    return Status::malformed(opensslError(("no usable private key in " + path).c_str()));
  // Frees the key if the checks below refuse it; out changes only on success.
  PkeyPtr holder(key);
  char group[64] = {0};
  size_t groupLen = 0;
  // OpenSSL reports the curve as prime256v1 even though generation asks for it as P-256.
  if (!EVP_PKEY_is_a(key, "EC") ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &groupLen) != 1 ||
      std::strcmp(group, "prime256v1") != 0) {
    ERR_clear_error();
    return Status::error(Status::Code::Unsupported, "key in " + path + " is not an EC P-256 key");
  }
  out = std::move(holder);
  return Status::OK();
}

Status publicKeyDer(EVP_PKEY* key, Buffer& out) {
  if (key == nullptr)
    return Status::error(Status::Code::Unsupported, "no key");
  // Called with null, i2d_PUBKEY only returns the length. The second call writes and advances its
  // pointer, hence the separate p.
  int len = i2d_PUBKEY(key, nullptr);
  if (len <= 0)
    return Status::error(Status::Code::IoError, opensslError("cannot encode public key"));
  out.resize(static_cast<size_t>(len));
  uint8_t* p = out.data();
  if (i2d_PUBKEY(key, &p) != len) {
    out.clear();
    return Status::error(Status::Code::IoError, opensslError("cannot encode public key"));
  }
  return Status::OK();
}

Status publicKeyFromDer(const uint8_t* der, size_t size, PkeyPtr& out) {
  const uint8_t* p = der;
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(size));
  // d2i_PUBKEY moves p past what it parsed, so trailing bytes are refused: a 91-byte key in a
  // 92-byte buffer fails. EVP_PKEY_free accepts null, which covers both cases.
  if (key == nullptr || p != der + size) {
    EVP_PKEY_free(key);
    return Status::malformed(opensslError("bad DER public key"));
  }
  out.reset(key);
  return Status::OK();
}

Status ecdsaSign(EVP_PKEY* key, const uint8_t* msg, size_t size, Buffer& sig) {
  if (key == nullptr)
    return Status::error(Status::Code::Unsupported, "no signing key");
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // The call with a null buffer gives only the largest possible signature size, since a DER ECDSA
  // signature varies in length.
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, msg, size) != 1)
    return Status::error(Status::Code::IoError, opensslError("ECDSA signing failed"));
  sig.resize(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, msg, size) != 1) {
    sig.clear();
    return Status::error(Status::Code::IoError, opensslError("ECDSA signing failed"));
  }
  // len now holds the real size, for example 71 of 72 bytes, and the unused tail is cut off.
  sig.resize(len);
  return Status::OK();
}

bool ecdsaVerify(EVP_PKEY* key, const uint8_t* msg, size_t size, const uint8_t* sig, size_t sigSize) {
  if (key == nullptr || sig == nullptr || sigSize == 0)
    return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  bool good = ctx &&
              EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
              EVP_DigestVerify(ctx.get(), sig, sigSize, msg, size) == 1;
  // A bad signature can leave errors queued. The caller sees the same false for a mismatch and for
  // an OpenSSL failure.
  ERR_clear_error();
  return good;
}

Status randomBytes(uint8_t* out, size_t size) {
  if (size == 0)
    return Status::OK();
  if (RAND_bytes(out, static_cast<int>(size)) != 1)
    return Status::error(Status::Code::IoError, opensslError("no random bytes"));
  return Status::OK();
}

} // namespace crypto
} // namespace security
} // namespace ndn
