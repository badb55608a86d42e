// Secure channels with made-up keys for the keyed socket tests: both ends of a test build the
// same channel from the same tag, without a rendezvous.
#pragma once
#include "varnel/secure/channel.hpp"

#include <cstdint>
#include <memory>

namespace socktest {

// Every key byte is the tag (mac), tag + 1 (cipher) or tag + 2 (id).
inline secure::DirectionKeys keysOf(uint8_t tag)
{
  secure::DirectionKeys k;
  k.mac.fill(tag);
  k.cipher.fill(uint8_t(tag + 1));
  k.id.fill(uint8_t(tag + 2));
  return k;
}

inline std::shared_ptr<const secure::Channel> channel(uint8_t tag, bool encrypt)
{
  return std::make_shared<secure::Channel>(keysOf(tag), encrypt);
}

} // namespace socktest
