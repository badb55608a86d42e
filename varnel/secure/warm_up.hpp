// warmUp: the keyed rendezvous's and channel's first use of each cipher, done ahead.
//
// The first seal, open, key agreement and signature of a process cost milliseconds (the crypto
// library looks up and sets up each algorithm once), far more than any later one. A process
// that will soon answer or open a keyed connection (a spare connection process waiting for its
// client, the client's sockets made ahead) runs each once on throw-away keys, off the
// connection's path. Any thread; it only warms process-wide caches.
#pragma once

namespace secure {

void warmUp();

} // namespace secure
