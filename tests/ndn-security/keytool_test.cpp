// ndn-keytool, run as a program with a private HOME.
#include "ndn/security/key-chain.hpp"
#include "ndn/security/key-fingerprint.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace ndn;

namespace {

// Runs the key tool as a child process in a throwaway HOME and checks its exit codes, its printed
// text and the key files it leaves. Each test makes a TempHome, hands its path to keytool() and
// inspects the ToolRun that comes back. Exit code 1 is expected for a well-formed command that
// can't be carried out, 2 for wrong usage. TempHome also sets HOME in the test process, so a
// KeyChain built there finds the key the tool wrote.
struct ToolRun {
  int status = -1;
  std::string output;   // stdout and stderr
};

// The shell splits args into words, so one string can carry several options, while the home path
// is single-quoted and must not contain a quote itself. Status stays -1 if popen fails.
ToolRun keytool(const std::string& home, const std::string& args) {
  std::string cmd = "HOME='" + home + "' " NDN_KEYTOOL " " + args + " 2>&1";
  ToolRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr)
    return r;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
    r.output.append(buf, n);
  int st = ::pclose(p);
  // pclose returns a wait status, not an exit code: exit 2 has to be unpacked with WEXITSTATUS. A
  // tool killed by a signal gives -1, which matches none of the expected codes.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A file that can't be opened yields an empty string rather than an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

} // namespace

TEST(KeyToolTest, GenerateShowAndRefuseToOverwrite) {
  TempHome home;
  ToolRun none = keytool(home.path(), "show");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.output.find("no default key"), std::string::npos) << none.output;

  ToolRun gen = keytool(home.path(), "generate /alice/KEY/1");
  ASSERT_EQ(gen.status, 0) << gen.output;
  std::string pem = home.path() + "/.ndn/ndnsocks-key.pem";
  struct stat st;
  ASSERT_EQ(::stat(pem.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, leaving exactly read and write for the owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home.path() + "/.ndn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "~/.ndn was created open to others";

  // The key text never reaches the terminal.
  std::string key = slurp(pem);
  // Guards the loop below: with an empty or unreadable file it would compare nothing and still
  // pass.
  ASSERT_NE(key.find("PRIVATE KEY"), std::string::npos);
  std::istringstream lines(key);
  std::string line;
  while (std::getline(lines, line)) {
    // Skips the BEGIN and END marker lines and short tails, then looks for the first 16 characters
    // of the remaining lines, so even a partial leak is caught.
    if (line.size() > 16 && line.find("-----") == std::string::npos) {
      EXPECT_EQ(gen.output.find(line.substr(0, 16)), std::string::npos);
    }
  }

  ToolRun show = keytool(home.path(), "show");
  EXPECT_EQ(show.status, 0);
  EXPECT_EQ(show.output, "/alice/KEY/1\n");

  ToolRun again = keytool(home.path(), "generate /alice/KEY/2");
  EXPECT_EQ(again.status, 1);
  // The exit code alone would not show that the old key survived, so the file is compared in full.
  EXPECT_EQ(slurp(pem), key) << "existing key replaced without --force";
  EXPECT_EQ(keytool(home.path(), "show").output, "/alice/KEY/1\n");

  ToolRun forced = keytool(home.path(), "generate --force /alice/KEY/2");
  EXPECT_EQ(forced.status, 0) << forced.output;
  EXPECT_NE(slurp(pem), key);
  EXPECT_EQ(keytool(home.path(), "show").output, "/alice/KEY/2\n");

  // The library's default key chain (same HOME) signs with it.
  KeyChain kc;
  ASSERT_TRUE(kc.hasDefaultKey());
  EXPECT_EQ(kc.getDefaultKeyName(), Name("/alice/KEY/2"));
  Data d(Name("/seg/1"));
  const uint8_t payload[] = {1, 2, 3};
  d.setContent(payload, sizeof(payload));
  ASSERT_TRUE(kc.sign(d, kc.getDefaultSigningInfo()).ok());
  EXPECT_EQ(d.getSignatureInfo().getSignatureType(), tlv::SignatureSha256WithEcdsa);
  EXPECT_EQ(d.getSignatureInfo().getKeyLocatorName(), Name("/alice/KEY/2"));
  EXPECT_TRUE(kc.verify(d));
}

TEST(KeyToolTest, UsageErrors) {
  TempHome home;
  for (const char* args : {"", "generate", "generate /a//b", "generate /", "frobnicate", "show extra",
                           "generate /a /b", "export-pub extra", "export-pub --file"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(keytool(home.path(), args).status, 2);
  }
  struct stat st;
  // stat must fail here, meaning no key file exists after the whole list of bad commands.
  EXPECT_NE(::stat((home.path() + "/.ndn/ndnsocks-key.pem").c_str(), &st), 0) << "a failed command wrote a key";
}

TEST(KeyToolTest, ExportPublicKeyAndFingerprint) {
  TempHome home;
  ToolRun none = keytool(home.path(), "export-pub");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.output.find("ndn-keytool generate"), std::string::npos) << none.output;

  ASSERT_EQ(keytool(home.path(), "generate /srv/KEY/1").status, 0);
  std::string other = home.path() + "/client.pem";
  ToolRun gen = keytool(home.path(), "generate --file " + other + " /alice/KEY/1");
  ASSERT_EQ(gen.status, 0) << gen.output;
  EXPECT_EQ(gen.output, "key /alice/KEY/1 written to " + other + "\n");
  Name otherName;
  ASSERT_TRUE(KeyChain::readKeyName(other, otherName).ok());
  EXPECT_EQ(otherName, Name("/alice/KEY/1"));
  // The default key was made first so that a --file run that touched it would show up as a changed
  // name.
  EXPECT_EQ(keytool(home.path(), "show").output, "/srv/KEY/1\n") << "--file replaced the default key";

  // The PEM printed is the key chain's public key; the fingerprint is its SHA-256.
  ToolRun pem = keytool(home.path(), "export-pub");
  ASSERT_EQ(pem.status, 0) << pem.output;
  EXPECT_EQ(pem.output.find("PRIVATE"), std::string::npos);
  std::vector<Buffer> keys;
  ASSERT_TRUE(security::publicKeysFromPem(pem.output, keys).ok());
  ASSERT_EQ(keys.size(), 1u);
  KeyChain kc;
  EXPECT_EQ(keys[0], kc.getPublicKey());
  ToolRun fp = keytool(home.path(), "export-pub --fingerprint");
  ASSERT_EQ(fp.status, 0);
  EXPECT_EQ(fp.output, security::keyFingerprint(kc.getPublicKey()) + "\n");

  ToolRun otherFp = keytool(home.path(), "export-pub --fingerprint --file " + other);
  ASSERT_EQ(otherFp.status, 0) << otherFp.output;
  EXPECT_NE(otherFp.output, fp.output);
  std::string parsed;
  // The tool ends its output with a newline, which is cut off before parsing.
  EXPECT_TRUE(security::parseFingerprint(otherFp.output.substr(0, otherFp.output.size() - 1), parsed));
}
