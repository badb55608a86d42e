// The keyed rendezvous messages: encodings round-trip, malformed and truncated input is refused
// with a reason, and both ends of a handshake derive the same keys only with matching inputs.
#include "varnel/secure/handshake.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace secure;

namespace {

// The tests count on each call making a new key, even for a name used before: two identities
// called /server/KEY/1 have different public keys. EXPECT stands here because a gtest ASSERT can't
// be used in a function that returns a value.
std::shared_ptr<const Identity> makeIdentity(const char* name)
{
  std::shared_ptr<const Identity> id;
  EXPECT_TRUE(Identity::ephemeral(ndn::Name(name), id).ok());
  return id;
}

// Builds one element by hand, so a test can form messages the real encoder would not. The value
// may itself be a run of elements from cat, which is how the nested hellos below are made.
ndn::Buffer tlv(uint32_t type, const ndn::Buffer& value)
{
  return ndn::encoding::makeBinaryBlock(type, value.data(), value.size()).wireBuffer();
}

// Joins the parts in argument order with nothing between them, so the order in a test's list is
// the order on the wire.
ndn::Buffer cat(std::initializer_list<ndn::Buffer> parts)
{
  ndn::Buffer out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

ndn::Buffer version1() { return tlv(VERSION_TYPE, {1}); }
// The parentheses matter: Buffer(32, 9) is 32 bytes of value 9, while braces would give two bytes.
ndn::Buffer share32() { return tlv(SHARE_TYPE, ndn::Buffer(32, 9)); }
ndn::Buffer flags0() { return tlv(FLAGS_TYPE, {0}); }

} // namespace

TEST(SecureHello, ClientHelloRoundTripsWithAndWithoutIdentity)
{
  for (bool signed_ : {false, true}) {
    ClientHandshake c;
    ASSERT_TRUE(ClientHandshake::start(true, signed_ ? makeIdentity("/alice/KEY/1") : nullptr, c).ok());
    ClientHello h;
    std::string why;
    ASSERT_TRUE(parse(c.helloWire().data(), c.helloWire().size(), h, why)) << why;
    EXPECT_EQ(h.share, c.hello().share);
    EXPECT_EQ(h.share.size(), SHARE_SIZE);
    EXPECT_EQ(h.flags, FLAG_ENCRYPT);
    EXPECT_EQ(h.hasIdentity(), signed_);
    // This holds for the unsigned hello too, so a true result alone does not show that the client
    // has an identity; hasIdentity() tells that.
    EXPECT_TRUE(verifyHelloSignature(h));
    EXPECT_EQ(encode(h), c.helloWire());
    if (signed_) {
      EXPECT_EQ(h.keyName, ndn::Name("/alice/KEY/1"));
      // Someone else's key under the same hello: the signature no longer verifies.
      ClientHello forged = h;
      // Only the key is swapped; the key name and the signature stay those of the first identity.
      forged.spki = makeIdentity("/mallory/KEY/1")->spki();
      EXPECT_FALSE(verifyHelloSignature(forged));
      ClientHello flipped = h;
      // The hello was started with encryption wanted, so clearing the flags is a real change. The
      // signature has to cover them, or the wish to encrypt could be dropped on the way unnoticed.
      flipped.flags = 0;
      EXPECT_FALSE(verifyHelloSignature(flipped));
    }
  }
}

TEST(SecureHello, MalformedInputIsRefusedWithAReason)
{
  ClientHandshake c;
  ASSERT_TRUE(ClientHandshake::start(false, makeIdentity("/alice/KEY/1"), c).ok());
  // A signed hello is used so that the cuts below also fall inside the key name, the key and the
  // signature.
  const ndn::Buffer good = c.helloWire();
  // Version, share and flags in that order are enough for a hello, and each hand-built case
  // departs from that in one way. By NDN's rule an odd type number is critical and an even one
  // from 32 up is not: 207 must be refused, while 208 could be skipped and so tests the size
  // alone.
  struct Case {
    const char* what;
    ndn::Buffer bytes;
  } cases[] = {
      {"empty", {}},
      {"wrong outer type", tlv(SERVER_ACCEPT_TYPE, cat({version1(), share32(), flags0()}))},
      {"trailing byte", cat({good, {0}})},
      {"no share", tlv(CLIENT_HELLO_TYPE, cat({version1(), flags0()}))},
      {"short share", tlv(CLIENT_HELLO_TYPE, cat({version1(), tlv(SHARE_TYPE, ndn::Buffer(31, 1)), flags0()}))},
      {"version 2", tlv(CLIENT_HELLO_TYPE, cat({tlv(VERSION_TYPE, {2}), share32(), flags0()}))},
      {"flags of 3 bytes", tlv(CLIENT_HELLO_TYPE, cat({version1(), share32(), tlv(FLAGS_TYPE, {0, 0, 0})}))},
      {"out of order", tlv(CLIENT_HELLO_TYPE, cat({share32(), version1(), flags0()}))},
      {"repeated", tlv(CLIENT_HELLO_TYPE, cat({version1(), share32(), share32(), flags0()}))},
      {"unknown critical", tlv(CLIENT_HELLO_TYPE, cat({version1(), share32(), flags0(), tlv(207, {1})}))},
      {"key without signature", tlv(CLIENT_HELLO_TYPE, cat({version1(), share32(), flags0(),
                                                             ndn::Name("/a/KEY/1").wireEncode().wireBuffer(),
                                                             tlv(SPKI_TYPE, {1, 2})}))},
      {"oversized", tlv(CLIENT_HELLO_TYPE, cat({version1(), share32(), flags0(), tlv(208, ndn::Buffer(1100, 0))}))},
  };
  for (const Case& k : cases) {
    ClientHello h;
    std::string why;
    EXPECT_FALSE(parse(k.bytes.data(), k.bytes.size(), h, why)) << k.what;
    EXPECT_FALSE(why.empty()) << k.what;
  }
  // Every truncation of a good hello is refused, never read past its end.
  for (size_t n = 0; n < good.size(); ++n) {
    // The cut is copied into a buffer of exactly n bytes, so a memory checker can notice a read
    // beyond it; passing the whole hello with a smaller size would hide that.
    ndn::Buffer cut(good.begin(), good.begin() + long(n));
    ClientHello h;
    std::string why;
    EXPECT_FALSE(parse(cut.data(), cut.size(), h, why)) << "first " << n << " bytes";
  }
  // An unknown non-critical field is skipped.
  ndn::Buffer extended = tlv(CLIENT_HELLO_TYPE, cat({version1(), share32(), flags0(), tlv(220, {7})}));
  ClientHello h;
  std::string why;
  EXPECT_TRUE(parse(extended.data(), extended.size(), h, why)) << why;
  EXPECT_FALSE(h.hasIdentity());
}

TEST(SecureHello, BothEndsDeriveTheSameKeysAndOnlyForTheirOwnPrefixes)
{
  auto server = makeIdentity("/server/KEY/1");
  for (bool clientWants : {false, true}) {
    for (bool serverAllows : {false, true}) {
      ClientHandshake c;
      ASSERT_TRUE(ClientHandshake::start(clientWants, nullptr, c).ok());
      ClientHello h;
      std::string why;
      ASSERT_TRUE(parse(c.helloWire().data(), c.helloWire().size(), h, why));
      ndn::Buffer acceptWire;
      Agreement s;
      // The client must later give finish the same two prefixes used here, or its keys won't be
      // agreed.
      ASSERT_TRUE(answer(c.helloWire(), h, "/client/1", "/srv7", *server, serverAllows, acceptWire, s).ok());
      ServerAccept a;
      ASSERT_TRUE(parse(acceptWire.data(), acceptWire.size(), a, why)) << why;
      EXPECT_EQ(a.spki, server->spki());
      EXPECT_EQ(a.keyName, ndn::Name("/server/KEY/1"));
      Agreement k;
      ASSERT_TRUE(c.finish(a, "/client/1", "/srv7", k).ok());
      // Up and down name the same direction at both ends, so the fields are compared straight
      // across, not swapped.
      EXPECT_EQ(k.keys.up.mac, s.keys.up.mac);
      EXPECT_EQ(k.keys.down.cipher, s.keys.down.cipher);
      EXPECT_EQ(k.keys.up.id, s.keys.up.id);
      // Separate keys per direction keep a packet sent one way from verifying as one sent the
      // other way.
      EXPECT_NE(k.keys.up.mac, k.keys.down.mac);
      // Encryption needs both sides: a client that wants it from a server that does not allow it
      // still gets an agreement, with encrypt false.
      EXPECT_EQ(k.encrypt, clientWants && serverAllows);
      EXPECT_EQ(s.encrypt, clientWants && serverAllows);
      // The same accept for another connection prefix or client, or under another key, fails.
      Agreement no;
      EXPECT_FALSE(c.finish(a, "/client/1", "/srv8", no).ok());
      EXPECT_FALSE(c.finish(a, "/client/2", "/srv7", no).ok());
      ServerAccept other = a;
      // The key name stays the same and only the key differs, so a check of the name alone would
      // not catch this.
      other.spki = makeIdentity("/server/KEY/1")->spki();
      EXPECT_FALSE(c.finish(other, "/client/1", "/srv7", no).ok());
    }
  }
}

TEST(SecureHello, AcceptTruncationsAndMissingIdentityAreRefused)
{
  auto server = makeIdentity("/server/KEY/1");
  ClientHandshake c;
  ASSERT_TRUE(ClientHandshake::start(false, nullptr, c).ok());
  ndn::Buffer acceptWire;
  Agreement s;
  ASSERT_TRUE(answer(c.helloWire(), c.hello(), "/c", "/s1", *server, true, acceptWire, s).ok());
  for (size_t n = 0; n < acceptWire.size(); ++n) {
    ServerAccept a;
    std::string why;
    EXPECT_FALSE(parse(acceptWire.data(), n, a, why)) << "first " << n << " bytes";
  }
  // These three fields would do for a client's hello, where identity is optional. An accept must
  // also carry the server's.
  ndn::Buffer bare = tlv(SERVER_ACCEPT_TYPE, cat({version1(), share32(), flags0()}));
  ServerAccept a;
  std::string why;
  EXPECT_FALSE(parse(bare.data(), bare.size(), a, why));
  EXPECT_NE(why.find("missing"), std::string::npos) << why;
}

TEST(SecureHello, AllZeroShareIsRefused)
{
  ClientHandshake c;
  ASSERT_TRUE(ClientHandshake::start(false, nullptr, c).ok());
  ClientHello h = c.hello();
  // The length stays right, so only the value can be the ground for refusal. The hello has no
  // identity, hence no signature that this change could break, and it is encoded again below so
  // that the bytes and the parsed form agree.
  h.share.assign(SHARE_SIZE, 0);
  ndn::Buffer acceptWire;
  Agreement s;
  auto server = makeIdentity("/server/KEY/1");
  EXPECT_FALSE(answer(encode(h), h, "/c", "/s1", *server, true, acceptWire, s).ok());
}

TEST(SecureHello, RendezvousSplitsAtTheFirstZeroByte)
{
  // The explicit length 3 keeps the second zero, at which a plain literal would end. The message
  // is 4 + 1 + 3 = 8 bytes, split at index 4, and the later zero stays in the extension.
  std::string m = std::string("/c/1") + '\0' + std::string("x\0y", 3);
  RendezvousParts p = splitRendezvous(m);
  EXPECT_EQ(p.prefix, "/c/1");
  EXPECT_TRUE(p.hasZero);
  EXPECT_EQ(p.extension, std::string("x\0y", 3));
  RendezvousParts plain = splitRendezvous("/c/2");
  EXPECT_EQ(plain.prefix, "/c/2");
  EXPECT_FALSE(plain.hasZero);
  EXPECT_TRUE(plain.extension.empty());
}

// Keys parsed once are kept by their DER bytes: with more keys in turn than are kept, each
// signature still verifies with its own key only, and a cut key never does.
TEST(SecureHello, SignaturesVerifyWithTheirOwnKeyAmongManyKept)
{
  std::vector<std::shared_ptr<const Identity>> ids;
  std::vector<ndn::Buffer> sigs;
  const ndn::Buffer msg = {1, 2, 3, 4, 5};
  for (int i = 0; i < 20; ++i) {
    ids.push_back(makeIdentity(("/k/KEY/" + std::to_string(i)).c_str()));
    ndn::Buffer sig;
    ASSERT_TRUE(ids.back()->sign(msg, sig).ok());
    sigs.push_back(sig);
  }
  // From the second round on, each key comes back after the 19 others have been used, so both kept
  // and dropped keys are met again.
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE("key " + std::to_string(i) + ", round " + std::to_string(round));
      EXPECT_TRUE(verifyWithSpki(ids[i]->spki(), msg, sigs[i]));
      // The neighbour's signature covers the same message, so only the key can make it fail; the
      // modulo pairs key 19 with signature 0.
      EXPECT_FALSE(verifyWithSpki(ids[i]->spki(), msg, sigs[(i + 1) % ids.size()]));
      EXPECT_FALSE(verifyWithSpki(ids[i]->spki(), {1, 2, 3, 4, 6}, sigs[i]));
    }
  }
  // The full key has been used by now, so a lookup that matched on only part of the bytes could
  // wrongly accept this one.
  ndn::Buffer truncated(ids[0]->spki().begin(), ids[0]->spki().end() - 1);
  EXPECT_FALSE(verifyWithSpki(truncated, msg, sigs[0]));
  EXPECT_FALSE(verifyWithSpki({}, msg, sigs[0]));
}
