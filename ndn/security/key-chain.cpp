/*
 * Signs and verifies Data and Interest packets with a plain SHA-256 digest or an ECDSA key.
 * Signing resolves the SigningInfo to a method and key, puts the signature info into the packet,
 * signs the portion that now covers it and sets the value last. Verification starts from the
 * encoded packet, splits it into parts and checks the value over the same portion. A KeyChain
 * holds at most one loaded key, while keys made at run time and the last signature time belong to
 * the whole process, guarded by a mutex and an atomic.
 */
#include "ndn/security/key-chain.hpp"

#include "ndn/util/error-line.hpp"

#include "ndn/security/crypto.hpp"
#include "ndn/security/wire-parts.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ndn {
namespace security {

namespace {

// Length of the random nonce; a nonce fixed for tests may have another length.
constexpr size_t SIGNATURE_NONCE_SIZE = 8;

enum class Method { Digest, Ecdsa };

// A non-empty HOME wins over the password database. The result is empty when neither gives a
// directory.
std::string homeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0')
    return home;
  struct passwd pw;
  struct passwd* result = nullptr;
  // The strings in pw point into this buffer, so pw_dir must be copied into the returned string
  // before the function ends.
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof(buf), &result) == 0 && result != nullptr && pw.pw_dir != nullptr)
    return pw.pw_dir;
  return std::string();
}

// Also true for a directory, and false whenever stat fails, for instance when a parent directory
// may not be searched.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Makes only the last level of the path, so a missing parent is an error. EEXIST is accepted
// because another process may create the directory between the stat and the mkdir.
Status ensureDirectory(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode) ? Status::OK()
                               : Status::error(Status::Code::IoError, dir + " exists and is not a directory");
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Status::error(Status::Code::IoError, "cannot create " + dir + ": " + std::strerror(errno));
  return Status::OK();
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Whole-file replace through a temporary file (the key name is not secret: mode 0644).
Status writeTextFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return Status::error(Status::Code::IoError, "cannot create " + tmp + ": " + std::strerror(errno));
  size_t done = 0;
  // write may accept only part of the text, so done marks where the next call resumes. An
  // interrupted call is simply repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return Status::error(Status::Code::IoError, "cannot write " + tmp);
    }
    done += static_cast<size_t>(n);
  }
  // Two separate statements, so that the file is closed even when the sync fails. The rename
  // happens only if both succeed, which keeps the old file in place until the new one is complete.
  bool synced = ::fsync(fd) == 0;
  bool closed = ::close(fd) == 0;
  if (!synced || !closed || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Status::error(Status::Code::IoError, "cannot write " + path + ": " + std::strerror(errno));
  }
  return Status::OK();
}

// A null keyName leaves out the KeyLocator, as digest signatures need, having no key to name.
Block makeInterestSignatureInfo(uint32_t sigType, const Name* keyName, const Buffer& nonce, uint64_t timeMs) {
  Block info(tlv::InterestSignatureInfo);
  info.push_back(encoding::makeNonNegativeIntegerBlock(tlv::SignatureType, sigType));
  if (keyName != nullptr) {
    Block locator(tlv::KeyLocator);
    locator.push_back(keyName->wireEncode());
    info.push_back(locator);
  }
  info.push_back(encoding::makeBinaryBlock(tlv::SignatureNonce, nonce.data(), nonce.size()));
  info.push_back(encoding::makeNonNegativeIntegerBlock(tlv::SignatureTime, timeMs));
  info.encode();
  return info;
}

// The signature value over a signed portion: its SHA-256, or an ECDSA signature with the key.
Status signPortion(Method method, EVP_PKEY* key, const Buffer& portion, Buffer& sig) {
  // The digest path ignores key, which may then be null. An empty digest is how a hash failure
  // shows here.
  if (method == Method::Digest) {
    sig = crypto::sha256(portion.data(), portion.size());
    return sig.empty() ? Status::error(Status::Code::IoError, "SHA-256 failed") : Status::OK();
  }
  return crypto::ecdsaSign(key, portion.data(), portion.size(), sig);
}

// Keys made at run time for one user each (see KeyChain::makeEphemeralSigner); kept until
// forgotten. Never destroyed: signing threads may outlive static destruction.
struct EphemeralKey {
  crypto::PkeyPtr key;
  Name name;
};
// Guards the map itself, not the keys in it; signing uses a key after the lock is released.
std::mutex g_ephemeralMutex;
std::map<Name, std::shared_ptr<EphemeralKey>>* g_ephemeral = new std::map<Name, std::shared_ptr<EphemeralKey>>;

