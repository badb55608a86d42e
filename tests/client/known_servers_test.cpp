// The known-servers file and the client's judgement of server keys, on real files and keys.
#include "client/known_servers.hpp"
#include "client/server_pin.hpp"
#include "ndn/security/crypto.hpp"
#include "ndn/security/key-fingerprint.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <dirent.h>

using namespace client;
namespace crypto = ndn::security::crypto;

namespace {

// Gives each test its own directory and deletes it with its contents at the end, so no pins carry
// over between tests.
class TempDir {
public:
  TempDir()
  {
    // mkdtemp replaces the X characters in place, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/trust-known-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    EXPECT_NE(d, nullptr);
    m_path = d ? d : "";
  }
  ~TempDir()
  {
    // An empty path means mkdtemp failed and there is nothing to delete.
    if (!m_path.empty())
      std::system(("rm -rf '" + m_path + "'").c_str());
  }
  const std::string& path() const { return m_path; }

private:
  std::string m_path;
};

// Returns only the public half, DER encoded; the private key is freed on return, as these tests
// never sign.
ndn::Buffer new_key()
{
  crypto::PkeyPtr key;
  EXPECT_TRUE(crypto::generateEcKey(key).ok());
  ndn::Buffer spki;
  EXPECT_TRUE(crypto::publicKeyDer(key.get(), spki).ok());
  return spki;
}

std::string fp(const ndn::Buffer& spki) { return ndn::security::keyFingerprint(spki); }

std::string slurp(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const std::string& path, const std::string& text, mode_t mode = 0644)
{
  // The temporary stream closes at the end of this statement, so the text is on file before the
  // mode changes. The explicit chmod makes the mode exact, whatever the umask.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// readdir promises no order, so compare the result only when at most one name is expected. A
// directory that cannot be opened gives an empty list.
std::vector<std::string> dir_entries(const std::string& dir)
{
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = d ? ::readdir(d) : nullptr)
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
      out.push_back(e->d_name);
  if (d)
    ::closedir(d);
  return out;
}

// Well-formed fingerprints of 64 hex digits that were not computed from a key; enough where only
// text is parsed or compared.
const std::string A(64, 'a');
const std::string B(64, 'b');

} // namespace

TEST(KnownServersParse, LinesTable)
{
  // entry marks a usable pin and problem a line that should have been one; comments and blank
  // lines are neither. A faulty line still reports its first word as prefix, which lets a check
  // tie the fault to a server. The last three rows have 63 digits, 64 characters with a non-hex
  // "g", and 66 digits.
  struct Case {
    std::string line;
    bool entry;
    std::string prefix;
    std::string fingerprint;
    bool problem;
  } cases[] = {
      {"/srv " + A, true, "/srv", A, false},
      {"  /srv\t" + A + "  ", true, "/srv", A, false},
      {"/srv sha256:" + std::string(64, 'A'), true, "/srv", A, false},
      {"# /srv " + A, false, "", "", false},
      {"   # indented comment", false, "", "", false},
      {"", false, "", "", false},
      {"/srv", false, "/srv", "", true},
      {"/srv " + A + " extra", false, "/srv", "", true},
      {"srv " + A, false, "srv", "", true},
      {"/srv " + A.substr(1), false, "/srv", "", true},
      {"/srv " + A.substr(1) + "g", false, "/srv", "", true},
      {"/srv " + A + "aa", false, "/srv", "", true},
  };
  for (const Case& c : cases) {
    std::vector<KnownServerLine> lines = parse_known_servers(c.line + "\n");
    // The closing newline must not yield a second, empty line. ASSERT stops the test here because
    // lines[0] would be out of range on an empty result.
    ASSERT_EQ(lines.size(), 1u) << c.line;
    const KnownServerLine& l = lines[0];
    EXPECT_EQ(l.entry, c.entry) << c.line;
    EXPECT_EQ(l.prefix, c.prefix) << c.line;
    EXPECT_EQ(l.fingerprint, c.fingerprint) << c.line;
    EXPECT_EQ(!l.problem.empty(), c.problem) << c.line << ": " << l.problem;
    EXPECT_EQ(l.text, c.line);
    EXPECT_EQ(l.number, 1);
  }
}

TEST(KnownServersParse, NumbersLinesAndStripsCarriageReturns)
{
  // Four lines: two end in CRLF, the blank one in LF and the last in nothing. The comment and the
  // blank line still count, so /b is number 4, the number an editor would show.
  std::vector<KnownServerLine> lines = parse_known_servers("# head\r\n/a " + A + "\r\n\n/b " + B);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].number, 2);
  EXPECT_TRUE(lines[1].entry);
  EXPECT_EQ(lines[1].text, "/a " + A);
  EXPECT_EQ(lines[3].number, 4);
  EXPECT_EQ(lines[3].prefix, "/b");
  EXPECT_EQ(lines[3].fingerprint, B);
}

