// KeyChain: DigestSha256 and ECDSA signing and verification of Data and signed Interests, key
// files, default key from HOME, SignatureTime ordering.
#include "ndn/security/key-chain.hpp"
#include "ndn/security/crypto.hpp"
#include "temp_home.hpp"
#include "vectors.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>
#include <set>
#include <sys/stat.h>
#include <thread>

using namespace ndn;

namespace {

Data decodeData(const Buffer& wire) {
  Data d;
  Status st = Data::decode(wire.data(), wire.size(), d);
  EXPECT_TRUE(st.ok()) << st.message();
  return d;
}

Buffer wireOf(const Data& d) { return d.wireEncode().wireBuffer(); }

// The decoded Data, or nullopt when the bytes no longer decode.
std::optional<Data> tryDecode(const Buffer& wire) {
  Data d;
  if (!Data::decode(wire.data(), wire.size(), d).ok())
    return std::nullopt;
  return d;
}

Data makeSegment(size_t contentSize) {
  Data d(Name("/aaa/nfd/vpn/server0/17000000000/1"));
  Buffer content(contentSize);
  for (size_t k = 0; k < content.size(); ++k)
    content[k] = static_cast<uint8_t>(k % 251);
  d.setContent(content.data(), content.size());
  return d;
}

class KeyFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    pem = home.path() + "/keys/test-key.pem";
    ASSERT_TRUE(KeyChain::generateKeyFile(pem, keyName).ok());
    ASSERT_TRUE(KeyChain::fromKeyFile(pem, keyName, ecdsa).ok());
  }
  TempHome home;   // also keeps the user's real default key out of the test
  std::string pem;
  Name keyName{"/test/alice/KEY/%01%02"};
  std::unique_ptr<KeyChain> ecdsa;
  KeyChain digestOnly;   // empty HOME: no default key
};

} // namespace

TEST(KeyChainDigestTest, SigningReproducesVectorBytes) {
  TempHome home;
  KeyChain kc;
  ASSERT_FALSE(kc.hasDefaultKey());
  for (const char* id : {"data-hdr13", "data-hdr13-fresh1000", "data-8012", "data-empty-content", "data-cr-register",
                         "cap-nfd-register-response"}) {
    SCOPED_TRACE(id);
    Buffer vec = testvec::wireOf(id);
    Data ref = decodeData(vec);
    Data d(ref.getName());
    if (ref.getFreshnessPeriod().count() > 0)
      d.setFreshnessPeriod(ref.getFreshnessPeriod());
    d.setContent(ref.getContent().value(), ref.getContent().value_size());
    ASSERT_TRUE(kc.sign(d).ok());   // default signing info, no key: DigestSha256
    EXPECT_EQ(d.getSignatureInfo().getSignatureType(), tlv::DigestSha256);
    EXPECT_FALSE(d.getSignatureInfo().hasKeyLocator());
    EXPECT_EQ(testvec::toHex(wireOf(d)), testvec::toHex(vec));
  }
}

TEST(KeyChainDigestTest, VerifiesVectorsAndRejectsEveryTamperedByte) {
  for (const char* id : {"data-hdr13", "data-8012", "data-cr-register", "cap-nfd-register-response"}) {
    SCOPED_TRACE(id);
    Buffer vec = testvec::wireOf(id);
    EXPECT_TRUE(KeyChain::verifyDigestSha256(decodeData(vec)));
    // Flipping any byte of the name, the content, the signature info or the value must be caught
    // (or make the packet undecodable). Step through the packet, skipping the outer header.
    size_t checked = 0;
    for (size_t i = 4; i < vec.size(); i += 1 + vec.size() / 97) {
      Buffer bad = vec;
      bad[i] ^= 0x01;
      std::optional<Data> d = tryDecode(bad);
      if (!d)
        continue;
      ++checked;
      EXPECT_FALSE(KeyChain::verifyDigestSha256(*d)) << "byte " << i;
    }
    EXPECT_GT(checked, 10u);
  }
}