// Returns shared ownership, so a key found here stays alive for its caller even if another thread
// forgets it meanwhile.
std::shared_ptr<EphemeralKey> findEphemeral(const Name& n) {
  std::lock_guard<std::mutex> g(g_ephemeralMutex);
  auto it = g_ephemeral->find(n);
  return it == g_ephemeral->end() ? nullptr : it->second;
}

} // namespace

const Name& digestSha256KeyName() {
  static const Name name("/localhost/identity/digest-sha256");
  return name;
}

// out is written only after the key is registered, so a failure leaves the caller's SigningInfo as
// it was.
Status KeyChain::makeEphemeralSigner(SigningInfo& out) {
  auto eph = std::make_shared<EphemeralKey>();
  Status st = crypto::generateEcKey(eph->key);
  if (!st)
    return st;
  uint8_t id[8];
  st = crypto::randomBytes(id, sizeof id);
  if (!st)
    return st;
  // Eight bytes make 16 hex digits plus the terminating null. Each snprintf writes two digits and
  // a null, which the next round overwrites.
  char hex[17];
  for (size_t i = 0; i < sizeof id; ++i)
    snprintf(hex + 2 * i, 3, "%02x", id[i]);
  // The entry is completed before it goes into the map, so other threads never find a key without
  // its name.
  eph->name = Name("/localhost/ndnsocks/signer").append(std::string(hex));
  {
    std::lock_guard<std::mutex> g(g_ephemeralMutex);
    (*g_ephemeral)[eph->name] = eph;
  }
  out = SigningInfo(SigningInfo::SIGNER_TYPE_KEY, eph->name);
  return Status::OK();
}

// A signing call that already holds the key finishes normally. A name that is not in the map is
// ignored.
void KeyChain::forgetEphemeralSigner(const SigningInfo& signer) {
  std::lock_guard<std::mutex> g(g_ephemeralMutex);
  g_ephemeral->erase(signer.getSignerName());
}

// With last at 1000 and a clock at 990 the result is 1001. With minTimeMs 1500 it is 1500, and
// later calls go on with 1501 and up until the clock overtakes them. So a clock set back never
// repeats a value.
uint64_t nextSignatureTime(uint64_t minTimeMs) {
  static std::atomic<uint64_t> last{0};
  uint64_t now = time::toUnixTimestampMs(time::system_clock::now());
  uint64_t prev = last.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t t = now;
    if (t <= prev)
      t = prev + 1;
    if (t < minTimeMs)
      t = minTimeMs;
    // On failure prev receives the value now stored, so the next round works from another thread's
    // newer time and no two callers get the same one. Relaxed order is enough because no other
    // data depends on this counter.
    if (last.compare_exchange_weak(prev, t, std::memory_order_relaxed))
      return t;
  }
}

// key and keyName belong together: the name means something only while key is set. Signing reads
// these fields without a lock.
struct KeyChain::Impl {
  crypto::PkeyPtr key;   // null: DigestSha256 only
  Name keyName;
  std::optional<Buffer> fixedNonce;
  std::optional<uint64_t> fixedTime;

  // Which method the signer asks for; an unknown key is an error, not a silent fallback. A key
  // made at run time comes back in eph.
  Status resolve(const SigningInfo& info, Method& out, std::shared_ptr<EphemeralKey>& eph) const {
    switch (info.getSignerType()) {
    case SigningInfo::SIGNER_TYPE_NULL:
      // With no signer named, the loaded key is used if there is one, else the digest.
      out = key ? Method::Ecdsa : Method::Digest;
      return Status::OK();
    case SigningInfo::SIGNER_TYPE_SHA256:
      out = Method::Digest;
      return Status::OK();
    case SigningInfo::SIGNER_TYPE_ID:
    case SigningInfo::SIGNER_TYPE_KEY: {
      const Name& n = info.getSignerName();
      // Tested before any key lookup, so this name selects the digest even when a key is loaded.
      if (n == digestSha256KeyName()) {
        out = Method::Digest;
        return Status::OK();
      }
      // Run-time keys are found only by exact name and only for the KEY type. The assignment
      // inside the condition is intended: eph stays null otherwise, which tells sign to use the
      // loaded key.
      if (info.getSignerType() == SigningInfo::SIGNER_TYPE_KEY && (eph = findEphemeral(n))) {
        out = Method::Ecdsa;
        return Status::OK();
      }
      // A KEY signer must equal the key name, while an ID signer needs only to be a prefix of it:
      // identity /alice selects a key named /alice/KEY/1.
      bool match = key && (info.getSignerType() == SigningInfo::SIGNER_TYPE_KEY ? n == keyName
                                                                                : n.isPrefixOf(keyName));
      if (!match)
        return Status::error(Status::Code::Unsupported, "no signing key for " + n.toUri());
      out = Method::Ecdsa;
      return Status::OK();
    }
    }
    return Status::error(Status::Code::Unsupported, "unknown signer type");
  }
};

