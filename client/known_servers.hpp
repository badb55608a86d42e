// KnownServers: the file of server keys this user has seen, like SSH's known_hosts.
//
// One line per server: "<server prefix> <fingerprint>" (the SHA-256 of the server's public key,
// see ndn/security/key-fingerprint.hpp). '#' starts a comment line; blank lines are kept.
// A server met for the first time is remembered by adding its line; a server whose key differs
// from its line is refused, never re-learned: only the user edits a line away. The file is
// rewritten whole through a temporary file and a rename, with mode 0600, so a reader (another
// client) sees the old file or the new one, never half of one.
//
// parse_known_servers is a pure function over the file's text. KnownServers re-reads the file on
// every check, so an edit takes effect at the next tunnel; its check may be called from any
// thread (one mutex orders the tunnels of this process; two client processes that learn the
// same new server at once may each write it, which leaves one correct line).
#pragma once
#include "ndn/status.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace client {

struct KnownServerLine {
  int number = 0;           // 1-based line number in the file
  std::string text;         // the line as it was (kept on rewrite)
  bool entry = false;       // a well-formed "<prefix> <fingerprint>" line
  std::string prefix;       // entry: the server prefix; malformed: its first word, if any
  std::string fingerprint;  // entry: plain lower-case hex
  std::string problem;      // malformed line: what is wrong ("" for entries and comments)
};

// Every line of the file's text, in order.
std::vector<KnownServerLine> parse_known_servers(const std::string& text);

enum class PinOutcome {
  Match,       // the server's line holds this key
  Remembered,  // no line for the server yet: one was added
  Unsaved,     // no line for the server yet, and none could be added: taken for this connection
  Refused,     // the server's line holds another key, or its lines cannot be trusted
};

struct PinCheck {
  PinOutcome outcome = PinOutcome::Refused;
  std::string trace;  // what to say: for Refused, the file, the line, both keys and the fix
};

class KnownServers {
public:
  explicit KnownServers(std::string path);
  const std::string& path() const { return m_path; }
  PinCheck check(const std::string& server_prefix, const std::string& fingerprint);
  // True when the file has a line for the server (where: "file:line").
  bool has_entry(const std::string& server_prefix, std::string& where);

private:
  PinCheck remember(const std::vector<KnownServerLine>& lines, const std::string& server_prefix,
                    const std::string& fingerprint);

  std::string m_path;
  std::mutex m_mutex;
};

// $HOME/.ndn/ndnsocks-known-servers ("" without HOME).
std::string default_known_servers_path();

// Replaces path with text: a temporary file beside it (mode 0600), flushed, renamed over it.
// The directory is made (mode 0700) when missing.
ndn::Status write_file_atomically(const std::string& path, const std::string& text);

} // namespace client
