// One application connection carried to the server over its own NDN stream socket.
#pragma once
#include "client/front_auth.hpp"
#include "client/server_pin.hpp"
#include "varnel/secure/identity.hpp"
#include "varnel/secure/mode.hpp"

#include <cstdint>
#include <string>

namespace client {

class ReadySockets;

struct TunnelParams {
  int app_fd = -1;              // accepted application connection; the tunnel closes it
  uint64_t id = 0;              // connection number, shown in the trace
  std::string peer;             // application's address, for the trace
  std::string client_prefix;    // never used by another connection
  std::string server_base;      // the server's rendezvous prefix (SERVER_PREFIX + "_base")
  const FrontUsers* users = nullptr;  // set: the application must authenticate first
  std::string server_prefix;    // -s as given: whose key the keyed rendezvous checks
  secure::Mode secure = secure::Mode::Encrypt;
  std::shared_ptr<const secure::Identity> identity;  // signs the hello; null: unsigned
  std::shared_ptr<const ServerPin> pin;               // which server keys are taken; null: any
  bool require_secure = false;  // no tunnel without the server's keyed answer
  ReadySockets* ready = nullptr;  // sockets made ahead (one may be this id's); null: none
};

// Runs the connection to its end: rendezvous, then relay both ways until both directions are
// done or one side fails. Uses the calling thread and one more.
void run_tunnel(const TunnelParams& params);

} // namespace client