KeyChain::KeyChain() : m_impl(new Impl) {
  // No home directory or no key file is a normal case and quietly leaves the chain on digests.
  std::string pem = defaultKeyPath();
  if (pem.empty() || !fileExists(pem))
    return;
  Name keyName;
  crypto::PkeyPtr key;
  // Name and key are read into locals and stored together at the end, so a failure of either
  // leaves no half-loaded key.
  Status st = readKeyName(pem, keyName);
  if (st)
    st = crypto::readPrivateKeyPem(pem, key);
  // Said once per process: a program makes a key chain for every connection.
  static std::atomic<bool> warnedUnusable{false}, warnedMode{false};
  if (!st) {
    // Signing still works (DigestSha256); the user must know the key is not used.
    if (!warnedUnusable.exchange(true))
      util::writeErrorLine("KeyChain: default key not used, signing with DigestSha256: " + st.message());
    return;
  }
  struct stat sb;
  // 077 picks out the group and other permission bits: 0644 leaves 044 and warns, 0600 leaves 0.
  // The key is used either way.
  if (::stat(pem.c_str(), &sb) == 0 && (sb.st_mode & 077) != 0 && !warnedMode.exchange(true))
    util::writeErrorLine("KeyChain: warning: " + pem + " is accessible to other users (want mode 0600)");
  m_impl->key = std::move(key);
  m_impl->keyName = keyName;
}

