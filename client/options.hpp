// Command line of the client program.
#pragma once
#include "client/front_auth.hpp"
#include "ndn/status.hpp"
#include "varnel/secure/mode.hpp"

#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace client {

// Beside the run script's server prefix (/ndnsocks/server) and outside every name under it, so
// that announcements to a client never match a server registration. Each connection adds
// /<pid>/<counter>, which keeps names apart between connections and between clients of one host;
// clients on different hosts of one NDN network need their own -p.
constexpr const char* kDefaultClientPrefix = "/ndnsocks/client";
constexpr const char* kDefaultListen = "127.0.0.1:1080";

struct Options {
  std::string server_prefix;          // -s, as given (the server appends "_base" to its text)
  std::string client_prefix = kDefaultClientPrefix; // -p, without trailing "/"
  std::string listen_text = kDefaultListen;         // -l as given
  sockaddr_storage listen_addr{};     // parsed -l
  socklen_t listen_len = 0;
  bool quiet = false;                 // -q
  bool timestamps = false;            // -t: the UTC time before each line
  int max_tunnels = 1000;             // -m: tunnels at once; more application connections wait
  int ready_sockets = 2;              // --ready: sockets registered ahead of the next connections
  bool rendezvous_ahead = true;       // --rendezvous-ahead (off: --no-rendezvous-ahead): those sockets also send their rendezvous ahead
  FrontUsers users;                   // -u, -U: empty means no authentication on the front
  std::string key_file;               // --key: signs the keyed rendezvous ("": unsigned)
  std::string server_key;             // --server-key, as a fingerprint ("": the known-servers file)
  std::string known_servers;          // --known-servers ("": the default file)
  secure::Mode secure = secure::Mode::Encrypt;  // --secure: what the keyed rendezvous asks for
  bool require_secure = false;        // --require-secure: no tunnel to a server without keys
};

const char* usage_line();
// The usage line and a line for each option, for --help.
const char* help_text();

// Fills opts from argv; a Malformed status names what is wrong with the command line.
ndn::Status parse_options(const std::vector<std::string>& args, Options& opts);

// "A.B.C.D:PORT" or "[v6]:PORT" with PORT 0..65535 (0: any free port).
ndn::Status parse_listen_address(const std::string& text, sockaddr_storage& out, socklen_t& len);

// True for 127.0.0.0/8 and ::1 (also IPv4-mapped loopback).
bool is_loopback(const sockaddr* sa);

// Printable "address:port" of a socket address.
std::string address_text(const sockaddr* sa);

} // namespace client
