// The server's one key: found, made once and kept, handed to connection processes.
#include "server/server_key.hpp"
#include "ndn/security/key-chain.hpp"
#include "varnel/secure/identity.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

namespace {

// Points HOME at a fresh directory for the length of one test and puts the old value back at the
// end, so that a test finds no keys but those it makes itself. The environment belongs to the
// whole process, so two of these objects have to nest.
class TempHome {
public:
  TempHome()
  {
    char tmpl[] = "/tmp/trust-server-key-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    EXPECT_NE(d, nullptr);
    m_path = d ? d : "";
    // setenv may invalidate the pointer from getenv, so the value is copied before HOME changes.
    // m_had keeps an unset HOME apart from an empty one.
    const char* old = std::getenv("HOME");
    m_had = old != nullptr;
    if (old)
      m_old = old;
    ::setenv("HOME", m_path.c_str(), 1);
  }
  ~TempHome()
  {
    if (m_had)
      ::setenv("HOME", m_old.c_str(), 1);
    else
      ::unsetenv("HOME");
    std::system(("rm -rf '" + m_path + "'").c_str());
  }
  const std::string& path() const { return m_path; }

private:
  std::string m_path, m_old;
  bool m_had = false;
};

// Identifies a key by the fingerprint of its public half. A failed load is recorded as a test
// failure and gives "", so two keys that cannot be read compare equal, but not silently.
std::string fingerprint_of(const std::string& path)
{
  std::shared_ptr<const secure::Identity> id;
  EXPECT_TRUE(secure::Identity::load(path, id).ok()) << path;
  return id ? secure::fingerprint(id->spki()) : "";
}

// key_file alone does not reach a connection process: the setting must also stand in `applied` as
// a "key" entry with the same path.
bool replays_key(const ServerOptions& o, const std::string& path)
{
  for (const auto& nv : o.applied)
    if (nv.first == "key" && nv.second == path)
      return true;
  return false;
}

} // namespace

TEST(ServerKey, MadeOnceAndKeptAcrossStarts)
{
  TempHome home;
  std::string why, note;
  ServerOptions first;
  first.prefix = "/srv";
  ASSERT_TRUE(settle_server_key(first, why, note)) << why;
  std::string path = generated_server_key_path();
  EXPECT_EQ(first.key_file, path);
  EXPECT_TRUE(replays_key(first, path)) << "connection processes would not get the key";
  EXPECT_NE(note.find("made the server key " + path), std::string::npos) << note;
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ndn::Name name;
  ASSERT_TRUE(ndn::KeyChain::readKeyName(path, name).ok());
  EXPECT_EQ(name.toUri(), "/srv/KEY/ndnsocks-server");

  ServerOptions again;
  again.prefix = "/srv";
  // Cleared so that the first start's "made the server key" text cannot be mistaken for the
  // second's.
  note.clear();
  ASSERT_TRUE(settle_server_key(again, why, note)) << why;
  EXPECT_EQ(again.key_file, path);
  EXPECT_EQ(note.find("made"), std::string::npos) << note;
  EXPECT_EQ(fingerprint_of(again.key_file), fingerprint_of(first.key_file));
}

TEST(ServerKey, GivenKeyThenDefaultKeyComeFirst)
{
  TempHome home;
  std::string given = home.path() + "/given.pem";
  ndn::Name n;
  ASSERT_TRUE(ndn::Name::fromUri("/given/KEY/1", n).ok());
  ASSERT_TRUE(ndn::KeyChain::generateKeyFile(given, n).ok());
  std::string why, note;
  ServerOptions o;
  o.prefix = "/srv";
  o.key_file = given;
  ASSERT_TRUE(settle_server_key(o, why, note)) << why;
  EXPECT_EQ(o.key_file, given);
  struct stat sb {};
  // stat must fail here: a given key ends the search before anything is generated.
  EXPECT_NE(::stat(generated_server_key_path().c_str(), &sb), 0) << "a key was made although one was given";

  // With no key given but one at the default path, that one is taken.
  ASSERT_TRUE(ndn::KeyChain::generateKeyFile(ndn::KeyChain::defaultKeyPath(), n).ok());
  ServerOptions d;
  d.prefix = "/srv";
  ASSERT_TRUE(settle_server_key(d, why, note)) << why;
  EXPECT_EQ(d.key_file, ndn::KeyChain::defaultKeyPath());
  EXPECT_TRUE(replays_key(d, d.key_file));
}

TEST(ServerKey, NoPlaceForAKeyIsAWarningAndABrokenKeyAnError)
{
  TempHome home;
  ::setenv("HOME", "/proc/ndnsocks-trust-test", 1);  // nothing can be made there, not even by root
  std::string why, note;
  ServerOptions o;
  o.prefix = "/srv";
  // Having no key is no failure: the call succeeds, leaves key_file empty and puts the warning in
  // the note.
  EXPECT_TRUE(settle_server_key(o, why, note));
  EXPECT_EQ(note.compare(0, 8, "WARNING:"), 0) << note;
  EXPECT_TRUE(o.key_file.empty());

  ::setenv("HOME", home.path().c_str(), 1);
  std::string broken = home.path() + "/broken.pem";
  // The file exists but holds no key, so the call must fail and name the path instead of turning
  // to another key.
  ASSERT_EQ(std::system(("echo not-a-key > '" + broken + "'").c_str()), 0);
  ServerOptions b;
  b.prefix = "/srv";
  b.key_file = broken;
  EXPECT_FALSE(settle_server_key(b, why, note));
  EXPECT_NE(why.find(broken), std::string::npos) << why;
}
