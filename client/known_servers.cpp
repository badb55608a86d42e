/*
 * Checks a server's fingerprint against the user's file and adds a line for a server not yet in
 * it. Each check reads the file afresh and parses it into numbered lines; the lines naming the
 * server then decide between a match, a refusal and remember, which rewrites the file through
 * write_file_atomically. The parser keeps each line's text beside its verdict, so a rewrite
 * carries comments and malformed lines along. m_mutex is held from the read to the rewrite, so two
 * tunnels cannot overwrite each other's new line.
 */
#include "client/known_servers.hpp"

#include "ndn/security/key-fingerprint.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace client {

namespace {

// A known-servers file holds a line per server: far less than this.
constexpr size_t MAX_FILE_SIZE = 4 * 1024 * 1024;

std::vector<std::string> words_of(const std::string& line)
{
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w)
    out.push_back(w);
  return out;
}

KnownServerLine parse_line(const std::string& text, int number)
{
  KnownServerLine l;
  l.number = number;
  l.text = text;
  std::vector<std::string> w = words_of(text);
  // Words are never empty, so w[0][0] exists. Leading blanks are already gone, so an indented "#"
  // is a comment too. Such lines keep an empty prefix and no problem.
  if (w.empty() || w[0][0] == '#')
    return l;
  // Set before the checks, so that a malformed line still names its server; check then refuses
  // that server instead of learning it as new.
  l.prefix = w[0];
  if (w.size() != 2)
    l.problem = "needs two words, \"<server prefix> <fingerprint>\", has " + std::to_string(w.size());
  else if (w[0][0] != '/')
    l.problem = "the server prefix does not start with \"/\"";
  else if (!ndn::security::parseFingerprint(w[1], l.fingerprint))
    l.problem = "\"" + w[1] + "\" is no SHA-256 fingerprint (64 hex digits)";
  l.entry = l.problem.empty();
  return l;
}

// Reads the whole file; a missing file reads as empty.
ndn::Status read_file(const std::string& path, std::string& out, bool& exists)
{
  out.clear();
  exists = false;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A missing file is the normal state before the first server is remembered. Any other failure
    // has to be an error, or an unreadable file would make every server look new.
    if (errno == ENOENT)
      return ndn::Status::OK();
    return ndn::Status::error(ndn::Status::Code::IoError, "cannot read " + path + ": " + std::strerror(errno));
  }
  exists = true;
  // In small reads: the file is small, and a large zeroed buffer would stay resident per tunnel.
  char buf[4096];
  // The last read usually comes up short and fails while gcount is still above zero. A file of
  // 5000 bytes gives 4096, then 904 from a failed read, then 0, which ends the loop.
  while (in.read(buf, sizeof(buf)) || in.gcount() > 0) {
    out.append(buf, static_cast<size_t>(in.gcount()));
    if (out.size() > MAX_FILE_SIZE)
      break;
  }
  if (out.size() > MAX_FILE_SIZE)
    return ndn::Status::error(ndn::Status::Code::TooLarge, path + " is larger than a known-servers file can be");
  return ndn::Status::OK();
}

// mkdir -p, each new directory private to the user.
bool make_directories(const std::string& dir)
{
  // The search starts at 1 to skip the root slash. "/a/b" makes "/a", then "/a/b" when no slash is
  // left; a part that exists already is passed over.
  for (size_t at = dir.find('/', 1); ; at = dir.find('/', at + 1)) {
    std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return false;
    if (at == std::string::npos)
      return true;
  }
}

std::string where(const std::string& path, int line) { return path + ":" + std::to_string(line); }

PinCheck refused(std::string text) { return PinCheck{PinOutcome::Refused, std::move(text)}; }

std::string changed_text(const std::string& path, const KnownServerLine& l, const std::string& server_prefix,
                         const std::string& fingerprint)
{
  return "WARNING: THE KEY OF SERVER " + server_prefix + " HAS CHANGED: " + where(path, l.number) + " pins " +
         l.fingerprint + ", the server shows " + fingerprint +
         ". Someone may be posing as the server; the connection is refused and nothing was sent. If the server's "
         "key was changed on purpose, delete line " + std::to_string(l.number) + " of " + path +
         " (the next connection remembers the new key) or pin it with --server-key " + fingerprint;
}

} // namespace

std::vector<KnownServerLine> parse_known_servers(const std::string& text)
{
  std::vector<KnownServerLine> out;
  std::istringstream in(text);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    // Strips the carriage return of a file edited with CRLF line ends; a rewrite then writes plain
    // newlines.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    out.push_back(parse_line(line, n));
  }
  return out;
}

KnownServers::KnownServers(std::string path) : m_path(std::move(path)) {}