KeyChain::KeyChain(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

KeyChain::~KeyChain() = default;

std::string KeyChain::defaultKeyPath() {
  std::string home = homeDir();
  // Empty means that no home directory is known; the constructor and generateKeyFile both test for
  // it.
  if (home.empty())
    return std::string();
  return home + "/.ndn/ndnsocks-key.pem";
}

std::string KeyChain::keyNamePath(const std::string& pemPath) {
  const std::string ext = ".pem";
  // "k.pem" becomes "k.name" and "k" becomes "k.name" too. The strict size test means a bare
  // ".pem" is not treated as an extension and becomes ".pem.name".
  if (pemPath.size() > ext.size() && pemPath.compare(pemPath.size() - ext.size(), ext.size(), ext) == 0)
    return pemPath.substr(0, pemPath.size() - ext.size()) + ".name";
  return pemPath + ".name";
}

Status KeyChain::readKeyName(const std::string& pemPath, Name& out) {
  std::string path = keyNamePath(pemPath);
  std::ifstream in(path);
  if (!in)
    return Status::error(Status::Code::IoError, "cannot read key name file " + path);
  std::string text;
  std::getline(in, text);
  // getline removes the newline but not a carriage return or trailing blanks, which would
  // otherwise become part of the name. Lines after the first are ignored.
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.pop_back();
  Name n;
  Status st = Name::fromUri(text, n);
  if (!st || n.empty())
    return Status::malformed("bad key name in " + path);
  out = n;
  return Status::OK();
}

// Goes through the private constructor, so the user's default key is not looked up. out is set
// only when the key has loaded.
Status KeyChain::fromKeyFile(const std::string& pemPath, const Name& keyName, std::unique_ptr<KeyChain>& out) {
  if (!keyName.isValid() || keyName.empty())
    return Status::error(Status::Code::Unsupported, "a key needs a non-empty name");
  std::unique_ptr<Impl> impl(new Impl);
  Status st = crypto::readPrivateKeyPem(pemPath, impl->key);
  if (!st)
    return st;
  impl->keyName = keyName;
  out.reset(new KeyChain(std::move(impl)));
  return Status::OK();
}

Status KeyChain::generateKeyFile(const std::string& pemPath, const Name& keyName) {
  if (pemPath.empty())
    return Status::error(Status::Code::Unsupported, "no key file path (is HOME set?)");
  if (!keyName.isValid() || keyName.empty())
    return Status::error(Status::Code::Unsupported, "a key needs a non-empty name");
  // Done before the key is generated, so an unusable directory is reported early.
  Status st = ensureDirectory(parentOf(pemPath));
  if (!st)
    return st;
  crypto::PkeyPtr key;
  st = crypto::generateEcKey(key);
  if (!st)
    return st;
  st = crypto::writePrivateKeyPem(key.get(), pemPath);
  if (!st)
    return st;
  return writeTextFile(keyNamePath(pemPath), keyName.toUri() + "\n");
}

bool KeyChain::hasDefaultKey() const { return m_impl->key != nullptr; }

const Name& KeyChain::getDefaultKeyName() const {
  // Static so that the returned reference stays valid after the call.
  static const Name none;
  return m_impl->key ? m_impl->keyName : none;
}

// A failed encoding also gives an empty buffer, because publicKeyDer leaves none of its output
// behind on error.
Buffer KeyChain::getPublicKey() const {
  Buffer der;
  if (m_impl->key)
    crypto::publicKeyDer(m_impl->key.get(), der);
  return der;
}

void KeyChain::setFixedSignatureFieldsForTesting(std::optional<Buffer> nonce, std::optional<uint64_t> timeMs) {
  m_impl->fixedNonce = std::move(nonce);
  m_impl->fixedTime = timeMs;
}

Status KeyChain::sign(Data& data, const SigningInfo& info) {
  Method method = Method::Digest;
  std::shared_ptr<EphemeralKey> eph;
  Status st = m_impl->resolve(info, method, eph);
  if (!st)
    return st;
  SignatureInfo sigInfo(method == Method::Ecdsa ? tlv::SignatureSha256WithEcdsa : tlv::DigestSha256);
  // A run-time key takes precedence over the loaded one, here and in the choice of signing key
  // below; the two must agree or the locator would name the wrong key.
  if (method == Method::Ecdsa)
    sigInfo.setKeyLocator(eph ? eph->name : m_impl->keyName);
  // Must come before the signed portion is extracted, since that portion covers the SignatureInfo.
  data.setSignatureInfo(sigInfo);
  Buffer sig;
  st = signPortion(method, eph ? eph->key.get() : m_impl->key.get(), data.extractSignedPortion(), sig);
  if (!st)
    return st;
  data.setSignatureValue(sig);
  return Status::OK();
}

Status KeyChain::sign(Interest& interest, const SigningInfo& info) { return sign(interest, info, 0); }

Status KeyChain::sign(Interest& interest, const SigningInfo& info, uint64_t minTimeMs) {
  Method method = Method::Digest;
  std::shared_ptr<EphemeralKey> eph;
  Status st = m_impl->resolve(info, method, eph);
  if (!st)
    return st;
  // The parameters digest must end the name of a signed Interest: drop one found elsewhere
  // (it is re-added last).
  const Name& name = interest.getName();
  // The bound skips the last component, where the digest belongs: /a/<digest> is left alone. For
  // /a/<digest>/b the name becomes /a/b, with every digest component removed.
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i].type() == tlv::ParametersSha256DigestComponent) {
      Name stripped;
      for (const auto& c : name)
        if (c.type() != tlv::ParametersSha256DigestComponent)
          stripped.append(c);
      interest.setName(stripped);
      break;
    }
  }
  // Gives an Interest without parameters empty ones, before the signed portion is taken.
  if (!interest.hasParameters())
    interest.setParameters(nullptr, 0);

  Buffer nonce(SIGNATURE_NONCE_SIZE);
  if (m_impl->fixedNonce) {
    nonce = *m_impl->fixedNonce;
  } else {
    st = crypto::randomBytes(nonce.data(), nonce.size());
    if (!st)
      return st;
  }
  // A fixed time bypasses the shared counter and does not advance it.
  uint64_t timeMs = m_impl->fixedTime ? *m_impl->fixedTime : nextSignatureTime(minTimeMs);

  bool ecdsa = method == Method::Ecdsa;
  const Name* keyName = eph ? &eph->name : &m_impl->keyName;
  Block sigInfo = makeInterestSignatureInfo(ecdsa ? tlv::SignatureSha256WithEcdsa : tlv::DigestSha256,
                                            ecdsa ? keyName : nullptr, nonce, timeMs);
  // The signed portion includes the InterestSignatureInfo, so it goes in first with an empty value.
  interest.setSignature(sigInfo, Block(tlv::InterestSignatureValue));
  Buffer sig;
  st = signPortion(method, eph ? eph->key.get() : m_impl->key.get(), interest.extractSignedPortion(), sig);
  if (!st)
    return st;
  // The same sigInfo goes in again, so the bytes that were signed are the bytes that are sent.
  interest.setSignature(sigInfo, Block(tlv::InterestSignatureValue, std::move(sig)));
  return Status::OK();
}

