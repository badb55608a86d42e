// ndn-keytool: makes and shows the user's default signing key (an EC P-256 key in ~/.ndn).
//   ndn-keytool generate [--force] [--file PEM] <key-name>
//   ndn-keytool show
//   ndn-keytool export-pub [--fingerprint] [--file PEM]
// --file names a key file other than the default; export-pub prints the public half as PEM (or
// its SHA-256 fingerprint) for the other end of a tunnel to pin or trust.
// Exit status: 0 done; 1 failure (or, for show, no default key); 2 usage error.
#include "ndn/security/crypto.hpp"
#include "ndn/security/key-chain.hpp"
#include "ndn/security/key-fingerprint.hpp"

#include <cstring>
#include <iostream>
#include <sys/stat.h>

namespace {

int usage() {
  std::cerr << "usage: ndn-keytool generate [--force] [--file PEM] <key-name>\n"
               "       ndn-keytool show\n"
               "       ndn-keytool export-pub [--fingerprint] [--file PEM]\n";
  return 2;
}

int generate(int argc, char** argv) {
  bool force = false;
  const char* keyArg = nullptr;
  std::string path = ndn::KeyChain::defaultKeyPath();
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--force") == 0 || std::strcmp(argv[i], "-f") == 0)
      force = true;
    else if (std::strcmp(argv[i], "--file") == 0 && i + 1 < argc)
      path = argv[++i];
    else if (keyArg == nullptr)
      keyArg = argv[i];
    else
      return usage();
  }
  if (keyArg == nullptr)
    return usage();
  ndn::Name keyName;
  ndn::Status st = ndn::Name::fromUri(keyArg, keyName);
  if (!st || keyName.empty()) {
    std::cerr << "ndn-keytool: bad key name '" << keyArg << "'" << (st ? "" : ": " + st.message()) << "\n";
    return 2;
  }
  if (path.empty()) {
    std::cerr << "ndn-keytool: no home directory (set HOME)\n";
    return 1;
  }
  struct stat sb;
  if (!force && ::stat(path.c_str(), &sb) == 0) {
    // Replacing a key silently would orphan whatever trusts the old one.
    std::cerr << "ndn-keytool: " << path << " exists; use --force to replace it\n";
    return 1;
  }
  st = ndn::KeyChain::generateKeyFile(path, keyName);
  if (!st) {
    std::cerr << "ndn-keytool: " << st.message() << "\n";
    return 1;
  }
  bool isDefault = path == ndn::KeyChain::defaultKeyPath();
  std::cout << (isDefault ? "default key " : "key ") << keyName << " written to " << path << "\n";
  return 0;
}

int show() {
  ndn::KeyChain keyChain;
  if (!keyChain.hasDefaultKey()) {
    std::cout << "no default key (packets are signed with DigestSha256)\n";
    return 1;
  }
  std::cout << keyChain.getDefaultKeyName() << "\n";
  return 0;
}

int exportPub(int argc, char** argv) {
  bool fingerprint = false;
  std::string path = ndn::KeyChain::defaultKeyPath();
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fingerprint") == 0)
      fingerprint = true;
    else if (std::strcmp(argv[i], "--file") == 0 && i + 1 < argc)
      path = argv[++i];
    else
      return usage();
  }
  ndn::security::crypto::PkeyPtr key;
  ndn::Status st = ndn::security::crypto::readPrivateKeyPem(path, key);
  ndn::Buffer spki;
  if (st)
    st = ndn::security::crypto::publicKeyDer(key.get(), spki);
  if (!st) {
    std::cerr << "ndn-keytool: no key at " << path << ": " << st.message()
              << " (make one with: ndn-keytool generate <key-name>)\n";
    return 1;
  }
  if (fingerprint) {
    std::cout << ndn::security::keyFingerprint(spki) << "\n";
    return 0;
  }
  std::string pem;
  st = ndn::security::publicKeyPem(spki, pem);
  if (!st) {
    std::cerr << "ndn-keytool: " << st.message() << "\n";
    return 1;
  }
  std::cout << pem;
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    return usage();
  if (std::strcmp(argv[1], "generate") == 0)
    return generate(argc, argv);
  if (std::strcmp(argv[1], "show") == 0 && argc == 2)
    return show();
  if (std::strcmp(argv[1], "export-pub") == 0)
    return exportPub(argc, argv);
  return usage();
}
