// Ndn_socket: a blocking byte-stream socket over NDN Interest/Data on one Face.
// Each write is one message: segments of at most 8000 bytes behind a 12-byte header are put as
// signed Data, then one announcement Interest names them to the peer, which fetches them,
// retransmits on Nack and timeout, reassembles in order and appends whole messages to a ring.
#pragma once
#include "varnel/PriorQueuePool/QueuePool.h"

#include "ndn/face.hpp"
#include "ndn/security/key-chain.hpp"

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <string>

class Ndn_socket {
public:
  Ndn_socket();
  ~Ndn_socket();
  Ndn_socket(const Ndn_socket&) = delete;
  Ndn_socket& operator=(const Ndn_socket&) = delete;

  int listen(const char* prefix);
  int set_daddr(const char* prefix);
  std::string get_daddr();

  int write(const std::string& data);
  int write(const char* data, int len);
  int write(const char* data, int len, std::string dname_base);
  int write(const uint8_t* data, int len);
  int write(const uint8_t* data, int len, std::string dname_base);

  // Bytes copied (>= 1 for buf_sz >= 1); 0 at end of stream (the peer wrote an empty message
  // and every earlier byte has been read); -1 once the socket is closed.
  int read(char* data, int buf_sz);
  int close();
  // Exactly one whole message (the bytes of one peer write), blocking until one is at the head of
  // the ring; returns its length, or -1 once the socket is closed. Must not be mixed with a
  // concurrent read() on the same socket. Used where message boundaries matter (rendezvous).
  int read_message(std::string& out);

  // Not part of the stream protocol: what the owner needs to report start-up failures.
  // Face connection result (checked at construction).
  ndn::Status face_status() const;
  // Blocks until the registration of the listen prefix succeeded (OK), was refused, or the
  // timeout passed; the message carries the forwarder's reason.
  ndn::Status wait_registered(int timeout_ms);
  // In a forked child: drop the inherited link to the forwarder (no shutdown on the wire).
  void forget_after_fork();

private:
  // Members and callbacks are the socket implementer's; the public part above is fixed.
};
