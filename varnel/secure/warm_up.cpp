/*
 * Runs throw-away packets and keys through the channel, the key agreement and derivation, and an
 * identity's signature, discarding the results; a step that fails ends only its own chain, and the
 * caller is told nothing.
 */
#include "varnel/secure/warm_up.hpp"

#include "varnel/secure/channel.hpp"
#include "varnel/secure/identity.hpp"
#include "varnel/secure/session_keys.hpp"

#include "ndn/interest.hpp"

namespace secure {
namespace {

// A segment and an announcement through a channel, both ways.
void exercise(bool encrypt)
{
  DirectionKeys keys;
  keys.mac.fill(1);
  keys.cipher.fill(2);
  keys.id.fill(3);
  Channel ch(keys, encrypt);
  const uint8_t content[16] = {0};
  ndn::Data d(ndn::Name("/warm/up/0"));
  if (!ch.seal(d, content, sizeof content).ok())
    return;
  // Decoded from the wire, so that open works on a packet as a reader gets it.
  ndn::Data received;
  if (!ndn::Data::decode(d.wireEncode(), received).ok())
    return;
  ndn::Buffer scratch;
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  std::string why;
  (void)ch.open(received, scratch, bytes, size, why);
  ndn::Interest i(ndn::Name("/warm/up/1"));
  i.setParameters(content, sizeof content);
  if (ch.sign(i).ok())
    (void)ch.verify(i, why);
}

} // namespace

void warmUp()
{
  exercise(true);
  exercise(false);
  EphemeralShare a, b;
  ndn::Buffer secret;
  SessionKeys keys;
  // The secret doubles as the transcript hash (HKDF's salt), since the derived keys are dropped.
  if (EphemeralShare::make(a).ok() && EphemeralShare::make(b).ok() && a.agree(b.publicValue(), secret).ok())
    (void)deriveKeys(secret, secret, keys);
  std::shared_ptr<const Identity> id;
  // Signs the secret as a sample message, and runs even when the agreement above failed.
  ndn::Buffer sig;
  if (Identity::ephemeral(ndn::Name("/warm/up/KEY/1"), id).ok() && id->sign(secret, sig).ok())
    (void)verifyWithSpki(id->spki(), secret, sig);
}

} // namespace secure
