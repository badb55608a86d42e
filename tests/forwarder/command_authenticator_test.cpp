// CommandAuthenticator: commands of many signers at once are each taken in their own timestamp
// order, a replayed SignatureNonce is refused while it is among the key's last 1000, and the
// records it keeps stay bounded however many keys sign.
#include "forwarder/mgmt/command-authenticator.hpp"

#include "ndn/mgmt/command-interest.hpp"
#include "ndn/mgmt/control-parameters.hpp"
#include "ndn/security/key-chain.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

ndn::Interest command(ndn::KeyChain& kc, const ndn::SigningInfo& signer, uint64_t timeMs)
{
  ndn::nfd::ControlParameters p;
  p.name = ndn::Name("/a");
  ndn::Interest out;
  EXPECT_TRUE(ndn::nfd::makeCommandInterest("rib", "register", p, kc, signer, out, timeMs).ok());
  return out;
}

TEST(CommandAuthenticator, SignersOfTheirOwnDoNotRefuseEachOther)
{
  fwd::CommandAuthenticator auth;
  ndn::KeyChain kc;
  uint64_t now = ndn::time::toUnixTimestampMs(ndn::time::system_clock::now());
  ndn::SigningInfo a, b;
  ASSERT_TRUE(ndn::KeyChain::makeEphemeralSigner(a).ok());
  ASSERT_TRUE(ndn::KeyChain::makeEphemeralSigner(b).ok());
  std::string why;
  // b signs later but arrives first: with one shared key a would be refused.
  ndn::Interest fromA = command(kc, a, now + 5);
  ndn::Interest fromB = command(kc, b, now + 50);
  EXPECT_TRUE(auth.accept(fromB, why)) << why;
  EXPECT_TRUE(auth.accept(fromA, why)) << why;
  // Each key still keeps its own order: a's command again is not newer than a's last.
  EXPECT_FALSE(auth.accept(fromA, why));
  EXPECT_NE(why.find("not newer"), std::string::npos) << why;
  ndn::KeyChain::forgetEphemeralSigner(a);
  ndn::KeyChain::forgetEphemeralSigner(b);
}

// The same command with its SignatureTime set to timeMs and its SignatureNonce kept: a replay
// that a timestamp check alone lets through. (The signature is not checked for such keys.)
ndn::Interest withTime(const ndn::Interest& signedCommand, uint64_t timeMs)
{
  const ndn::Block& b = signedCommand.wireEncode();
  std::vector<uint8_t> wire(b.wire(), b.wire() + b.size());
  const uint8_t pat[] = {ndn::tlv::SignatureTime, 8};
  auto at = std::search(wire.begin(), wire.end(), std::begin(pat), std::end(pat));
  EXPECT_NE(at, wire.end());
  for (int i = 0; i < 8; ++i)
    at[2 + i] = static_cast<uint8_t>(timeMs >> (8 * (7 - i)));
  ndn::Interest out;
  EXPECT_TRUE(ndn::Interest::decode(wire.data(), wire.size(), out, false).ok());
  ndn::Block info = out.getSignatureInfo(), value = out.getSignatureValue();
  out.setSignature(info, value);  // the parameters digest over the new time
  return out;
}

TEST(CommandAuthenticator, ANonceIsRefusedWhileAmongTheKeysLastThousand)
{
  fwd::CommandAuthenticator auth;
  ndn::KeyChain kc;
  std::string why;
  // timestamps ahead of the clock (within the grace), so each is the one asked for
  uint64_t now = ndn::time::toUnixTimestampMs(ndn::time::system_clock::now()) + 10000;
  ndn::SigningInfo s, other;
  ASSERT_TRUE(ndn::KeyChain::makeEphemeralSigner(s).ok());
  ASSERT_TRUE(ndn::KeyChain::makeEphemeralSigner(other).ok());
  ndn::Interest first = command(kc, s, now);
  ASSERT_TRUE(auth.accept(first, why)) << why;
  // the same nonce later: refused, however new its timestamp
  EXPECT_FALSE(auth.accept(withTime(first, now + 1), why));
  EXPECT_NE(why.find("SignatureNonce seen before"), std::string::npos) << why;
  // another key's records are its own: its fresh commands go through meanwhile
  EXPECT_TRUE(auth.accept(command(kc, other, now + 2), why)) << why;
  // 999 more nonces of the key: the first is still among its last 1000
  uint64_t t = now + 10;
  for (int i = 0; i < 999; ++i)
    ASSERT_TRUE(auth.accept(command(kc, s, t++), why)) << i << ": " << why;
  EXPECT_FALSE(auth.accept(withTime(first, t++), why));
  // one more pushes it out: it is taken again, once
  ASSERT_TRUE(auth.accept(command(kc, s, t++), why)) << why;
  ndn::Interest again = withTime(first, t++);
  EXPECT_TRUE(auth.accept(again, why)) << why;
  EXPECT_FALSE(auth.accept(withTime(first, t++), why));
  EXPECT_EQ(auth.keyCount(), 2u);
  ndn::KeyChain::forgetEphemeralSigner(s);
  ndn::KeyChain::forgetEphemeralSigner(other);
}

TEST(CommandAuthenticator, RecordsStayBoundedOverManyKeys)
{
  fwd::CommandAuthenticator auth;
  ndn::KeyChain kc;
  std::string why;
  uint64_t now = ndn::time::toUnixTimestampMs(ndn::time::system_clock::now());
  for (size_t i = 0; i < fwd::CommandAuthenticator::MAX_KEYS + 200; ++i) {
    ndn::SigningInfo s;
    ASSERT_TRUE(ndn::KeyChain::makeEphemeralSigner(s).ok());
    EXPECT_TRUE(auth.accept(command(kc, s, now + i), why)) << why;
    ndn::KeyChain::forgetEphemeralSigner(s);
  }
  EXPECT_EQ(auth.keyCount(), fwd::CommandAuthenticator::MAX_KEYS);
}

} // namespace
