// The server's list of trusted client keys: its file forms and its judgement of hellos.
#include "server/trusted_clients.hpp"
#include "ndn/security/crypto.hpp"
#include "ndn/security/key-fingerprint.hpp"

#include <gtest/gtest.h>

namespace crypto = ndn::security::crypto;

namespace {

// Checks TrustedClients against EC keys generated for each run. Key material flows from here as
// DER into a fingerprint, a PEM block or a hello; parse() turns text into a shared read-only list,
// and judge() then accepts a hello or explains its refusal in a string. Parsing must succeed
// before the list is used, since a failed parse leaves the pointer null.
ndn::Buffer new_key()
{
  crypto::PkeyPtr key;
  EXPECT_TRUE(crypto::generateEcKey(key).ok());
  ndn::Buffer spki;
  EXPECT_TRUE(crypto::publicKeyDer(key.get(), spki).ok());
  return spki;
}

std::string pem_of(const ndn::Buffer& spki)
{
  std::string pem;
  EXPECT_TRUE(ndn::security::publicKeyPem(spki, pem).ok());
  return pem;
}

// An empty key gives an unsigned hello, with name, key and signature left unset. The share and
// signature are filler bytes, and judge() is still expected to accept a listed key, so these tests
// do not cover signature verification.
secure::ClientHello hello_with(const ndn::Buffer& spki)
{
  secure::ClientHello h;
  h.share.assign(secure::SHARE_SIZE, 1);
  if (!spki.empty()) {
    EXPECT_TRUE(ndn::Name::fromUri("/alice/KEY/1", h.keyName).ok());
    h.spki = spki;
    h.signature.assign(70, 2);
  }
  return h;
}

} // namespace

TEST(TrustedClientsTest, FileForms)
{
  ndn::Buffer k1 = new_key(), k2 = new_key(), k3 = new_key();
  std::string f1 = ndn::security::keyFingerprint(k1);
  // Mixes the accepted forms in one file: a bare fingerprint followed by a name, a PEM block over
  // several lines, and an indented fingerprint with a "sha256:" prefix, besides a comment and a
  // blank line.
  std::string text = "# clients\n\n" + f1 + " /alice/KEY/1\n" + pem_of(k2) + "  sha256:" +
                     ndn::security::keyFingerprint(k3) + "\n";
  std::shared_ptr<const TrustedClients> list;
  ndn::Status st = TrustedClients::parse(text, "clients", list);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(list->size(), 3u);
  for (const ndn::Buffer& k : {k1, k2, k3})
    EXPECT_TRUE(list->trusts(ndn::security::keyFingerprint(k)));
  EXPECT_FALSE(list->trusts(ndn::security::keyFingerprint(new_key())));
}

TEST(TrustedClientsTest, BadFilesAreRefusedWithTheLine)
{
  std::string pem = pem_of(new_key());
  std::string cut = pem.substr(0, pem.find("-----END"));
  std::string broken = pem;
  // Picks a letter that surely differs from the one there. The inserted "!" characters are outside
  // the base64 alphabet, so the block cannot decode whatever key was generated.
  broken[40] = broken[40] == 'A' ? 'B' : 'A';
  broken.insert(30, "!!!!");
  struct Case {
    std::string text;
    std::string says;
  } cases[] = {
      {"", "lists no client key"},
      {"# only a comment\n", "lists no client key"},
      {std::string(64, 'a') + "\nnot-a-key\n", "clients:2:"},
      {std::string(63, 'a') + "\n", "clients:1:"},
      {cut, "no END line"},
      {broken, "clients:"},
  };
  for (const Case& c : cases) {
    std::shared_ptr<const TrustedClients> list;
    ndn::Status st = TrustedClients::parse(c.text, "clients", list);
    EXPECT_FALSE(st.ok()) << c.text;
    EXPECT_NE(st.message().find(c.says), std::string::npos) << st.message();
    // All or nothing: good lines before the bad one must not yield a partial list.
    EXPECT_FALSE(list);
  }
  std::shared_ptr<const TrustedClients> list;
  EXPECT_FALSE(TrustedClients::load("/nonexistent/clients", list).ok());
}

TEST(TrustedClientsTest, JudgesHellos)
{
  ndn::Buffer trusted = new_key(), other = new_key();
  std::shared_ptr<const TrustedClients> list;
  ASSERT_TRUE(TrustedClients::parse(ndn::security::keyFingerprint(trusted) + "\n", "clients", list).ok());
  std::string why;
  EXPECT_TRUE(list->judge(hello_with(trusted), why)) << why;

  EXPECT_FALSE(list->judge(hello_with(ndn::Buffer()), why));
  EXPECT_NE(why.find("unsigned"), std::string::npos) << why;

  EXPECT_FALSE(list->judge(hello_with(other), why));
  EXPECT_NE(why.find("untrusted client key /alice/KEY/1"), std::string::npos) << why;
  // The refusal gives the fingerprint in the same form that parse() takes as a line of the file.
  EXPECT_NE(why.find(ndn::security::keyFingerprint(other)), std::string::npos) << why;
}
