// PathFloor: the least round trip that any socket of this process has seen to one peer process,
// shared by all the process's sockets whose peers are that process.
//
// A socket's own least round trip is the path's empty round trip only if the path was ever empty
// while it ran. A connection that starts while others keep the path busy (128 parallel downloads
// through one forwarder) never sees it: its least sample already holds the queue, so "the smoothed
// round trip is well above the least one" never says queue, and its fetch window widens into the
// queue. The process's earlier sockets to the same peer process saw the empty path; their least
// round trip is the floor for the new one too.
//
// Peers are told apart by their prefix up to where its last component starts counting: a
// server's connection prefixes /p/server0, /p/server1, ... are "/p/server"; a client's prefixes
// /p/client/4711/0-ab12, /p/client/4711/1-cd34, ... are "/p/client/4711/". Keys are hashed into a
// fixed table (kSlots); when it is full, floorFor gives null and the socket keeps its own least
// round trip alone. Two peers whose keys share a hash share a floor: the worst they get is a
// narrower window, never a wider one.
//
// Lock-free (atomics only), so that a process may fork while another thread is inside it; the
// forked child keeps what the parent measured. Slots live for the process's life.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

class PathFloor {
public:
  static constexpr size_t kSlots = 256;
  using Duration = std::chrono::microseconds;

  // The key of a peer's prefix (see above).
  static std::string keyOf(const std::string& peerPrefix);
  // The shared slot of the peer whose prefix is given; null when the table is full.
  static PathFloor* floorFor(const std::string& peerPrefix);

  // A round trip to that peer was measured: the floor goes down to it.
  void lower(Duration rtt);
  // The least round trip so far, zero before any.
  Duration least() const { return Duration(m_least.load(std::memory_order_relaxed)); }

private:
  std::atomic<uint64_t> m_key{0};   // hash of the peer's key, 0 while free
  std::atomic<int64_t> m_least{0};  // microseconds, 0: none yet
};
