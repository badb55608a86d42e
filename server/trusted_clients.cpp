/*
 * Builds a set of key fingerprints from a text file and tests client hellos against it. load reads
 * the file with a size limit and hands the text to parse, which turns both fingerprint lines and
 * PEM blocks into the same fingerprint form. judge computes that form from the hello's key, so one
 * set lookup serves both kinds of entry.
 */
#include "server/trusted_clients.hpp"

#include "ndn/security/key-fingerprint.hpp"

#include <fstream>
#include <sstream>

namespace {

constexpr size_t MAX_FILE_SIZE = 4 * 1024 * 1024;
const char* const kPemBegin = "-----BEGIN PUBLIC KEY-----";
const char* const kPemEnd = "-----END PUBLIC KEY-----";

std::string first_word(const std::string& line)
{
  std::istringstream in(line);
  std::string w;
  in >> w;
  return w;
}

} // namespace

ndn::Status TrustedClients::load(const std::string& path, std::shared_ptr<const TrustedClients>& out)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return ndn::Status::error(ndn::Status::Code::IoError, "cannot read " + path);
  std::string text;
  char buf[4096];
  // The last read usually comes up short and sets the fail state, so gcount decides whether bytes
  // still need appending. The size test ends the loop at most one buffer past the limit.
  while ((in.read(buf, sizeof(buf)) || in.gcount() > 0) && text.size() <= MAX_FILE_SIZE)
    text.append(buf, static_cast<size_t>(in.gcount()));
  if (text.size() > MAX_FILE_SIZE)
    return ndn::Status::error(ndn::Status::Code::TooLarge, path + " is too large for a list of keys");
  return parse(text, path, out);
}

ndn::Status TrustedClients::parse(const std::string& text, const std::string& path,
                                  std::shared_ptr<const TrustedClients>& out)
{
  auto list = std::make_shared<TrustedClients>();
  std::istringstream in(text);
  std::string line, pem;
  bool in_pem = false;
  for (int n = 1; std::getline(in, line); ++n) {
    std::string w = first_word(line);
    std::string where = path + ":" + std::to_string(n) + ": ";
    bool begins = line.find(kPemBegin) != std::string::npos;
    // Once a block has begun, lines go to the PEM text unexamined until the END line, so base64 is
    // never taken for a fingerprint.
    if (in_pem || begins) {
      in_pem = true;
      pem += line + "\n";
      if (line.find(kPemEnd) == std::string::npos)
        continue;
      in_pem = false;
      std::vector<ndn::Buffer> keys;
      ndn::Status st = ndn::security::publicKeysFromPem(pem, keys);
      // The line number in this error is that of the END line, since the block is decoded only
      // there.
      if (!st || keys.size() != 1)
        return ndn::Status::malformed(where + (st ? "no key in the PUBLIC KEY block" : st.message()));
      list->m_fingerprints.insert(ndn::security::keyFingerprint(keys[0]));
      pem.clear();
      continue;
    }
    if (w.empty() || w[0] == '#')
      continue;
    std::string fingerprint;
    if (!ndn::security::parseFingerprint(w, fingerprint))
      return ndn::Status::malformed(where + "\"" + w + "\" is neither a SHA-256 fingerprint nor a PUBLIC KEY block");
    list->m_fingerprints.insert(fingerprint);
  }
  if (in_pem)
    return ndn::Status::malformed(path + ": a PUBLIC KEY block has no END line");
  if (list->m_fingerprints.empty())
    return ndn::Status::malformed(path + " lists no client key");
  // out is set only here, so a failed parse leaves the caller's previous list in place.
  out = std::move(list);
  return ndn::Status::OK();
}

bool TrustedClients::judge(const secure::ClientHello& hello, std::string& why) const
{
  // An unsigned hello has no key to look up, so it is refused before the fingerprint is computed.
  if (!hello.hasIdentity()) {
    why = "unsigned rendezvous (the server requires a trusted client key)";
    return false;
  }
  std::string fingerprint = ndn::security::keyFingerprint(hello.spki);
  if (!trusts(fingerprint)) {
    why = "untrusted client key " + hello.keyName.toUri() + " (fingerprint " + fingerprint + ")";
    return false;
  }
  return true;
}
