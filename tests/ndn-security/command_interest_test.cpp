// Command Interests: building the v0.3 signed form byte for byte, parsing both forms, and
// surviving truncated and garbled input.
#include "ndn/mgmt/command-interest.hpp"
#include "ndn/security/crypto.hpp"
#include "temp_home.hpp"
#include "v02_command.hpp"
#include "vectors.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace ndn;
using ndn::nfd::ControlParameters;
using ndn::nfd::ParsedCommand;
using testv02::makeV02;
using testv02::nni;

namespace {

// Builds signed management commands, compares them with recorded bytes, and feeds good and damaged
// ones to the parser. Commands go from registerParams through makeCommandInterest and back through
// decoding and parseCommandInterest into a ParsedCommand. Fixing the signature nonce and time in
// the KeyChain before a command is made, and the Interest nonce after it, makes the wire
// repeatable. The parser returns an error only for names that are no command; bad parameters or a
// bad signature leave the Status ok and show in the paramsDecoded and isSigned flags with their
// error texts.
Interest decodeInterest(const Buffer& wire, bool verifyDigest = true) {
  Interest i;
  Status st = Interest::decode(wire.data(), wire.size(), i, verifyDigest);
  EXPECT_TRUE(st.ok()) << st.message();
  return i;
}

// Leaves faceId unset, so a parser that turns an absent field into a zero is caught by the
// has_value() check further down.
ControlParameters registerParams(const char* prefix) {
  ControlParameters cp;
  cp.name = Name(prefix);
  cp.flags = 1;
  return cp;
}

// Members are constructed in declaration order, so the temporary home is in place before the
// KeyChain is created and outlives it.
class CommandInterestTest : public ::testing::Test {
protected:
  TempHome home;      // no default key: DigestSha256, as ndn-cxx with an empty PIB
  KeyChain keyChain;
};

} // namespace

// The full example of a signed rib/register in the wire reference, reproduced byte for byte.
TEST_F(CommandInterestTest, BuildsReferenceExampleExactly) {
  // This has to come before the command is made, because both values are covered by the signature.
  // The time 1700000000000 is the 0000018bcfe56800 near the end of the expected bytes.
  keyChain.setFixedSignatureFieldsForTesting(testvec::fromHex("0102030405060708"), 1700000000000ull);
  Interest cmd;
  ASSERT_TRUE(nfd::makeCommandInterest("rib", "register", registerParams("/example"), keyChain, SigningInfo(), cmd).ok());
  cmd.setNonce(0xA1B2C3D4);   // outside both the signature and the digest
  // The outer length 9c is 156: name 2 + 83, nonce 6, lifetime 4, empty parameters 2, signature
  // info 2 + 23 and signature value 2 + 32. The lifetime 2710 is 10000 ms, and the info holds
  // type, nonce and time as 3 + 10 + 10 bytes.
  const char* expected =
      "059c"
      "0753"
      "08096c6f63616c686f7374" "08036e6664" "0803726962" "08087265676973746572"
      "0810680e070908076578616d706c656c0101"
      "0220005e60f9fb601a1b65c4152e64c4f099f1e3e96785dce5dfae57319d81b2189e"
      "0a04a1b2c3d4" "0c022710" "2400"
      "2c171b01002608010203040506070828080000018bcfe56800"
      "2e20eb145804f832cfd35ad055d4434db99d361adb5e8caa5ad41fc6cab2d55ff1e2";
  EXPECT_EQ(testvec::toHex(cmd.wireEncode()), expected);
  EXPECT_EQ(cmd.getInterestLifetime(), time::milliseconds(10000));
  EXPECT_FALSE(cmd.getCanBePrefix());
  EXPECT_FALSE(cmd.getMustBeFresh());
}