TEST(KnownServersFile, FirstUseSameKeyChangedKey)
{
  TempDir dir;
  std::string path = dir.path() + "/sub/known";  // the directory is made on first use
  KnownServers known(path);
  std::string k1 = fp(new_key()), k2 = fp(new_key());

  PinCheck first = known.check("/srv", k1);
  EXPECT_EQ(first.outcome, PinOutcome::Remembered) << first.trace;
  EXPECT_EQ(slurp(path), "/srv " + k1 + "\n");
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/sub").c_str(), &sb), 0);
  // Only the group and other bits are tested; the owner's bits are left open.
  EXPECT_EQ(sb.st_mode & 0077, 0u);

  PinCheck same = known.check("/srv", k1);
  EXPECT_EQ(same.outcome, PinOutcome::Match) << same.trace;

  // The refusal must give the user enough to act on: file and line, the pinned key, the offered
  // key and which line to delete if the change is genuine.
  PinCheck changed = known.check("/srv", k2);
  EXPECT_EQ(changed.outcome, PinOutcome::Refused);
  EXPECT_NE(changed.trace.find(path + ":1"), std::string::npos) << changed.trace;
  EXPECT_NE(changed.trace.find(k1), std::string::npos) << changed.trace;
  EXPECT_NE(changed.trace.find(k2), std::string::npos) << changed.trace;
  EXPECT_NE(changed.trace.find("HAS CHANGED"), std::string::npos) << changed.trace;
  EXPECT_NE(changed.trace.find("delete line 1"), std::string::npos) << changed.trace;
  // Refused, not re-learned: the file still pins the first key.
  EXPECT_EQ(slurp(path), "/srv " + k1 + "\n");
  EXPECT_EQ(known.check("/srv", k2).outcome, PinOutcome::Refused);

  // Another server is learned beside it; the prefix is compared as written.
  EXPECT_EQ(known.check("/srv2", k2).outcome, PinOutcome::Remembered);
  // The new pin goes after the old one, whose line stays unchanged.
  EXPECT_EQ(slurp(path), "/srv " + k1 + "\n/srv2 " + k2 + "\n");
}

TEST(KnownServersFile, DuplicatesCommentsAndMalformedLines)
{
  TempDir dir;
  std::string path = dir.path() + "/known";
  // Line numbers matter below: 1 is the comment, 2 and 3 the /dup lines, 4 and 5 the /two lines, 6
  // the /bad line, 7 the text that is no entry and 8 is blank.
  std::string head = "# pinned by hand\n/dup " + A + "\n/dup " + A + "\n/two " + A + "\n/two " + B +
                     "\n/bad zz\nnot-a-line at all\n\n";
  put(path, head);
  KnownServers known(path);

  // Two lines that agree act as one pin: A matches and B is refused.
  EXPECT_EQ(known.check("/dup", A).outcome, PinOutcome::Match);
  EXPECT_EQ(known.check("/dup", B).outcome, PinOutcome::Refused);

  PinCheck two = known.check("/two", A);
  EXPECT_EQ(two.outcome, PinOutcome::Refused);
  EXPECT_NE(two.trace.find("lines 4 and 5"), std::string::npos) << two.trace;

  // A server whose own line does not read is refused, not learned afresh.
  PinCheck bad = known.check("/bad", A);
  EXPECT_EQ(bad.outcome, PinOutcome::Refused);
  EXPECT_NE(bad.trace.find(path + ":6"), std::string::npos) << bad.trace;
  // None of the checks so far may have touched the file, so it is compared byte for byte.
  EXPECT_EQ(slurp(path), head);

  // Learning a new server keeps every other line as it was, comments and bad lines too.
  EXPECT_EQ(known.check("/new", B).outcome, PinOutcome::Remembered);
  EXPECT_EQ(slurp(path), head + "/new " + B + "\n");
}

TEST(KnownServersFile, RewriteIsAtomicAndPrivate)
{
  TempDir dir;
  std::string path = dir.path() + "/known";
  // Starts out readable by everyone, so the 0600 expected below shows that a rewrite tightens the
  // mode instead of copying it.
  put(path, "/old " + A + "\n", 0644);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  KnownServers known(path);
  ASSERT_EQ(known.check("/srv", B).outcome, PinOutcome::Remembered);
  // The inode numbers can be compared because a replacement file exists beside the old one before
  // the rename, so the two cannot share a number.
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // A new file renamed over the old one: a reader holding the old one reads it whole.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"known"}) << "temporary file left behind";

  // A file that cannot be made (no directory can be made under /proc, not even by root): the
  // key is taken for this connection only, with a warning, as SSH does.
  KnownServers locked("/proc/ndnsocks-trust-test/known");
  PinCheck c = locked.check("/srv", A);
  EXPECT_EQ(c.outcome, PinOutcome::Unsaved);
  EXPECT_NE(c.trace.find("cannot be remembered"), std::string::npos) << c.trace;

  // A file that exists but cannot be read: the key cannot be checked, so it is refused.
  put(dir.path() + "/notadir", "");
  // A path that runs through a regular file fails with ENOTDIR, not with the "no such file" of a
  // first use. It fails for root too, whom permission bits would not stop.
  KnownServers unreadable(dir.path() + "/notadir/known");
  PinCheck u = unreadable.check("/srv", A);
  EXPECT_EQ(u.outcome, PinOutcome::Refused);
  EXPECT_NE(u.trace.find("cannot be checked"), std::string::npos) << u.trace;
  EXPECT_EQ(slurp(dir.path() + "/notadir"), "");
}

