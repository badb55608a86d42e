// One direction's protection of segments and announcements: what one key seals, only the same
// key opens, and only under the same name; tampering, other keys and plain packets are refused.
#include "varnel/secure/channel.hpp"
#include "varnel/announcement.hpp"

#include "ndn/security/crypto.hpp"
#include "ndn/security/key-chain.hpp"
#include "ndn/data-encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace secure;

namespace {

DirectionKeys randomKeys()
{
  DirectionKeys k;
  EXPECT_TRUE(ndn::security::crypto::randomBytes(k.mac.data(), k.mac.size()).ok());
  EXPECT_TRUE(ndn::security::crypto::randomBytes(k.cipher.data(), k.cipher.size()).ok());
  EXPECT_TRUE(ndn::security::crypto::randomBytes(k.id.data(), k.id.size()).ok());
  return k;
}

// The packet as a receiver gets it: decoded from its wire.
ndn::Data received(const ndn::Data& d)
{
  ndn::Data out;
  EXPECT_TRUE(ndn::Data::decode(d.wireEncode(), out).ok());
  return out;
}

ndn::Interest receivedInterest(const ndn::Interest& i)
{
  ndn::Interest out;
  EXPECT_TRUE(ndn::Interest::decode(i.wireEncode(), out).ok());
  return out;
}

ndn::Data segment(const Channel& ch, const std::string& name, const std::string& content)
{
  ndn::Data d{ndn::Name(name)};
  EXPECT_TRUE(ch.seal(d, reinterpret_cast<const uint8_t*>(content.data()), content.size()).ok());
  return d;
}

std::string opened(const Channel& ch, const ndn::Data& d, std::string& why)
{
  ndn::Buffer scratch;
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  if (!ch.open(received(d), scratch, bytes, size, why))
    return "<refused>";
  return std::string(reinterpret_cast<const char*>(bytes), size);
}

} // namespace

TEST(SecureChannel, SegmentsOpenOnlyWithTheirOwnKeyAndName)
{
  const DirectionKeys k = randomKeys();
  const std::string payload(8012, 'p');
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt ? "encrypted" : "signed only");
    Channel tx(k, encrypt), rx(k, encrypt);
    ASSERT_TRUE(tx.ok());
    ndn::Data d = segment(tx, "/c/1/123/0", payload);
    EXPECT_EQ(d.getSignatureInfo().getSignatureType(), SIGNATURE_HMAC_SHA256);
    std::string content(reinterpret_cast<const char*>(d.getContent().value()), d.getContent().value_size());
    EXPECT_EQ(content == payload, !encrypt);
    EXPECT_EQ(content.size(), payload.size() + (encrypt ? GCM_TAG_SIZE : 0));
    std::string why;
    EXPECT_EQ(opened(rx, d, why), payload) << why;

    // Another connection's key, or the same MAC key under another id.
    DirectionKeys other = randomKeys();
    EXPECT_EQ(opened(Channel(other, encrypt), d, why), "<refused>");
    EXPECT_EQ(why, "not this connection's key");
    DirectionKeys sameId = other;
    sameId.id = k.id;
    EXPECT_EQ(opened(Channel(sameId, encrypt), d, why), "<refused>");
    EXPECT_EQ(why, "bad HMAC");

    // A flipped content byte, or the segment without a signature of ours.
    ndn::Data tampered = received(d);
    ndn::Buffer bytes(tampered.getContent().value(), tampered.getContent().value() + tampered.getContent().value_size());
    bytes[100] ^= 1;
    tampered.setContent(bytes.data(), bytes.size());
    tampered.setSignatureValue(d.getSignatureValue().wireBuffer().size() > 2
                                   ? ndn::Buffer(d.getSignatureValue().value(), d.getSignatureValue().value_end())
                                   : ndn::Buffer());
    EXPECT_EQ(opened(rx, tampered, why), "<refused>");
    EXPECT_EQ(why, "bad HMAC");
    ndn::Data plain{ndn::Name("/c/1/123/0")};
    plain.setContent(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    ndn::KeyChain kc;
    ASSERT_TRUE(kc.sign(plain).ok());
    EXPECT_EQ(opened(rx, plain, why), "<refused>");
    EXPECT_NE(why.find("not HMAC-SHA256"), std::string::npos) << why;
  }
}