// Uses no key, so a match shows that the packet is intact, not who made it. The length of the
// value is checked first so that memcmp stays within it.
bool KeyChain::verifyDigestSha256(const Data& data) {
  const Block& w = data.wireEncode();
  wire::DataParts parts;
  wire::SigInfoFields f;
  if (!w.isValid() || !wire::splitData(w.wire(), w.size(), parts) ||
      !wire::parseSignatureInfo(parts.sigInfo.value, parts.sigInfo.length, f) || f.type != tlv::DigestSha256 ||
      parts.sigValue.length != crypto::SHA256_SIZE)
    return false;
  crypto::Sha256 h;
  h.update(parts.signedBegin, static_cast<size_t>(parts.signedEnd - parts.signedBegin));
  uint8_t digest[crypto::SHA256_SIZE];
  return h.finish(digest) && std::memcmp(digest, parts.sigValue.value, crypto::SHA256_SIZE) == 0;
}

// ECDSA is checked only against the loaded key, so signatures by run-time keys give false here. A
// missing KeyLocator name is refused as well, not taken to mean the loaded key.
bool KeyChain::verify(const Data& data) const {
  const Block& w = data.wireEncode();
  wire::DataParts parts;
  wire::SigInfoFields f;
  if (!w.isValid() || !wire::splitData(w.wire(), w.size(), parts) ||
      !wire::parseSignatureInfo(parts.sigInfo.value, parts.sigInfo.length, f))
    return false;
  if (f.type == tlv::DigestSha256)
    return verifyDigestSha256(data);
  if (f.type != tlv::SignatureSha256WithEcdsa || !m_impl->key || !f.keyName || *f.keyName != m_impl->keyName)
    return false;
  return crypto::ecdsaVerify(m_impl->key.get(), parts.signedBegin,
                             static_cast<size_t>(parts.signedEnd - parts.signedBegin), parts.sigValue.value,
                             parts.sigValue.length);
}

namespace {

// Common first step for signed Interests. sigInfo and sigValue are optional, so both must be
// present before anything dereferences them; callers may use them freely after a true result.
bool splitSignedInterest(const Interest& interest, wire::InterestParts& parts, wire::SigInfoFields& f) {
  const Block& w = interest.wireEncode();
  return w.isValid() && wire::splitInterest(w.wire(), w.size(), parts) && parts.sigInfo && parts.sigValue &&
         wire::paramsDigestMatches(parts) &&
         wire::parseSignatureInfo(parts.sigInfo->value, parts.sigInfo->length, f);
}

} // namespace

bool KeyChain::verifyDigestSha256(const Interest& interest) {
  wire::InterestParts parts;
  wire::SigInfoFields f;
  if (!splitSignedInterest(interest, parts, f) || f.type != tlv::DigestSha256 ||
      parts.sigValue->length != crypto::SHA256_SIZE)
    return false;
  crypto::Sha256 h;
  uint8_t digest[crypto::SHA256_SIZE];
  // The signed portion is fed to the hash directly, with no joined copy made here.
  return wire::hashInterestSignedPortion(parts, h) && h.finish(digest) &&
         std::memcmp(digest, parts.sigValue->value, crypto::SHA256_SIZE) == 0;
}

bool KeyChain::verify(const Interest& interest) const {
  wire::InterestParts parts;
  wire::SigInfoFields f;
  if (!splitSignedInterest(interest, parts, f))
    return false;
  if (f.type == tlv::DigestSha256)
    return verifyDigestSha256(interest);
  if (f.type != tlv::SignatureSha256WithEcdsa || !m_impl->key || !f.keyName || *f.keyName != m_impl->keyName)
    return false;
  // ecdsaVerify takes one contiguous message, so the signed portion is first collected into a
  // buffer. An empty result counts as a failed check.
  Buffer portion = wire::interestSignedPortion(parts);
  return !portion.empty() && crypto::ecdsaVerify(m_impl->key.get(), portion.data(), portion.size(),
                                                 parts.sigValue->value, parts.sigValue->length);
}

} // namespace security
} // namespace ndn