// The ndn-cxx vector writes SignatureTime before SignatureNonce (the live capture has the
// opposite order, as we do). Everything else must agree, and with the vector's order our
// signing path reproduces every byte.
TEST_F(CommandInterestTest, MatchesNdnCxxRegisterVector) {
  Buffer vecWire = testvec::wireOf("cmd-register-v03-sha256");
  Interest vec = decodeInterest(vecWire);
  keyChain.setFixedSignatureFieldsForTesting(testvec::fromHex("0001020304050607"), 1700000000000ull);
  Interest cmd;
  ASSERT_TRUE(nfd::makeCommandInterest("rib", "register", registerParams("/aaa/nfd/vpn/server_base"), keyChain,
                                       SigningInfo(), cmd).ok());
  cmd.setNonce(0x01020304);
  // The last component is left out because it is a digest that also covers the signature info, so
  // the different order of nonce and time changes it.
  EXPECT_EQ(cmd.getName().getPrefix(-1), vec.getName().getPrefix(-1));
  EXPECT_EQ(cmd.getInterestLifetime(), vec.getInterestLifetime());
  EXPECT_EQ(cmd.getParameters(), vec.getParameters());
  // The infos are decoded and compared field by field, since their bytes differ in order although
  // the contents agree.
  SignatureInfo ours, theirs;
  ASSERT_TRUE(SignatureInfo::decode(cmd.getSignatureInfo(), ours).ok());
  ASSERT_TRUE(SignatureInfo::decode(vec.getSignatureInfo(), theirs).ok());
  EXPECT_EQ(ours.getSignatureType(), theirs.getSignatureType());
  EXPECT_EQ(ours.nonce, theirs.nonce);
  EXPECT_EQ(ours.time, theirs.time);
  EXPECT_TRUE(KeyChain::verifyDigestSha256(cmd));
  EXPECT_TRUE(KeyChain::verifyDigestSha256(vec));

  // The vector's own signed portion and signature value, recomputed from its bytes.
  EXPECT_EQ(testvec::toHex(vec.extractSignedPortion()), testvec::toHex(testvec::wireOf("cmd-register-v03-sha256", "signed-portion")));
  // For this signature type the value is the SHA-256 of the signed portion, so hashing the
  // extracted bytes must give the recorded value.
  Buffer portion = vec.extractSignedPortion();
  EXPECT_EQ(testvec::toHex(security::crypto::sha256(portion.data(), portion.size())),
            testvec::toHex(testvec::wireOf("cmd-register-v03-sha256", "signature-value")));

  // Our Interest, given the vector's InterestSignatureInfo and re-signed, is the vector.
  cmd.setSignature(vec.getSignatureInfo(), Block(tlv::InterestSignatureValue));
  Buffer p = cmd.extractSignedPortion();
  cmd.setSignature(vec.getSignatureInfo(), Block(tlv::InterestSignatureValue, security::crypto::sha256(p.data(), p.size())));
  // A match of the whole wire also shows that the digest component in the name followed the new
  // signature.
  EXPECT_EQ(testvec::toHex(cmd.wireEncode()), testvec::toHex(vecWire));
}

// What ndn-cxx's Face sent to a live NFD, rebuilt from its random parts: every byte agrees.
TEST_F(CommandInterestTest, RebuildsCapturedFaceCommandExactly) {
  // The nonce and time are those of the captured packet, and the Interest nonce set below is its
  // third varying part; the rest must follow from the parameters.
  keyChain.setFixedSignatureFieldsForTesting(testvec::fromHex("37f4a81fd6ba0d21"), 1797845121784ull);
  Interest cmd;
  ASSERT_TRUE(nfd::makeCommandInterest("rib", "register", registerParams("/aaa/nfd/vpn/server_base"), keyChain,
                                       SigningInfo(), cmd).ok());
  cmd.setNonce(0x5a255670);
  EXPECT_EQ(testvec::toHex(cmd.wireEncode()), testvec::toHex(testvec::wireOf("cap-face-registerprefix-command")));
}

