// PeerKeys: the public keys of recent peers, parsed once.
//
// Reading a DER SubjectPublicKeyInfo into a key costs more than the ECDSA verification it is
// for; a client that talks to one server verifies that server's key over and over, so the last
// few keys are kept by their DER bytes. Only EC P-256 keys are kept (the only ones taken).
//
// One process-wide instance; any thread (one mutex). A key handed out stays valid while held,
// also after it left the cache (shared ownership).
#pragma once
#include "ndn/block.hpp"

#include <openssl/types.h>

#include <memory>

namespace secure {

// The EC P-256 key whose DER is spki; null when it does not parse or is of another kind.
std::shared_ptr<EVP_PKEY> peerKey(const ndn::Buffer& spki);

} // namespace secure
