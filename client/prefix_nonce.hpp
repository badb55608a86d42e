// The unguessable part of a client prefix: 64 random bits from the kernel, as 16 hex digits.
// A third party that cannot see the path cannot name a connection's client prefix, so it can
// neither write into the connection nor answer its rendezvous. No state, any thread.
#pragma once
#include <string>

namespace client {

// False (out left empty) when the kernel gives no random bytes.
bool prefix_nonce(std::string& out);

} // namespace client