TEST_F(CommandInterestTest, ParsesNdnCxxAndCapturedAndOwnCommands) {
  keyChain.setFixedSignatureFieldsForTesting(testvec::fromHex("0a0b0c0d0e0f1011"), 1750000000000ull);
  Interest own;
  ASSERT_TRUE(nfd::makeCommandInterest("rib", "register", registerParams("/aaa/nfd/vpn/server_base"), keyChain,
                                       SigningInfo(), own).ok());
  struct Case {
    const char* what;
    Buffer wire;
    uint64_t time;
    const char* nonceHex;
  };
  // The rows cover both orders of nonce and time inside the signature info, and the parser must
  // return the same fields for each.
  const Case cases[] = {
      {"ndn-cxx vector", testvec::wireOf("cmd-register-v03-sha256"), 1700000000000ull, "0001020304050607"},
      {"live capture", testvec::wireOf("cap-face-registerprefix-command"), 1797845121784ull, "37f4a81fd6ba0d21"},
      {"ours", own.wireEncode().wireBuffer(), 1750000000000ull, "0a0b0c0d0e0f1011"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParsedCommand pc;
    ASSERT_TRUE(nfd::parseCommandInterest(decodeInterest(c.wire, false), pc).ok());
    EXPECT_EQ(pc.module, "rib");
    EXPECT_EQ(pc.verb, "register");
    ASSERT_TRUE(pc.paramsDecoded) << pc.paramsError;
    EXPECT_EQ(pc.params.name, Name("/aaa/nfd/vpn/server_base"));
    EXPECT_EQ(pc.params.flags, 1u);
    EXPECT_FALSE(pc.params.faceId.has_value());
    EXPECT_TRUE(pc.isSigned) << pc.signatureError;
    EXPECT_TRUE(pc.isV03);
    EXPECT_EQ(pc.signatureType, tlv::DigestSha256);
    // The signature info of a digest command made here is only type, nonce and time, with no
    // KeyLocator, so the parser reports this fixed name in place of a key.
    EXPECT_EQ(pc.keyName, Name("/localhost/identity/digest-sha256"));
    EXPECT_EQ(pc.timestampMs, c.time);
    EXPECT_EQ(testvec::toHex(pc.signatureNonce), c.nonceHex);
  }
}

TEST_F(CommandInterestTest, EcdsaCommandCarriesKeyName) {
  std::string pem = home.path() + "/k.pem";
  Name keyName("/op/KEY/7");
  ASSERT_TRUE(KeyChain::generateKeyFile(pem, keyName).ok());
  std::unique_ptr<KeyChain> kc;
  ASSERT_TRUE(KeyChain::fromKeyFile(pem, keyName, kc).ok());
  ControlParameters cp;
  cp.faceId = 0;
  cp.flags = 1;
  cp.mask = 1;
  Interest cmd;
  ASSERT_TRUE(nfd::makeCommandInterest("faces", "update", cp, *kc, SigningInfo(), cmd).ok());
  // The signature is checked through verify() with the key just generated, because ECDSA output is
  // not a constant that could be listed here.
  EXPECT_TRUE(kc->verify(cmd));
  ParsedCommand pc;
  // The digest check stays on in this decode, so a wrong parameters digest in the finished command
  // would fail too.
  ASSERT_TRUE(nfd::parseCommandInterest(decodeInterest(cmd.wireEncode().wireBuffer()), pc).ok());
  EXPECT_EQ(pc.module, "faces");
  EXPECT_EQ(pc.verb, "update");
  EXPECT_TRUE(pc.paramsDecoded);
  EXPECT_EQ(pc.params.mask, 1u);
  EXPECT_TRUE(pc.isSigned) << pc.signatureError;
  EXPECT_EQ(pc.signatureType, tlv::SignatureSha256WithEcdsa);
  // The name given when the key was loaded must come back through the KeyLocator of the command.
  EXPECT_EQ(pc.keyName, keyName);
}

TEST_F(CommandInterestTest, TimestampsIncreaseAndRespectMinimum) {
  uint64_t last = 0;
  // The commands are made in quick succession, so several can fall into the same millisecond. The
  // strict comparison below requires the time to move on even then.
  for (int i = 0; i < 20; ++i) {
    Interest cmd;
    ASSERT_TRUE(nfd::makeCommandInterest("rib", "register", registerParams("/p"), keyChain, SigningInfo(), cmd).ok());
    ParsedCommand pc;
    ASSERT_TRUE(nfd::parseCommandInterest(cmd, pc).ok());
    ASSERT_TRUE(pc.isSigned) << pc.signatureError;
    EXPECT_GT(pc.timestampMs, last);
    last = pc.timestampMs;
  }
  // After a 403 for a stale timestamp the Face asks for one above what the forwarder has seen.
  uint64_t minTime = last + 5000;
  Interest cmd;
  ASSERT_TRUE(nfd::makeCommandInterest("rib", "register", registerParams("/p"), keyChain, SigningInfo(), cmd, minTime).ok());
  ParsedCommand pc;
  ASSERT_TRUE(nfd::parseCommandInterest(cmd, pc).ok());
  EXPECT_GE(pc.timestampMs, minTime);
  // A command needs a module name, so an empty one must be refused.
  EXPECT_FALSE(nfd::makeCommandInterest("", "register", registerParams("/p"), keyChain, SigningInfo(), cmd).ok());
}

TEST_F(CommandInterestTest, ParsesV02Form) {
  ControlParameters cp = registerParams("/old/app");
  // For rows with isSigned false, the type and key name are fillers: the loop compares them only
  // for signed rows and otherwise asks for an error text.
  struct Case {
    const char* what;
    Interest interest;
    bool isSigned;
    uint32_t type;
    Name keyName;
  };
  // The ECDSA row is accepted with the two bytes 30 00 as its value. For that type isSigned thus
  // means that the parts are present and a key is named, not that the signature was verified; the
  // digest type is checked, as the 0xEE row shows.
  const Case cases[] = {
      {"digest", makeV02(cp, 1700000000123ull, {0x12, 0x34, 0x56, 0x78}, 0), true, 0,
       Name("/localhost/identity/digest-sha256")},
      {"ecdsa, key name", makeV02(cp, 1700000000123ull, {0x12, 0x34, 0x56, 0x78}, 3, Name("/u/KEY/1"), Buffer{0x30, 0x00}),
       true, 3, Name("/u/KEY/1")},
      {"digest, wrong value", makeV02(cp, 1700000000123ull, {0x12, 0x34, 0x56, 0x78}, 0, std::nullopt, Buffer(32, 0xEE)),
       false, 0, Name()},
      {"ecdsa without KeyLocator", makeV02(cp, 1700000000123ull, {0x12, 0x34, 0x56, 0x78}, 3, std::nullopt, Buffer{0x30}),
       false, 0, Name()},
      {"ecdsa, empty value", makeV02(cp, 1700000000123ull, {0x12, 0x34, 0x56, 0x78}, 3, Name("/u/KEY/1"), Buffer()),
       false, 0, Name()},
      {"empty random", makeV02(cp, 1700000000123ull, {}, 0), false, 0, Name()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParsedCommand pc;
    ASSERT_TRUE(nfd::parseCommandInterest(decodeInterest(c.interest.wireEncode().wireBuffer()), pc).ok());
    EXPECT_EQ(pc.module, "rib");
    EXPECT_TRUE(pc.paramsDecoded) << pc.paramsError;
    EXPECT_EQ(pc.params.name, Name("/old/app"));
    EXPECT_EQ(pc.isSigned, c.isSigned) << pc.signatureError;
    // The older form keeps its signature in the name, and the random bytes placed there are what
    // signatureNonce returns below.
    EXPECT_FALSE(pc.isV03);
    if (c.isSigned) {
      EXPECT_EQ(pc.signatureType, c.type);
      EXPECT_EQ(pc.keyName, c.keyName);
      EXPECT_EQ(pc.timestampMs, 1700000000123ull);
      EXPECT_EQ(testvec::toHex(pc.signatureNonce), "12345678");
    } else {
      EXPECT_FALSE(pc.signatureError.empty());
    }
  }
}

TEST_F(CommandInterestTest, UnsignedOrBrokenSignatureAndBadParameters) {
  Block cpWire = registerParams("/p").wireEncode();
  // Makes an unsigned Interest from a URI and extra components, so the parameters component can
  // hold bytes that the normal builder would not write.
  auto withName = [](const std::string& uriPrefix, std::vector<name::Component> extra) {
    Name n(uriPrefix);
    for (auto& c : extra)
      n.append(c);
    Interest i(n, time::milliseconds(10000));
    i.setNonce(1);
    return i;
  };
  // The component value is the complete encoded ControlParameters element, with its own type and
  // length, and not just the fields inside it.
  name::Component cpComp(tlv::GenericNameComponent, cpWire.wireBuffer());

  // A good v0.3 command to break in various ways.
  Interest good;
  ASSERT_TRUE(nfd::makeCommandInterest("rib", "register", registerParams("/p"), keyChain, SigningInfo(), good).ok());
  Interest wrongValue = good;
  wrongValue.setSignature(good.getSignatureInfo(), Block(tlv::InterestSignatureValue, Buffer(32, 0)));
  // Writes the fields in the order given and without checks, which allows missing, repeated or
  // misplaced ones. encode() turns the collected elements into the wire form that gets signed.
  auto infoWith = [](std::vector<Block> fields) {
    Block b(tlv::InterestSignatureInfo);
    for (auto& f : fields)
      b.push_back(f);
    b.encode();
    return b;
  };
  Buffer nonce8(8, 0x42);
  // Signs again after the info is replaced, in the same two steps as above. The hash is then right
  // for the new bytes, so a refusal comes from the info itself and not from a stale signature.
  auto resigned = [&](const Block& info) {
    Interest i = good;
    i.setSignature(info, Block(tlv::InterestSignatureValue));
    Buffer p = i.extractSignedPortion();
    i.setSignature(info, Block(tlv::InterestSignatureValue, security::crypto::sha256(p.data(), p.size())));
    return i;
  };
  Block typeBlock = nni(tlv::SignatureType, 0);
  Block nonceBlock = encoding::makeBinaryBlock(tlv::SignatureNonce, nonce8.data(), nonce8.size());
  Block timeBlock = nni(tlv::SignatureTime, 1700000000000ull);
  Interest noTime = resigned(infoWith({typeBlock, nonceBlock}));
  Interest noNonce = resigned(infoWith({typeBlock, timeBlock}));
  Interest timeFirst = resigned(infoWith({typeBlock, timeBlock, nonceBlock}));
  // In NDN an odd type number marks an element that must be understood, while an even one above 31
  // may be ignored. Hence 47 makes the signature unusable and 48 on the next line does not.
  Interest unknownCritical = resigned(infoWith({typeBlock, nonceBlock, timeBlock, nni(47, 1)}));
  Interest unknownNonCritical = resigned(infoWith({typeBlock, nonceBlock, timeBlock, nni(48, 1)}));
  Interest emptyNonce = resigned(infoWith({typeBlock, Block(tlv::SignatureNonce), timeBlock}));
  Interest typeNotFirst = resigned(infoWith({nonceBlock, typeBlock, timeBlock}));
  Block ecdsaType = nni(tlv::SignatureType, 3);
  Interest ecdsaNoLocator = resigned(infoWith({ecdsaType, nonceBlock, timeBlock}));
  // This locator identifies the key by a digest and not by a Name, so the parser has no key name
  // to report.
  Block digestLocator(tlv::KeyLocator);
  digestLocator.push_back(encoding::makeBinaryBlock(tlv::KeyDigest, nonce8.data(), nonce8.size()));
  digestLocator.encode();
  Interest ecdsaKeyDigest = resigned(infoWith({ecdsaType, digestLocator, nonceBlock, timeBlock}));

  // Parameters digest that does not match (a forwarder decodes without checking it).
  Buffer mismatched = good.wireEncode().wireBuffer();
  // The signature value is the last element, so the last byte of the packet belongs to it.
  // Flipping one bit there breaks the signature hash and also the parameters digest, which covers
  // that value.
  mismatched[mismatched.size() - 1] ^= 1;   // last byte of the signature value
  // The check is switched off because decoding would otherwise fail before the parser sees the
  // packet.
  Interest digestMismatch = decodeInterest(mismatched, false);

  struct Case {
    const char* what;
    Interest interest;
    bool paramsDecoded;
    bool isSigned;
  };
  // The two flags are independent: good parameters stay readable beside a broken signature, and an
  // unsigned command may have parameters or not.
  const Case cases[] = {
      {"good", good, true, true},
      {"SignatureTime before SignatureNonce", timeFirst, true, true},
      {"unknown non-critical element in the info", unknownNonCritical, true, true},
      {"unsigned, parameters only", withName("/localhost/nfd/rib/register", {cpComp}), true, false},
      {"no parameters component", withName("/localhost/nfd/rib/register", {}), false, false},
      {"parameters not TLV", withName("/localhost/nfd/rib/register/hello", {}), false, false},
      {"parameters of the wrong type",
       withName("/localhost/nfd/rib/register", {name::Component(tlv::GenericNameComponent, {0x65, 0x00})}), false, false},
      {"bytes after the parameters",
       withName("/localhost/nfd/rib/register",
                {name::Component(tlv::GenericNameComponent, [&] { Buffer b = cpWire.wireBuffer(); b.push_back(0); return b; }())}),
       false, false},
      {"empty parameters component", withName("/localhost/nfd/rib/register/...", {}), false, false},
      {"wrong signature value", wrongValue, true, false},
      {"no SignatureTime", noTime, true, false},
      {"no SignatureNonce", noNonce, true, false},
      {"empty SignatureNonce", emptyNonce, true, false},
      {"unknown critical element in the info", unknownCritical, true, false},
      {"SignatureType not first", typeNotFirst, true, false},
      {"ECDSA without KeyLocator", ecdsaNoLocator, true, false},
      {"ECDSA with a KeyDigest locator", ecdsaKeyDigest, true, false},
      {"parameters digest mismatch", digestMismatch, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParsedCommand pc;
    ASSERT_TRUE(nfd::parseCommandInterest(c.interest, pc).ok());
    EXPECT_EQ(pc.module, "rib");
    EXPECT_EQ(pc.verb, "register");
    EXPECT_EQ(pc.paramsDecoded, c.paramsDecoded) << pc.paramsError;
    // An error text is set exactly when its flag is false, so callers can rely on either one.
    EXPECT_EQ(pc.paramsDecoded, pc.paramsError.empty());
    EXPECT_EQ(pc.isSigned, c.isSigned) << pc.signatureError;
    EXPECT_EQ(pc.isSigned, pc.signatureError.empty());
  }
}

TEST_F(CommandInterestTest, NonCommandNamesAreMalformed) {
  // The names are too short, have a wrong or differently cased prefix, or use a component that
  // cannot be a module: "32=rib" has another type, and "..." is a component of zero bytes.
  for (const char* uri : {"/a/b/c/d/e", "/localhost/nfd", "/localhost/nfd/rib", "/localhost/nfx/rib/register",
                          "/localhost/nfd/32=rib/register", "/8=localhost/nfd/.../register", "/LOCALHOST/nfd/rib/register"}) {
    SCOPED_TRACE(uri);
    Interest i{Name(uri)};
    ParsedCommand pc;
    // A value from an earlier parse must not survive a failed one, or a caller might act on it.
    pc.module = "stale";
    EXPECT_FALSE(nfd::parseCommandInterest(i, pc).ok());
    EXPECT_TRUE(pc.module.empty()) << "output must be reset";
  }
}

// Every prefix of the packets and thousands of random corruptions: the parser must never crash,
// and whatever it calls a DigestSha256 signature must really verify.
TEST_F(CommandInterestTest, TruncatedAndGarbledInputNeverCrashes) {
  Interest own;
  ASSERT_TRUE(nfd::makeCommandInterest("rib", "register", registerParams("/x"), keyChain, SigningInfo(), own).ok());
  std::vector<Buffer> seeds = {testvec::wireOf("cmd-register-v03-sha256"), testvec::wireOf("cap-face-registerprefix-command"),
                               own.wireEncode().wireBuffer(),
                               makeV02(registerParams("/y"), 1700000000000ull, {1, 2, 3, 4, 5, 6, 7, 8}, 0)
                                   .wireEncode()
                                   .wireBuffer()};
  size_t decoded = 0, signedSeen = 0;
  // Decodes without the digest check, since nearly every change would otherwise be stopped there
  // and never reach the command parser.
  auto check = [&](const Buffer& bytes) {
    Interest i;
    if (!Interest::decode(bytes.data(), bytes.size(), i, false).ok())
      return;
    ++decoded;
    ParsedCommand pc;
    if (!nfd::parseCommandInterest(i, pc).ok())
      return;
    // The parser's own verdict is compared with the KeyChain's check, so a changed packet may be
    // called signed only if its hash still matches.
    if (pc.isSigned && pc.signatureType == tlv::DigestSha256 && pc.isV03) {
      ++signedSeen;
      EXPECT_TRUE(KeyChain::verifyDigestSha256(i));
    }
  };
  for (const Buffer& s : seeds) {
    for (size_t len = 0; len < s.size(); ++len)
      check(Buffer(s.begin(), s.begin() + static_cast<ptrdiff_t>(len)));
    // Shorten the outer length too, so the decoder sees a well-framed but cut packet.
    for (size_t cut = 1; cut < s.size() - 2; cut += 3) {
      // Drops the two header bytes of the seed, one for the type and one for the length, and then
      // writes a new header that fits the shortened body. This relies on the seeds having a
      // one-byte length, as in the 05 9c example.
      Buffer b(s.begin() + 2, s.end() - static_cast<ptrdiff_t>(cut));
      Buffer framed;
      tlv::writeVarNumber(framed, tlv::Interest);
      tlv::writeVarNumber(framed, b.size());
      framed.insert(framed.end(), b.begin(), b.end());
      check(framed);
    }
  }
  // A fixed seed repeats the same sequence of changes on each run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 4000; ++iter) {
    // With four seeds, each one is the starting point of 1000 of the 4000 rounds.
    Buffer b = seeds[static_cast<size_t>(iter) % seeds.size()];
    int flips = 1 + static_cast<int>(rng() % 4);
    // Positions start at 2, so the outer type and length stay intact and the damage lies inside a
    // packet that is still framed correctly.
    for (int f = 0; f < flips; ++f)
      b[2 + rng() % (b.size() - 2)] = static_cast<uint8_t>(rng());
    check(b);
  }
  for (int iter = 0; iter < 2000; ++iter) {
    // The size runs from 2 to 201, so the body is at most 199 bytes and its length fits in the
    // single byte written below.
    Buffer b(2 + rng() % 200);
    for (auto& x : b)
      x = static_cast<uint8_t>(rng());
    b[0] = 0x05;
    b[1] = static_cast<uint8_t>(b.size() - 2 < 253 ? b.size() - 2 : 0);
    check(b);
  }
  // The checks inside the lambda are skipped for packets that do not decode or are not signed.
  // These lower limits keep the test from passing when hardly anything got that far.
  EXPECT_GT(decoded, 1000u);
  EXPECT_GT(signedSeen, 10u) << "the corruption left too few signed packets to check";
}
