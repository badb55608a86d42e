// TrustedClients: the client keys a server serves when it requires client keys.
//
// Read from a file that lists keys, one way or another per entry: a line whose first word is a
// SHA-256 fingerprint (the rest of the line is a comment, e.g. the key's name), or a PEM
// "PUBLIC KEY" block as `ndn-keytool export-pub` prints it. '#' starts a comment line. A line
// that is neither is an error (the server does not start), and so is a file that lists no key:
// a typing error must not open or shut the server by accident.
//
// judge is what the rendezvous loop asks about each hello before it forks: an unsigned hello
// and a hello whose key is not listed are refused. The hello's signature has been checked
// before. Immutable after load; any thread.
#pragma once
#include "ndn/status.hpp"
#include "varnel/secure/hello.hpp"

#include <memory>
#include <set>
#include <string>

class TrustedClients {
public:
  static ndn::Status load(const std::string& path, std::shared_ptr<const TrustedClients>& out);
  // The same from the file's text; path names it in errors.
  static ndn::Status parse(const std::string& text, const std::string& path, std::shared_ptr<const TrustedClients>& out);

  size_t size() const { return m_fingerprints.size(); }
  bool trusts(const std::string& fingerprint) const { return m_fingerprints.count(fingerprint) != 0; }
  // False (why) when the hello is unsigned or its key is not listed.
  bool judge(const secure::ClientHello& hello, std::string& why) const;

private:
  std::set<std::string> m_fingerprints;
};
