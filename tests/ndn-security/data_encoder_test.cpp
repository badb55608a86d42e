// DataEncoder with the DigestSha256 signer: the one-pass encoding gives exactly the bytes of a
// Data built field by field and signed by the key chain, and its signature verifies.
#include "ndn/data-encoder.hpp"
#include "ndn/data.hpp"
#include "ndn/security/key-chain.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace ndn;
using ndn::security::DigestSha256Signer;
using ndn::security::SigningInfo;

namespace {

struct Case {
  const char* what;
  const char* prefix;
  const char* last;   // nullptr: the prefix alone
  size_t head, body;  // content as two ranges of these sizes
  int freshnessMs;
};

// The bytes depend only on n and seed, so a failure can be repeated. The step of 7 runs through
// all 256 byte values before repeating, and different seeds make swapped head and body ranges
// visible.
std::string pattern(size_t n, char seed)
{
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = char(seed + i * 7);
  return s;
}

// Builds the expected packet the long way: the fields are set on a Data, the two ranges are joined
// into one content string, and a fresh KeyChain signs it.
Block reference(const Case& c, const std::string& head, const std::string& body)
{
  Name name(c.prefix);
  if (c.last != nullptr)
    name.append(std::string(c.last));
  Data d(name);
  std::string content = head + body;
  d.setContent(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  // A period of 0 leaves the field unset here. The encoder is handed 0 ms in the same cases, so it
  // must leave the field out too or the bytes will differ.
  if (c.freshnessMs > 0)
    d.setFreshnessPeriod(time::milliseconds(c.freshnessMs));
  KeyChain keyChain;
  EXPECT_TRUE(keyChain.sign(d, SigningInfo::sha256()).ok());
  return d.wireEncode();
}

} // namespace

TEST(DataEncoder, SameBytesAsTheKeyChainAndTheSignatureVerifies)
{
  // Sizes are picked around encoding steps: 100 + 200 = 300 content bytes need the 3-octet length,
  // 100000 ms does not fit in two octets, and 12 + 8700 = 8712 content bytes leave 88 for
  // everything else under the 8800 limit.
  const Case cases[] = {
      {"a stream segment", "/e2e/server/1734789000123456/", "17", 12, 8000, 0},
      {"empty content", "/a", "0", 0, 0, 0},
      {"header only", "/a/b", "4294967295", 12, 0, 0},
      {"content length needs three bytes", "/a", "x", 100, 200, 0},
      {"one byte", "/a", "1", 0, 1, 0},
      {"with freshness", "/a/b/c", "9", 12, 40, 1000},
      {"freshness over two bytes", "/a", "9", 3, 3, 100000},
      {"no last component", "/only/prefix", nullptr, 12, 500, 0},
      {"escaped prefix", "/%00%FF/sp%20ace", "last", 1, 1, 0},
      {"largest that fits", "/a", "1", 12, 8700, 0},
  };
  DigestSha256Signer signer;   // one signer for every case: its state must not leak between packets
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string head = pattern(c.head, 'h'), body = pattern(c.body, 'b');
    DataEncoder enc(Name(c.prefix), time::milliseconds(c.freshnessMs));
    // The ranges only point into head and body, so both strings have to stay alive and unchanged
    // until encode has returned.
    std::initializer_list<ByteRange> content = {{reinterpret_cast<const uint8_t*>(head.data()), head.size()},
                                                {reinterpret_cast<const uint8_t*>(body.data()), body.size()}};
    Block out;
    Status st = c.last != nullptr ? enc.encode(std::string(c.last), content, signer, out)
                                  : enc.encode(content, signer, out);
    ASSERT_TRUE(st.ok()) << st.message();
    Block want = reference(c, head, body);
    ASSERT_TRUE(want.isValid());
    // Copying both wires into Buffers makes the comparison go by length and bytes.
    EXPECT_EQ(Buffer(out.wire(), out.wire() + out.size()), Buffer(want.wire(), want.wire() + want.size()));

    Data decoded;
    ASSERT_TRUE(Data::decode(out, decoded).ok());
    EXPECT_EQ(decoded.getContent().valueAsString(), head + body);
    EXPECT_TRUE(KeyChain::verifyDigestSha256(decoded));
  }
}

TEST(DataEncoder, TooLargeIsRefusedAndLeavesTheResultAlone)
{
  DigestSha256Signer signer;
  DataEncoder enc(Name("/a"));
  // The content alone already has the maximum packet size, so any header, name or signature pushes
  // the packet over the limit.
  std::string body(MAX_NDN_PACKET_SIZE, 'x');
  Block out;
  Status st = enc.encode("1", {{reinterpret_cast<const uint8_t*>(body.data()), body.size()}}, signer, out);
  EXPECT_EQ(st.code(), Status::Code::TooLarge);
  // out started as an invalid default Block and must still be one after the refusal.
  EXPECT_FALSE(out.isValid());
}

TEST(DataEncoder, AChangedByteFailsVerification)
{
  DigestSha256Signer signer;
  DataEncoder enc(Name("/a/b"));
  std::string body = pattern(3000, 'q');
  Block out;
  ASSERT_TRUE(enc.encode("5", {{reinterpret_cast<const uint8_t*>(body.data()), body.size()}}, signer, out).ok());
  Buffer bad(out.wire(), out.wire() + out.size());
  // The 3000 content bytes far outweigh the fields around them, so the midpoint falls in the
  // content. Flipping a bit there leaves types and lengths intact: decoding still succeeds and
  // only the digest check can fail.
  bad[bad.size() / 2] ^= 1;   // inside the content
  Data d;
  ASSERT_TRUE(Data::decode(bad.data(), bad.size(), d).ok());
  EXPECT_FALSE(KeyChain::verifyDigestSha256(d));
}
