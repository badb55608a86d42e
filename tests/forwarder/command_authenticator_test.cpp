// CommandAuthenticator: commands of many signers at once are each taken in their own timestamp
// order, and the records it keeps stay bounded however many keys sign.
#include "forwarder/mgmt/command-authenticator.hpp"

#include "ndn/mgmt/command-interest.hpp"
#include "ndn/mgmt/control-parameters.hpp"
#include "ndn/security/key-chain.hpp"

#include <gtest/gtest.h>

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
