// Username/password (RFC 1929) for the applications that use the client's SOCKS front.
//
// With users configured, the client answers the application's method negotiation itself: it
// selects method 2 (username/password) and checks the credentials, before any NDN traffic.
// A greeting that does not offer method 2 gets 5, 0xFF; wrong credentials get 1, 1; either
// way the connection is closed. After a good check the tunnel sends the server the greeting of
// method 0 on the application's behalf and drops the server's method reply, so the server sees
// the same exchange as from any other client.
//
// FrontUsers is filled once at start and read-only afterwards; authenticate_application runs on
// the connection's own thread.
#pragma once
#include "ndn/status.hpp"

#include <string>
#include <utility>
#include <vector>

namespace client {

class FrontUsers {
public:
  // "USER:PASSWORD" (the first ":" splits; both parts 1 to 255 bytes).
  ndn::Status add(const std::string& user_colon_password);
  // One "USER:PASSWORD" per line; empty lines and lines starting with "#" are skipped.
  ndn::Status add_file(const std::string& path);
  bool empty() const { return users_.empty(); }
  bool check(const std::string& user, const std::string& password) const;

private:
  std::vector<std::pair<std::string, std::string>> users_;
};

enum class FrontAuthResult {
  Ok,          // authenticated; the application's next bytes are its request
  NoMethod,    // no method 2 offered: 5, 0xFF sent
  BadVersion,  // not SOCKS5, or a subnegotiation of another version: nothing more sent
  Refused,     // wrong user or password: 1, 1 sent
  Failed,      // the application went away, sent too little, or was too slow
};

// The negotiation and the check on the application's socket fd, each read bounded by
// timeout_ms. user gets the name that was checked.
FrontAuthResult authenticate_application(int fd, const FrontUsers& users, int timeout_ms, std::string& user);

const char* front_auth_text(FrontAuthResult r);

} // namespace client
