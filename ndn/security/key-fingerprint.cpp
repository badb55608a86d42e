/*
 * Computes SHA-256 fingerprints of public keys and reads them back from text, PEM or DER. Keys
 * pass between the functions as DER SubjectPublicKeyInfo buffers, and that encoding is what gets
 * hashed, so one key has one fingerprint whatever file format it came in. Reading a key file tries
 * PEM blocks first, then DER, then a written fingerprint.
 */
#include "ndn/security/key-fingerprint.hpp"

#include "ndn/security/crypto.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <fstream>
#include <sstream>

namespace ndn {
namespace security {

namespace {

constexpr size_t MAX_KEY_FILE_SIZE = 64 * 1024;

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

Status spkiOf(EVP_PKEY* key, Buffer& out)
{
  // The first call only measures; the second fills the buffer through p, which it advances.
  int n = i2d_PUBKEY(key, nullptr);
  if (n <= 0)
    return Status::error(Status::Code::Malformed, "the public key does not encode");
  out.resize(static_cast<size_t>(n));
  uint8_t* p = out.data();
  i2d_PUBKEY(key, &p);
  return Status::OK();
}

bool startsWith(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }

} // namespace

std::string keyFingerprint(const Buffer& spki)
{
  static const char digits[] = "0123456789abcdef";
  Buffer d = crypto::sha256(spki.data(), spki.size());
  std::string out;
  out.reserve(d.size() * 2);
  for (uint8_t b : d) {
    // The high half of the byte comes first: 0xa7 becomes "a7".
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

// Gives lower-case hex without separators, the form keyFingerprint produces, so the two compare as
// plain strings. out is untouched on failure.
bool parseFingerprint(const std::string& text, std::string& out)
{
  std::string t = text;
  if (startsWith(t, "sha256:") || startsWith(t, "SHA256:"))
    t = t.substr(7);
  std::string hex;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    // Colons are accepted only at positions 2, 5, 8 and so on, counted after the prefix: "ab:cd"
    // passes but "a:bcd" fails on its colon.
    if (c == ':' && i % 3 == 2)
      continue;  // "ab:cd:..." as some tools print
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return false;
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (hex.size() != FINGERPRINT_HEX_SIZE)
    return false;
  out = hex;
  return true;
}

Status publicKeyPem(const Buffer& spki, std::string& out)
{
  crypto::PkeyPtr key;
  Status st = crypto::publicKeyFromDer(spki.data(), spki.size(), key);
  if (!st)
    return st;
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1)
    return Status::error(Status::Code::Malformed, "the public key does not write as PEM");
  char* data = nullptr;
  // data points into memory the BIO owns, so the text is copied before the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  out.assign(data, static_cast<size_t>(n));
  return Status::OK();
}

// Appends to out, and keys read before a bad block stay there. Text outside PUBLIC KEY blocks is
// skipped, so input without such a block succeeds and adds nothing.
Status publicKeysFromPem(const std::string& text, std::vector<Buffer>& out)
{
  static const std::string begin = "-----BEGIN PUBLIC KEY-----";
  static const std::string end = "-----END PUBLIC KEY-----";
  for (size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at)) {
    size_t stop = text.find(end, at);
    if (stop == std::string::npos)
      return Status::error(Status::Code::Malformed, "a PUBLIC KEY block has no END line");
    stop += end.size();
    // The cut ends right after the END marker, so the line ending is put back.
    std::string block = text.substr(at, stop - at) + "\n";
    BioPtr bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    crypto::PkeyPtr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key)
      return Status::error(Status::Code::Malformed, "a PUBLIC KEY block does not read as a key");
    Buffer der;
    Status st = spkiOf(key.get(), der);
    if (!st)
      return st;
    out.push_back(std::move(der));
    // The search resumes after this block; otherwise it would find the same BEGIN line again.
    at = stop;
  }
  return Status::OK();
}

Status readKeyFileFingerprint(const std::string& path, std::string& out)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return Status::error(Status::Code::Malformed, "cannot read " + path);
  // One byte above the limit, so an oversized file shows itself: 65536 bytes pass, while anything
  // longer fills all 65537 and is refused.
  std::string text(MAX_KEY_FILE_SIZE + 1, '\0');
  in.read(&text[0], static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > MAX_KEY_FILE_SIZE)
    return Status::error(Status::Code::Malformed, path + " is too large for a key file");
  std::vector<Buffer> keys;
  Status st = publicKeysFromPem(text, keys);
  if (!st)
    return Status::error(Status::Code::Malformed, path + ": " + st.message());
  // With several keys it would be unclear which one the fingerprint stands for.
  if (keys.size() > 1)
    return Status::error(Status::Code::Malformed, path + " holds more than one public key");
  if (keys.size() == 1) {
    out = keyFingerprint(keys[0]);
    return Status::OK();
  }
  // DER: a SubjectPublicKeyInfo that reads as a key.
  crypto::PkeyPtr key;
  // 0x30 is the DER tag of a SEQUENCE, with which every SubjectPublicKeyInfo starts, so other
  // content skips the decoder.
  if (!text.empty() && static_cast<uint8_t>(text[0]) == 0x30 &&
      crypto::publicKeyFromDer(reinterpret_cast<const uint8_t*>(text.data()), text.size(), key)) {
    Buffer der;
    st = spkiOf(key.get(), der);
    if (!st)
      return st;
    out = keyFingerprint(der);
    return Status::OK();
  }
  std::istringstream words(text);
  std::string first;
  // Only the first word counts, so a file name or remark after the fingerprint does no harm. An
  // empty file gives an empty word, which fails the length check.
  words >> first;
  if (parseFingerprint(first, out))
    return Status::OK();
  return Status::error(Status::Code::Malformed,
                       path + " holds no public key (PEM, DER) and starts with no SHA-256 fingerprint");
}

} // namespace security
} // namespace ndn