TEST(SecureChannel, CiphertextMovedToAnotherNameDoesNotOpen)
{
  const DirectionKeys k = randomKeys();
  Channel ch(k, true);
  ndn::Data d = segment(ch, "/c/1/123/5", "hello");
  // The same sealed bytes under another name, signed again with the right key: the MAC passes,
  // the cipher refuses (the name is the nonce's source and the additional data).
  ndn::Data moved{ndn::Name("/c/1/123/6")};
  moved.setContent(d.getContent().value(), d.getContent().value_size());
  SegmentAuth auth(k);
  ASSERT_TRUE(auth.sign(moved).ok());
  std::string why;
  EXPECT_EQ(opened(ch, moved, why), "<refused>");
  EXPECT_EQ(why, "does not decrypt");
  // Two names, two different ciphertexts of one plain text.
  ndn::Data again = segment(ch, "/c/1/123/6", "hello");
  EXPECT_NE(ndn::Buffer(d.getContent().value(), d.getContent().value_end()),
            ndn::Buffer(again.getContent().value(), again.getContent().value_end()));
}

TEST(SecureChannel, AnnouncementsVerifyOnlyUnchangedAndUnderTheirKey)
{
  const DirectionKeys k = randomKeys();
  Channel ch(k, false);
  auto announcement = [](const std::string& range) {
    ndn::Interest i{ndn::Name("/c/1/77/3")};
    i.setParameters(ndn::encoding::makeBinaryBlock(ANNOUNCE_TYPE, range.data(), range.size()));
    return i;
  };
  ndn::Interest i = announcement("/s3/99/0-3");
  ASSERT_TRUE(ch.sign(i).ok());
  std::string why;
  EXPECT_TRUE(ch.verify(receivedInterest(i), why)) << why;
  // The range changed after signing: the parameters digest and the HMAC no longer match.
  ndn::Interest changed = receivedInterest(i);
  changed.setParameters(ndn::encoding::makeBinaryBlock(ANNOUNCE_TYPE, "/s3/99/0-9", 10));
  EXPECT_FALSE(ch.verify(receivedInterest(changed), why));
  // Unsigned, or signed under another connection's key.
  EXPECT_FALSE(ch.verify(receivedInterest(announcement("/s3/99/0-3")), why));
  EXPECT_EQ(why, "not a signed Interest");
  ndn::Interest foreign = announcement("/s3/99/0-3");
  ASSERT_TRUE(Channel(randomKeys(), false).sign(foreign).ok());
  EXPECT_FALSE(ch.verify(receivedInterest(foreign), why));
  EXPECT_EQ(why, "not this connection's key");
}

TEST(SecureChannel, SegmentsLaidOutInOnePassOpenLikeSealedOnes)
{
  const DirectionKeys k = randomKeys();
  auto ch = std::make_shared<Channel>(k, false);
  auto signer = Channel::plainSigner(ch);
  ASSERT_TRUE(signer);
  EXPECT_FALSE(Channel::plainSigner(std::make_shared<Channel>(k, true)));  // encrypting: sealed one by one
  ndn::DataEncoder encoder(ndn::Name("/c/1/123"));
  const std::string header(12, 'h'), payload(8000, 'q');
  ndn::Block wire;
  ASSERT_TRUE(encoder.encode("7", {{reinterpret_cast<const uint8_t*>(header.data()), header.size()},
                                   {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}},
                             *signer, wire).ok());
  ndn::Data d;
  ASSERT_TRUE(ndn::Data::decode(wire, d).ok());
  EXPECT_EQ(d.getName(), ndn::Name("/c/1/123/7"));
  std::string why;
  EXPECT_EQ(opened(*ch, d, why), header + payload) << why;
  EXPECT_EQ(opened(Channel(randomKeys(), false), d, why), "<refused>");
}