// Verification covers the bytes as received, including elements the decoder skips.
TEST(KeyChainDigestTest, VerifiesOverReceivedBytesNotAReencoding) {
  auto tlvOf = [](uint32_t type, const Buffer& value) {
    Buffer out;
    tlv::writeVarNumber(out, type);
    tlv::writeVarNumber(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
    return out;
  };
  Buffer name = Name("/a/b").wireEncode().wireBuffer();
  Buffer signedPart = name;
  for (const Buffer& e : {tlvOf(tlv::MetaInfo, {}), tlvOf(252, {0x99}), tlvOf(tlv::Content, {'h', 'i'}),
                          tlvOf(tlv::SignatureInfo, {0x1B, 0x01, 0x00})})
    signedPart.insert(signedPart.end(), e.begin(), e.end());
  Buffer value = signedPart;
  Buffer sig = tlvOf(tlv::SignatureValue, security::crypto::sha256(signedPart.data(), signedPart.size()));
  value.insert(value.end(), sig.begin(), sig.end());
  Buffer wire = tlvOf(tlv::Data, value);

  Data d = decodeData(wire);
  EXPECT_TRUE(KeyChain::verifyDigestSha256(d));
  wire[name.size() + 2 + 2 + 2] ^= 0x01;   // the skipped element's value byte
  EXPECT_FALSE(KeyChain::verifyDigestSha256(decodeData(wire)));
}

TEST(KeyChainDigestTest, WrongTypeOrLengthIsNotADigestSignature) {
  Data d = makeSegment(100);
  SignatureInfo ecdsaInfo(tlv::SignatureSha256WithEcdsa);
  ecdsaInfo.setKeyLocator(Name("/k"));
  d.setSignatureInfo(ecdsaInfo);
  Buffer portion = d.extractSignedPortion();
  d.setSignatureValue(security::crypto::sha256(portion.data(), portion.size()));
  EXPECT_FALSE(KeyChain::verifyDigestSha256(d)) << "a right digest under type 3 is not a DigestSha256 signature";

  d.setSignatureInfo(SignatureInfo(tlv::DigestSha256));
  portion = d.extractSignedPortion();
  Buffer digest = security::crypto::sha256(portion.data(), portion.size());
  digest.pop_back();
  d.setSignatureValue(digest);
  EXPECT_FALSE(KeyChain::verifyDigestSha256(d)) << "31-byte value";
}

TEST_F(KeyFileTest, EcdsaDataSignsAndVerifies) {
  ASSERT_TRUE(ecdsa->hasDefaultKey());
  EXPECT_EQ(ecdsa->getDefaultKeyName(), keyName);
  Data d = makeSegment(8012);
  ASSERT_TRUE(ecdsa->sign(d, ecdsa->getDefaultSigningInfo()).ok());
  const SignatureInfo& si = d.getSignatureInfo();
  EXPECT_EQ(si.getSignatureType(), tlv::SignatureSha256WithEcdsa);
  ASSERT_TRUE(si.hasKeyLocator());
  EXPECT_EQ(si.getKeyLocatorName(), keyName);
  const Block& sv = d.getSignatureValue();
  ASSERT_GE(sv.value_size(), 8u);
  EXPECT_LE(sv.value_size(), 72u);
  EXPECT_EQ(sv.value()[0], 0x30) << "DER SEQUENCE{r, s}";

  Buffer wire = wireOf(d);
  Data received = decodeData(wire);
  EXPECT_TRUE(ecdsa->verify(received));
  EXPECT_FALSE(KeyChain::verifyDigestSha256(received));
  EXPECT_FALSE(digestOnly.verify(received)) << "no public key to check it with";

  // Same key name, other key: must fail.
  std::string otherPem = home.path() + "/other.pem";
  ASSERT_TRUE(KeyChain::generateKeyFile(otherPem, keyName).ok());
  std::unique_ptr<KeyChain> other;
  ASSERT_TRUE(KeyChain::fromKeyFile(otherPem, keyName, other).ok());
  EXPECT_FALSE(other->verify(received));

  // Same key, other key name in the KeyLocator: refused before any math.
  std::unique_ptr<KeyChain> renamed;
  ASSERT_TRUE(KeyChain::fromKeyFile(pem, Name("/test/bob/KEY/1"), renamed).ok());
  EXPECT_FALSE(renamed->verify(received));

  size_t checked = 0;
  for (size_t i = 4; i < wire.size(); i += 1 + wire.size() / 61) {
    Buffer bad = wire;
    bad[i] ^= 0x80;
    std::optional<Data> t = tryDecode(bad);
    if (!t)
      continue;
    ++checked;
    EXPECT_FALSE(ecdsa->verify(*t)) << "byte " << i;
  }
  EXPECT_GT(checked, 30u);
}

TEST_F(KeyFileTest, SignerSelection) {
  struct Case {
    const char* what;
    SigningInfo info;
    bool ok;
    uint32_t type;
  };
  const Case cases[] = {
      {"null -> default key", SigningInfo(), true, tlv::SignatureSha256WithEcdsa},
      {"sha256", SigningInfo::sha256(), true, tlv::DigestSha256},
      {"key by name", SigningInfo(SigningInfo::SIGNER_TYPE_KEY, keyName), true, tlv::SignatureSha256WithEcdsa},
      {"identity prefix of the key", SigningInfo(SigningInfo::SIGNER_TYPE_ID, Name("/test/alice")), true,
       tlv::SignatureSha256WithEcdsa},
      {"digest identity", SigningInfo(SigningInfo::SIGNER_TYPE_ID, Name("/localhost/identity/digest-sha256")), true,
       tlv::DigestSha256},
      {"unknown key", SigningInfo(SigningInfo::SIGNER_TYPE_KEY, Name("/test/alice/KEY/other")), false, 0},
      {"unknown identity", SigningInfo(SigningInfo::SIGNER_TYPE_ID, Name("/test/bob")), false, 0},
  };
  // One packet re-signed case after case: nothing of an earlier signature may linger.
  Data d = makeSegment(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status st = ecdsa->sign(d, c.info);
    EXPECT_EQ(st.ok(), c.ok) << st.message();
    if (st.ok()) {
      EXPECT_EQ(d.getSignatureInfo().getSignatureType(), c.type);
      EXPECT_EQ(d.getSignatureInfo().hasKeyLocator(), c.type != tlv::DigestSha256);
      EXPECT_TRUE(ecdsa->verify(decodeData(wireOf(d))));
    }
  }
  // Without a key, only the digest signers work; the null signer means DigestSha256.
  EXPECT_FALSE(digestOnly.sign(d, SigningInfo(SigningInfo::SIGNER_TYPE_KEY, keyName)).ok());
  ASSERT_TRUE(digestOnly.sign(d).ok());
  EXPECT_EQ(d.getSignatureInfo().getSignatureType(), tlv::DigestSha256);
  EXPECT_TRUE(digestOnly.verify(d));
}

TEST_F(KeyFileTest, SignedInterestBothTypes) {
  struct Case {
    const char* what;
    bool useEcdsa;
    bool withParams;
  };
  for (const Case& c : {Case{"digest, no params", false, false}, Case{"digest, params", false, true},
                        Case{"ecdsa, no params", true, false}, Case{"ecdsa, params", true, true}}) {
    SCOPED_TRACE(c.what);
    KeyChain& kc = c.useEcdsa ? *ecdsa : digestOnly;
    Interest interest(Name("/app/cmd"));
    const uint8_t params[] = {0x80, 0x02, 0xAB, 0xCD};
    if (c.withParams)
      interest.setParameters(params, sizeof(params));
    ASSERT_TRUE(kc.sign(interest).ok());

    const Name& n = interest.getName();
    ASSERT_EQ(n.size(), 3u);
    EXPECT_TRUE(n.at(-1).isParametersSha256Digest());
    ASSERT_TRUE(interest.hasParameters());
    EXPECT_EQ(interest.getParameters().value_size(), c.withParams ? sizeof(params) : 0u);

    // Through the wire and back: the packet decoder checks the parameters digest itself.
    Buffer wire = interest.wireEncode().wireBuffer();
    Interest received;
    ASSERT_TRUE(Interest::decode(wire.data(), wire.size(), received, true).ok());
    SignatureInfo si;
    ASSERT_TRUE(SignatureInfo::decode(received.getSignatureInfo(), si).ok());
    EXPECT_EQ(si.getSignatureType(), c.useEcdsa ? tlv::SignatureSha256WithEcdsa : tlv::DigestSha256);
    EXPECT_EQ(si.hasKeyLocator(), c.useEcdsa);
    ASSERT_TRUE(si.nonce.has_value());
    EXPECT_EQ(si.nonce->size(), 8u);
    ASSERT_TRUE(si.time.has_value());
    uint64_t now = time::toUnixTimestampMs(time::system_clock::now());
    EXPECT_LE(*si.time, now + 1000);
    EXPECT_GE(*si.time + 60000, now);
    EXPECT_TRUE(kc.verify(received));
    EXPECT_EQ(KeyChain::verifyDigestSha256(received), !c.useEcdsa);

    // Any change to a signed name component, the parameters or the signature info breaks it.
    // The digest component is recomputed so that only the signature can catch the change.
    Interest changedName = received;
    changedName.setName(Name("/app/cmX").append(received.getName().at(-1)));
    EXPECT_FALSE(kc.verify(changedName));
    Interest changedParams = received;
    const uint8_t other[] = {0x80, 0x01, 0x00};
    changedParams.setParameters(other, sizeof(other));
    changedParams.setSignature(received.getSignatureInfo(), received.getSignatureValue());
    EXPECT_FALSE(kc.verify(changedParams));
  }
}

TEST(KeyChainInterestTest, DigestComponentEndsUpLastAndAlone) {
  TempHome home;
  KeyChain kc;
  const uint8_t params[] = {0x80, 0x00};
  Interest in(Name("/a/b"));
  in.setParameters(params, sizeof(params));
  // Move the digest component into the middle, as an application-defined position would.
  Name n = in.getName();
  in.setName(Name("/a").append(n.at(-1)).append("b"));
  ASSERT_TRUE(in.getName().at(1).isParametersSha256Digest());
  ASSERT_TRUE(kc.sign(in).ok());
  const Name& signedName = in.getName();
  ASSERT_EQ(signedName.size(), 3u);
  EXPECT_EQ(signedName.getPrefix(-1), Name("/a/b"));
  EXPECT_TRUE(signedName.at(-1).isParametersSha256Digest());
  EXPECT_TRUE(kc.verify(in));
  // Signing twice re-signs, it does not stack a second signature.
  ASSERT_TRUE(kc.sign(in).ok());
  EXPECT_EQ(in.getName().size(), 3u);
  EXPECT_TRUE(KeyChain::verifyDigestSha256(in));
}

TEST(KeyChainTimeTest, SignatureTimeStrictlyIncreasesAcrossKeyChainsAndThreads) {
  TempHome home;
  KeyChain a;   // DigestSha256
  std::string pem = home.path() + "/t.pem";
  ASSERT_TRUE(KeyChain::generateKeyFile(pem, Name("/t/KEY/1")).ok());
  std::unique_ptr<KeyChain> ecdsaChain;
  ASSERT_TRUE(KeyChain::fromKeyFile(pem, Name("/t/KEY/1"), ecdsaChain).ok());
  KeyChain& b = *ecdsaChain;   // one key shared by two threads
  constexpr int kThreads = 4, kPerThread = 200;
  std::vector<std::vector<uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      KeyChain& kc = (t % 2 == 0) ? a : b;
      for (int i = 0; i < kPerThread; ++i) {
        Interest in(Name("/t").appendNumber(tlv::SequenceNumNameComponent, static_cast<uint64_t>(i)));
        if (!kc.sign(in).ok() || !kc.verify(in))
          return;
        SignatureInfo si;
        if (SignatureInfo::decode(in.getSignatureInfo(), si).ok() && si.time)
          seen[t].push_back(*si.time);
      }
    });
  }
  for (auto& th : threads)
    th.join();
  std::set<uint64_t> all;
  for (const auto& v : seen) {
    ASSERT_EQ(v.size(), static_cast<size_t>(kPerThread));
    for (size_t i = 1; i < v.size(); ++i)
      EXPECT_LT(v[i - 1], v[i]);
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread)) << "two signatures shared a SignatureTime";
}