// Eight threads share one KnownServers, each with its own prefix and key. Each check may have to
// add a line to the same file, so an unguarded read and rewrite would drop a pin that another
// thread had just saved.
TEST(KnownServersFile, TunnelsOfOneClientLearnAtOnce)
{
  TempDir dir;
  std::string path = dir.path() + "/known";
  KnownServers known(path);
  constexpr int kThreads = 8;
  // Filled before any thread starts; the threads only read it, so it needs no lock.
  std::vector<std::string> keys;
  for (int i = 0; i < kThreads; ++i)
    keys.push_back(fp(new_key()));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // The first round learns the key and the later ones look it up while other threads may still
      // be adding theirs.
      for (int round = 0; round < 5; ++round)
        EXPECT_NE(known.check("/srv" + std::to_string(i), keys[i]).outcome, PinOutcome::Refused);
    });
  for (auto& t : threads)
    t.join();
  std::vector<KnownServerLine> lines = parse_known_servers(slurp(path));
  // Fewer lines would mean a lost pin, more would mean one learned twice.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads));
  for (int i = 0; i < kThreads; ++i)
    EXPECT_EQ(known.check("/srv" + std::to_string(i), keys[i]).outcome, PinOutcome::Match);
}

TEST(ServerPinTest, PinnedKeyOverridesTheFile)
{
  TempDir dir;
  ndn::Buffer k1 = new_key(), k2 = new_key();
  auto known = std::make_shared<KnownServers>(dir.path() + "/known");
  std::string why, note;

  // Both pins in this test share one KnownServers, which shows whether the explicit key leaves a
  // mark on the file.
  ServerPin pinned(fp(k1), known);
  EXPECT_TRUE(pinned.judge("/srv", k1, why, note)) << why;
  EXPECT_NE(note.find("--server-key"), std::string::npos) << note;
  EXPECT_FALSE(pinned.judge("/srv", k2, why, note));
  EXPECT_NE(why.find(fp(k2)), std::string::npos) << why;
  EXPECT_NE(why.find(fp(k1)), std::string::npos) << why;
  // A pinned key is not written to the file.
  EXPECT_TRUE(dir_entries(dir.path()).empty());

  // The file has no /srv entry yet, so k2, refused above, is learned here, and k1, accepted above,
  // is then refused as a change.
  ServerPin learned("", known);
  EXPECT_TRUE(learned.judge("/srv", k2, why, note)) << why;
  EXPECT_NE(note.find("remembered"), std::string::npos) << note;
  EXPECT_FALSE(learned.judge("/srv", k1, why, note));
  EXPECT_NE(why.find("HAS CHANGED"), std::string::npos) << why;
}

TEST(ServerPinTest, ServerKeyValueForms)
{
  TempDir dir;
  ndn::Buffer spki = new_key();
  std::string want = fp(spki);
  std::string pem;
  ASSERT_TRUE(ndn::security::publicKeyPem(spki, pem).ok());
  put(dir.path() + "/srv.pem", pem);
  // The fingerprint comes first and a key name follows, so only the first word may be read.
  put(dir.path() + "/srv.fp", want + "  /srv/KEY/1\n");
  {
    // The inner scope closes the stream, so the DER bytes are written out before parse_server_key
    // opens the file.
    std::ofstream der(dir.path() + "/srv.der", std::ios::binary);
    der.write(reinterpret_cast<const char*>(spki.data()), static_cast<std::streamsize>(spki.size()));
  }
  put(dir.path() + "/junk", "hello\n");

  std::string upper;
  for (char c : want)
    upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string colons;
  // A colon goes before each pair but the first: "abcd" becomes "ab:cd", and 64 digits become 32
  // pairs with 31 colons.
  for (size_t i = 0; i < want.size(); i += 2)
    colons += (i ? ":" : "") + want.substr(i, 2);

  // Every spelling and file format must come out as the same plain lower-case fingerprint.
  for (const std::string& v : {want, "sha256:" + want, upper, colons, dir.path() + "/srv.pem",
                               dir.path() + "/srv.fp", dir.path() + "/srv.der"}) {
    std::string got;
    ndn::Status st = parse_server_key(v, got);
    EXPECT_TRUE(st.ok()) << v << ": " << st.message();
    EXPECT_EQ(got, want) << v;
  }
  // In turn: too short, two digits missing, a file that holds no key, and a path that does not
  // exist.
  for (const std::string& v : {std::string("abc"), want.substr(2), dir.path() + "/junk", dir.path() + "/none"}) {
    std::string got;
    EXPECT_FALSE(parse_server_key(v, got).ok()) << v;
  }
}