TEST(SecureChannel, EncryptedSegmentsLaidOutInOnePassEqualSealedOnes)
{
  // Byte for byte what seal gives a Data of the same name and content, for every size a segment
  // may have, under both channel kinds; and the receiver opens it.
  const DirectionKeys k = randomKeys();
  for (bool encrypt : {true, false}) {
    auto ch = std::make_shared<Channel>(k, encrypt);
    auto signer = Channel::segmentSigner(ch);
    ASSERT_TRUE(signer);
    ndn::DataEncoder encoder(ndn::Name("/c/1/1734567890123456"));
    for (size_t size : {size_t(1), size_t(15), size_t(16), size_t(17), size_t(4096), size_t(8000)}) {
      SCOPED_TRACE(std::to_string(size) + (encrypt ? " encrypted" : " plain"));
      std::string header(12, '\0');
      for (size_t i = 0; i < header.size(); ++i)
        header[i] = char(i * 7 + size);
      std::string payload(size, '\0');
      for (size_t i = 0; i < size; ++i)
        payload[i] = char(i * 31 + 5);
      const std::string last = std::to_string(size * 3);
      ndn::ByteRange head{reinterpret_cast<const uint8_t*>(header.data()), header.size()};
      ndn::ByteRange body{reinterpret_cast<const uint8_t*>(payload.data()), payload.size()};
      ndn::Block wire;
      ASSERT_TRUE(encoder
                    .encode(last, ch->sealedSize(header.size() + size),
                            [&](ndn::ByteRange name, uint8_t* at) { return ch->sealParts(name, {head, body}, at); },
                            *signer, wire)
                    .ok());
      ndn::Data old(ndn::Name("/c/1/1734567890123456").append(last));
      std::string plain = header + payload;
      ASSERT_TRUE(ch->seal(old, reinterpret_cast<const uint8_t*>(plain.data()), plain.size()).ok());
      const ndn::Block& oldWire = old.wireEncode();
      ASSERT_EQ(wire.size(), oldWire.size());
      EXPECT_TRUE(std::equal(wire.wire(), wire.wire() + wire.size(), oldWire.wire()));
      ndn::Data d;
      ASSERT_TRUE(ndn::Data::decode(wire, d).ok());
      std::string why;
      EXPECT_EQ(opened(*ch, d, why), plain) << why;
    }
  }
  // a writer that fails leaves no packet
  auto ch = std::make_shared<Channel>(k, true);
  auto signer = Channel::segmentSigner(ch);
  ndn::DataEncoder encoder(ndn::Name("/c/1"));
  ndn::Block wire;
  EXPECT_FALSE(encoder.encode("0", 10, [](ndn::ByteRange, uint8_t*) { return false; }, *signer, wire).ok());
  EXPECT_FALSE(wire.isValid());
  EXPECT_FALSE(Channel::segmentSigner(nullptr));
}

// Opening a received segment from its wire alone gives what opening the decoded Data gives: the
// same plain bytes, the same refusals (another key, a flipped byte, no content, no signature).
TEST(SecureChannel, OpeningTheWireAloneAgreesWithOpeningTheData)
{
  const DirectionKeys k = randomKeys();
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt ? "encrypted" : "signed only");
    Channel tx(k, encrypt), rx(k, encrypt), other(randomKeys(), encrypt);
    struct Case {
      const char* what;
      ndn::Data packet;
    };
    std::vector<Case> cases;
    cases.push_back({"a full segment", received(segment(tx, "/c/9/1/0", std::string(8012, 'a')))});
    cases.push_back({"one byte", received(segment(tx, "/c/9/1/1", "b"))});
    cases.push_back({"empty content", received(segment(tx, "/c/9/1/2", ""))});
    cases.push_back({"another key", received(segment(other, "/c/9/1/3", "forged"))});
    {
      ndn::Data d = segment(tx, "/c/9/1/4", std::string(100, 'c'));
      ndn::Buffer wire = d.wireEncode().wireBuffer();
      wire[wire.size() - 100] ^= 4;   // inside the content (the signature takes the last 70 or so)
      ndn::Data flipped;
      ASSERT_TRUE(ndn::Data::decode(wire.data(), wire.size(), flipped).ok());
      cases.push_back({"a flipped byte", flipped});
    }
    {
      ndn::DataEncoder enc(ndn::Name("/c/9/1"));
      ndn::security::DigestSha256Signer digest;
      ndn::Block wire;
      ASSERT_TRUE(enc.encode("5", {{reinterpret_cast<const uint8_t*>("xyz"), 3}}, digest, wire).ok());
      ndn::Data plain;
      ASSERT_TRUE(ndn::Data::decode(wire, plain).ok());
      cases.push_back({"a DigestSha256 packet", plain});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ndn::Buffer s1, s2;
      const uint8_t* b1 = nullptr;
      const uint8_t* b2 = nullptr;
      size_t n1 = 0, n2 = 0;
      std::string why1, why2;
      bool ok1 = rx.open(c.packet, s1, b1, n1, why1);
      bool ok2 = rx.openWire(c.packet.wireEncode(), s2, b2, n2, why2);
      EXPECT_EQ(ok1, ok2);
      EXPECT_EQ(why1, why2);
      if (ok1 && ok2) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b1), n1), std::string(reinterpret_cast<const char*>(b2), n2));
      }
    }
  }
  // Not a Data at all.
  Channel rx(k, true);
  ndn::Buffer scratch;
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  std::string why;
  EXPECT_FALSE(rx.openWire(ndn::Block(), scratch, bytes, size, why));
  EXPECT_FALSE(rx.openWire(ndn::Interest(ndn::Name("/c/9"), std::chrono::milliseconds(1000)).wireEncode(), scratch, bytes, size, why));
}