PinCheck KnownServers::check(const std::string& server_prefix, const std::string& fingerprint)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string text;
  bool exists = false;
  ndn::Status st = read_file(m_path, text, exists);
  if (!st)
    return refused(st.message() + "; the server's key cannot be checked, the connection is refused");
  std::vector<KnownServerLine> lines = parse_known_servers(text);
  const KnownServerLine* found = nullptr;
  for (const KnownServerLine& l : lines) {
    if (l.prefix != server_prefix)
      continue;
    // One malformed line for the server refuses it even if a good line stands elsewhere in the
    // file, since the damaged line may have held a different key.
    if (!l.entry)
      return refused(where(m_path, l.number) + ": the line for server " + server_prefix + " does not read (" +
                     l.problem + "); the connection is refused. Fix or delete the line.");
    if (found == nullptr) {
      found = &l;
      continue;
    }
    // Repeated lines with the same fingerprint are harmless, and the first is the one reported.
    // Different fingerprints leave no way to tell which is right.
    if (found->fingerprint != l.fingerprint)
      return refused(m_path + ": lines " + std::to_string(found->number) + " and " + std::to_string(l.number) +
                     " pin different keys for server " + server_prefix +
                     "; the connection is refused. Keep only the right line.");
  }
  // Reached only when no line at all, well-formed or not, starts with this server's prefix.
  if (found == nullptr)
    return remember(lines, server_prefix, fingerprint);
  if (found->fingerprint != fingerprint)
    return refused(changed_text(m_path, *found, server_prefix, fingerprint));
  return PinCheck{PinOutcome::Match, "server key " + fingerprint + " as pinned at " + where(m_path, found->number)};
}

bool KnownServers::has_entry(const std::string& server_prefix, std::string& at)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string text;
  bool exists = false;
  if (!read_file(m_path, text, exists))
    return true;  // unreadable: as careful as with a line
  for (const KnownServerLine& l : parse_known_servers(text))
    if (l.prefix == server_prefix) {
      at = where(m_path, l.number);
      return true;
    }
  return false;
}

PinCheck KnownServers::remember(const std::vector<KnownServerLine>& lines, const std::string& server_prefix,
                                const std::string& fingerprint)
{
  std::string text;
  // Each line gets its newline back, including a last line that had none, so the new entry starts
  // on a line of its own.
  for (const KnownServerLine& l : lines)
    text += l.text + "\n";
  text += server_prefix + " " + fingerprint + "\n";
  ndn::Status st = write_file_atomically(m_path, text);
  if (!st)
    // As SSH does: this connection goes on, the next one meets the key as new again.
    return PinCheck{PinOutcome::Unsaved, "WARNING: first connection to server " + server_prefix + " (key " +
                                             fingerprint + "), but its key cannot be remembered: " + st.message()};
  return PinCheck{PinOutcome::Remembered, "first connection to server " + server_prefix + ": its key " + fingerprint +
                                              " is remembered at " + where(m_path, static_cast<int>(lines.size()) + 1)};
}

std::string default_known_servers_path()
{
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0')
    return "";
  return std::string(home) + "/.ndn/ndnsocks-known-servers";
}

ndn::Status write_file_atomically(const std::string& path, const std::string& text)
{
  // Together with the process id this gives each call its own temporary name, across threads as
  // well as processes.
  static std::atomic<unsigned> counter{0};
  auto fail = [&](const std::string& what) {
    return ndn::Status::error(ndn::Status::Code::IoError, what + " " + path + ": " + std::strerror(errno));
  };
  size_t slash = path.rfind('/');
  // "known" gives ".", "/known" gives "/", and "/a/known" gives "/a".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat sb {};
  if (::stat(dir.c_str(), &sb) != 0 && !make_directories(dir))
    return fail("cannot make the directory of");
  std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  // O_EXCL fails on an existing file rather than writing into it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail("cannot make a temporary file beside");
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop goes on from done.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      // fail reads errno, so the status is built before close and unlink can change it.
      ndn::Status st = fail("cannot write the new");
      ::close(fd);
      ::unlink(tmp.c_str());
      return st;
    }
    done += static_cast<size_t>(n);
  }
  bool flushed = ::fsync(fd) == 0;
  // The data is flushed before the rename, so a crash cannot leave the real name on a file whose
  // contents never reached the disk. When fsync fails, the condition skips close and the branch
  // below does it; when close itself fails, it is not called again.
  if (!flushed || ::close(fd) != 0) {
    ndn::Status st = fail("cannot flush the new");
    if (!flushed)
      ::close(fd);
    ::unlink(tmp.c_str());
    return st;
  }
  // The temporary file is in the same directory, hence on the same file system, which rename needs
  // to replace the target in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ndn::Status st = fail("cannot rename the new file over");
    ::unlink(tmp.c_str());
    return st;
  }
  return ndn::Status::OK();
}

} // namespace client