TEST(KeyChainTimeTest, MinimumTimeIsHonoured) {
  TempHome home;
  KeyChain kc;
  uint64_t future = time::toUnixTimestampMs(time::system_clock::now()) + 3600 * 1000;
  Interest in(Name("/x"));
  ASSERT_TRUE(kc.sign(in, SigningInfo(), future).ok());
  SignatureInfo si;
  ASSERT_TRUE(SignatureInfo::decode(in.getSignatureInfo(), si).ok());
  ASSERT_TRUE(si.time.has_value());
  EXPECT_GE(*si.time, future);
  // And the process clock keeps counting from there.
  Interest next(Name("/y"));
  ASSERT_TRUE(kc.sign(next).ok());
  SignatureInfo si2;
  ASSERT_TRUE(SignatureInfo::decode(next.getSignatureInfo(), si2).ok());
  EXPECT_GT(*si2.time, *si.time);
}

TEST(KeyFileIoTest, KeyFileModeNameFileAndDefaultKeyFromHome) {
  TempHome home;
  {
    KeyChain none;
    EXPECT_FALSE(none.hasDefaultKey());
    EXPECT_TRUE(none.getDefaultKeyName().empty());
    EXPECT_TRUE(none.getPublicKey().empty());
  }
  std::string pem = KeyChain::defaultKeyPath();
  EXPECT_EQ(pem, home.path() + "/.ndn/ndnsocks-key.pem");
  EXPECT_EQ(KeyChain::keyNamePath(pem), home.path() + "/.ndn/ndnsocks-key.name");
  Name keyName("/home/user/KEY/v%3D1");
  ASSERT_TRUE(KeyChain::generateKeyFile(pem, keyName).ok());

  struct stat st;
  ASSERT_EQ(::stat(pem.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream nameFile(KeyChain::keyNamePath(pem));
  std::string line;
  std::getline(nameFile, line);
  EXPECT_EQ(line, keyName.toUri());

  KeyChain kc;
  ASSERT_TRUE(kc.hasDefaultKey());
  EXPECT_EQ(kc.getDefaultKeyName(), keyName);
  EXPECT_EQ(kc.getDefaultSigningInfo().getSignerType(), SigningInfo::SIGNER_TYPE_NULL);
  Buffer pub = kc.getPublicKey();
  security::crypto::PkeyPtr parsed;
  EXPECT_TRUE(security::crypto::publicKeyFromDer(pub.data(), pub.size(), parsed).ok());
  Data d = makeSegment(50);
  ASSERT_TRUE(kc.sign(d).ok());
  EXPECT_EQ(d.getSignatureInfo().getSignatureType(), tlv::SignatureSha256WithEcdsa);

  // A second key chain loading the same file verifies the first one's signature.
  KeyChain again;
  EXPECT_TRUE(again.verify(decodeData(wireOf(d))));
  // Regenerating replaces the key: old signatures no longer verify.
  ASSERT_TRUE(KeyChain::generateKeyFile(pem, keyName).ok());
  KeyChain replaced;
  EXPECT_FALSE(replaced.verify(decodeData(wireOf(d))));
}

TEST(KeyFileIoTest, BadKeyFilesAreRefused) {
  TempHome home;
  std::string dir = home.path();
  auto write = [](const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  };
  write(dir + "/garbage.pem", "-----BEGIN PRIVATE KEY-----\nnot base64 at all\n-----END PRIVATE KEY-----\n");
  write(dir + "/empty.pem", "");
  // A valid key of the wrong curve.
  {
    EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    ASSERT_NE(p384, nullptr);
    security::crypto::PkeyPtr holder(p384);
    ASSERT_TRUE(security::crypto::writePrivateKeyPem(p384, dir + "/p384.pem").ok());
  }
  struct Case {
    const char* file;
    Status::Code code;
  };
  for (const Case& c : {Case{"missing.pem", Status::Code::IoError}, Case{"garbage.pem", Status::Code::Malformed},
                        Case{"empty.pem", Status::Code::Malformed}, Case{"p384.pem", Status::Code::Unsupported}}) {
    SCOPED_TRACE(c.file);
    std::unique_ptr<KeyChain> kc;
    Status st = KeyChain::fromKeyFile(dir + "/" + c.file, Name("/k"), kc);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.code(), c.code) << st.message();
    EXPECT_EQ(kc, nullptr);
  }
  std::unique_ptr<KeyChain> kc;
  EXPECT_FALSE(KeyChain::generateKeyFile(dir + "/k.pem", Name()).ok()) << "empty key name";
  EXPECT_FALSE(KeyChain::generateKeyFile(dir + "/no/such/dir/k.pem", Name("/k")).ok());

  // A default key file that does not load leaves the key chain on DigestSha256, not broken.
  ASSERT_EQ(::mkdir((dir + "/.ndn").c_str(), 0700), 0);
  write(dir + "/.ndn/ndnsocks-key.pem", "junk");
  write(dir + "/.ndn/ndnsocks-key.name", "/k\n");
  KeyChain fallback;
  EXPECT_FALSE(fallback.hasDefaultKey());
  Data d = makeSegment(5);
  ASSERT_TRUE(fallback.sign(d).ok());
  EXPECT_TRUE(KeyChain::verifyDigestSha256(d));
}
