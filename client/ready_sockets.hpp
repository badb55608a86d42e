// ReadySockets: the sockets of the client's next connections, made before their applications
// come.
//
// A tunnel's set-up starts with a socket of its own: a face to the forwarder, the registration
// of its client prefix and (unless --secure off) the key share of its hello. A background
// thread does that ahead for the next connection numbers, up to `depth` of them, with the same
// prefix rule as a socket made on demand ({root}{number}-{nonce}); a tunnel takes the one made
// for its number. With `ahead`, the thread also sends each socket's rendezvous, marked as made
// ahead (rendezvous_ahead.hpp), so that the server's connection process is waiting when the
// application comes, and reads and checks the server's answer (a socket whose answer is refused
// is ended; one whose answer is late leaves the reading to its tunnel); a rendezvous ahead that
// the server neither fetches nor answers within a few seconds (no server yet) ends that socket,
// and the next ones are made without one until a tunnel's own rendezvous is answered. A number
// whose socket is not being made when its tunnel asks is never made ahead (the tunnel makes its
// own, as without this), so every number names one prefix only (but for a number whose socket
// was ended so: its tunnel makes a socket of its own, under a new nonce).
//
// A take that leaves another socket ready holds the making of the next one back until that
// tunnel's first exchange is over (settled) or a short time passed: the registration, the
// rendezvous ahead and the server's new spare would otherwise share the forwarder and the
// cores with the set-up of the very connection that took the socket. A take that empties the
// pool starts the next one at once.
//
// The pool owns its sockets until a tunnel takes one; take hands it over whole. Thread
// contract: take from any tunnel thread, once per connection number; the destructor stops the
// background thread and closes what was not taken.
#pragma once
#include "client/keyed_rendezvous.hpp"
#include "client/tunnel.hpp"
#include "varnel/ndn_socket.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace client {

struct ReadySocket {
  std::unique_ptr<Ndn_socket> socket;   // listening on client_prefix, registered
  std::string client_prefix;
  KeyedRendezvous keyed;                // started: rendezvous holds its hello
  std::string rendezvous;               // the rendezvous message to send
  // The rendezvous went to the server ahead of the application and the server fetched it: its
  // answer is to be read (it may be waiting in the socket already), nothing is to be sent.
  bool ahead = false;
  // The server's answer came ahead too and passed the keyed rendezvous's checks (keyed.finish):
  // the connection's keys are on the socket, and the tunnel goes on from the connection prefix.
  bool answered = false;
  std::string connection_prefix;
  std::string note;                     // keyed.finish's trace line
};

class ReadySockets {
public:
  // params: what every tunnel shares (secure mode, identity); prefix_root ends in "/".
  ReadySockets(const TunnelParams& params, std::string prefix_root, size_t depth, bool ahead = false);
  ~ReadySockets();
  ReadySockets(const ReadySockets&) = delete;
  ReadySockets& operator=(const ReadySockets&) = delete;

  // The socket made for connection number id (waiting while it is being made); null when none
  // was made for it or it is no longer usable.
  std::unique_ptr<ReadySocket> take(uint64_t id);
  // A tunnel's rendezvous was answered: rendezvous ahead are tried again.
  void rendezvous_answered();
  // Connection id's first exchange is over (or the connection ended): the next socket may be
  // made now. Any thread, any number of times.
  void settled(uint64_t id);

private:
  void run();
  std::unique_ptr<ReadySocket> make(uint64_t id);

  const TunnelParams m_params;
  const std::string m_root;
  const size_t m_depth;
  const bool m_ahead;
  std::atomic<bool> m_aheadWorks{true};   // cleared when a rendezvous ahead went unfetched

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::map<uint64_t, std::unique_ptr<ReadySocket>> m_ready;
  uint64_t m_next = 0;        // no number below this is made ahead any more
  bool m_making = false;
  uint64_t m_makingId = 0;
  bool m_stop = false;
  // Connections whose set-up holds the next socket back, until m_holdUntil at the latest.
  std::set<uint64_t> m_held;
  std::chrono::steady_clock::time_point m_holdUntil{};
  std::thread m_thread;
};

} // namespace client
