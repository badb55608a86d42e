// Mode: how much of the keyed rendezvous an end uses.
//   Off:          no hello sent, hellos ignored: the connection is as without keys.
//   Authenticate: keyed rendezvous, every segment and announcement signed with HMAC-SHA256.
//   Encrypt:      the same, and the payload encrypted when the other end encrypts too.
// Plain values; any thread.
#pragma once
#include <string>

namespace secure {

enum class Mode { Off, Authenticate, Encrypt };

// "off", "auth" or "encrypt"; false for anything else.
inline bool parseMode(const std::string& text, Mode& out)
{
  if (text == "off")
    out = Mode::Off;
  else if (text == "auth")
    out = Mode::Authenticate;
  else if (text == "encrypt")
    out = Mode::Encrypt;
  else
    return false;
  return true;
}

} // namespace secure
