#include "client/options.hpp"

#include "client/server_pin.hpp"
#include "ndn/security/key-chain.hpp"
#include "varnel/secure/identity.hpp"

#include <arpa/inet.h>
#include <cstring>

namespace client {
namespace {

using ndn::Status;

// A prefix is an NDN URI path; trailing "/" are dropped so that "/<pid>/<n>" can be appended.
Status normalize_prefix(const std::string& flag, std::string& prefix)
{
  if (prefix.empty() || prefix[0] != '/')
    return Status::malformed(flag + " needs an NDN prefix starting with \"/\", got \"" + prefix + "\"");
  if (prefix.find('\0') != std::string::npos || prefix.find_first_of(" \t\r\n") != std::string::npos)
    return Status::malformed(flag + " prefix must not contain blanks");
  // "/" alone becomes empty, which still works: "/" and the process id appended to it give
  // "/4242". "/a//" becomes "/a".
  while (!prefix.empty() && prefix.back() == '/')
    prefix.pop_back();
  return Status::OK();
}

} // namespace

const char* usage_line()
{
  return "Usage : ./client -s SERVER_PREFIX [-p CLIENT_PREFIX] [-l ADDRESS:PORT] [-u USER:PASSWORD] [-U FILE] [-m MAX_TUNNELS] [-q] [-t]";
}

const char* help_text()
{
  return "Usage : ./client -s SERVER_PREFIX [-p CLIENT_PREFIX] [-l ADDRESS:PORT] [-u USER:PASSWORD] [-U FILE] [-m MAX_TUNNELS] [-q] [-t]\n"
         "A local SOCKS5 proxy: each application connection goes to the server over NDN.\n"
         "  -s SERVER_PREFIX  the server's prefix (the server listens on SERVER_PREFIX_base)\n"
         "  -p CLIENT_PREFIX  this client's prefix (default /ndnsocks/client)\n"
         "  -l ADDRESS:PORT   where applications connect (default 127.0.0.1:1080)\n"
         "  -u USER:PASSWORD  require this user name and password from applications (repeatable)\n"
         "  -U FILE           users from FILE, one USER:PASSWORD per line\n"
         "  --key FILE        sign the keyed rendezvous with the key in FILE (made by ndn-keytool;\n"
         "                    \"default\": the user's default key); servers may require it\n"
         "  --server-key KEY  take only this server key: a SHA-256 fingerprint or a public key file\n"
         "  --known-servers FILE  server keys seen before (default ~/.ndn/ndnsocks-known-servers):\n"
         "                    a new server's key is remembered, a changed key is refused\n"
         "  -m MAX_TUNNELS    tunnels at once (default 1000); more application connections wait\n"
         "  --ready N         sockets registered ahead for the next connections (default 2; 0: none)\n"
         "  --rendezvous-ahead  those sockets also send their rendezvous ahead: the server's\n"
         "                    connection processes wait for the next applications, and a\n"
         "                    connection starts with its SOCKS request (the default)\n"
         "  --no-rendezvous-ahead  each connection sends its rendezvous when its application comes\n"
         "  -q                no trace lines, only where it listens and errors\n"
         "  -t                start each line with the UTC time\n"
         "  --secure MODE     keyed rendezvous: off, auth (signed segments) or encrypt (also\n"
         "                    encrypted when the server agrees; the default)\n"
         "  --require-secure  refuse a server that does not answer the keyed rendezvous\n"
         "  --help            this text\n"
         "The forwarder is found through NDN_CLIENT_TRANSPORT, ~/.ndn/client.conf,\n"
         "/etc/ndn/client.conf, then unix:///run/nfd/nfd.sock.\n";
}

// Fills out and len for bind from "ADDRESS:PORT". An IPv6 address must stand in brackets, because
// its own colons would otherwise run into the port; host names are not looked up.
Status parse_listen_address(const std::string& text, sockaddr_storage& out, socklen_t& len)
{
  // The last colon splits, so "[::1]:1080" gives "[::1]" and "1080". Both sides must be non-empty.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    return Status::malformed("-l needs ADDRESS:PORT, got \"" + text + "\"");
  std::string host = text.substr(0, colon);
  std::string port_text = text.substr(colon + 1);
  // At most five digits get through, so stoul can neither throw nor overflow; 99999 passes here
  // and fails the range check below.
  if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos)
    return Status::malformed("bad port \"" + port_text + "\"");
  unsigned long port = std::stoul(port_text);
  if (port > 65535)
    return Status::malformed("bad port \"" + port_text + "\"");

  // Clears the fields not set below, such as the IPv6 flow label and scope id.
  std::memset(&out, 0, sizeof(out));
  // Without brackets the host is read as IPv4: "::1:1080" splits into "::1" and "1080", and "::1"
  // is then refused.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&out);
    std::string inner = host.substr(1, host.size() - 2);
    if (inet_pton(AF_INET6, inner.c_str(), &a6->sin6_addr) != 1)
      return Status::malformed("bad IPv6 address \"" + inner + "\"");
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
    return Status::OK();
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1)
    return Status::malformed("bad IPv4 address \"" + host + "\"");
  a4->sin_family = AF_INET;
  a4->sin_port = htons(static_cast<uint16_t>(port));
  len = sizeof(sockaddr_in);
  return Status::OK();
}

bool is_loopback(const sockaddr* sa)
{
  if (sa->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
  if (sa->sa_family != AF_INET6)
    return false;
  const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a6))
    return a6.s6_addr[12] == 127;
  return IN6_IS_ADDR_LOOPBACK(&a6);
}

// Writes addresses in the form parse_listen_address reads, with brackets around IPv6. A family
// other than these two gives "?".
std::string address_text(const sockaddr* sa)
{
  // Sized for the longest IPv6 text, so IPv4 fits as well.
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* a4 = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &a4->sin_addr, buf, sizeof(buf));
    return std::string(buf) + ":" + std::to_string(ntohs(a4->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof(buf));
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a6->sin6_port));
  }
  return "?";
}

static bool is_key_option(const std::string& a)
{
  return a == "--key" || a == "--server-key" || a == "--known-servers";
}

static Status apply_key_option(const std::string& a, const std::string& v, Options& opts)
{
  // Handled ahead of the empty check because its value may be a fingerprint rather than a file
  // name; parse_server_key judges it.
  if (a == "--server-key")
    return parse_server_key(v, opts.server_key);
  if (v.empty())
    return Status::malformed(a + " needs a file name");
  if (a == "--known-servers") {
    opts.known_servers = v;
    return Status::OK();
  }
  opts.key_file = v == "default" ? ndn::KeyChain::defaultKeyPath() : v;
  // Loaded only to report a bad key file while the options are read. The identity is dropped on
  // return, and opts keeps just the path.
  std::shared_ptr<const secure::Identity> id;
  Status st = secure::Identity::load(opts.key_file, id);
  if (!st)
    return Status::malformed("--key: no usable key file at " + opts.key_file +
                             " (make one with ndn-keytool generate): " + st.message());
  return Status::OK();
}

Status parse_options(const std::vector<std::string>& args, Options& opts)
{
  bool have_server = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-q") {
      opts.quiet = true;
      continue;
    }
    if (a == "-t") {
      opts.timestamps = true;
      continue;
    }
    if (is_key_option(a)) {
      if (i + 1 >= args.size())
        return Status::malformed(a + " needs a value");
      Status st = apply_key_option(a, args[++i], opts);
      if (!st)
        return st;
      continue;
    }
    if (a == "--require-secure") {
      opts.require_secure = true;
      continue;
    }
    if (a == "--rendezvous-ahead" || a == "--no-rendezvous-ahead") {
      opts.rendezvous_ahead = a == "--rendezvous-ahead";
      continue;
    }
    if (a == "--secure") {
      if (i + 1 >= args.size() || !secure::parseMode(args[i + 1], opts.secure))
        return Status::malformed("--secure needs off, auth or encrypt");
      ++i;
      continue;
    }
    if (a != "-s" && a != "-p" && a != "-l" && a != "-u" && a != "-U" && a != "-m" && a != "--ready")
      return Status::malformed("unknown argument \"" + a + "\"");
    if (i + 1 >= args.size())
      return Status::malformed(a + " needs a value");
    std::string v = args[++i];
    if (a == "-s") {
      opts.server_prefix = v;
      have_server = true;
    } else if (a == "-p") {
      opts.client_prefix = v;
    } else if (a == "-m") {
      if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos || std::stoi(v) < 1)
        return Status::malformed("-m needs a whole number from 1 to 999999, got \"" + v + "\"");
      opts.max_tunnels = std::stoi(v);
    } else if (a == "--ready") {
      if (v.empty() || v.size() > 2 || v.find_first_not_of("0123456789") != std::string::npos)
        return Status::malformed("--ready needs a whole number from 0 to 99, got \"" + v + "\"");
      opts.ready_sockets = std::stoi(v);
    } else if (a == "-u" || a == "-U") {
      Status st = a == "-u" ? opts.users.add(v) : opts.users.add_file(v);
      if (!st)
        return st;
    } else {
      opts.listen_text = v;
    }
  }
  if (!have_server)
    return Status::malformed("-s SERVER_PREFIX is required");
  // The server prefix is taken as the server takes it: "_base" goes straight onto its text.
  if (opts.server_prefix.empty() || opts.server_prefix[0] != '/' || opts.server_prefix == "/")
    return Status::malformed("-s needs an NDN prefix starting with \"/\", got \"" + opts.server_prefix + "\"");
  if ((!opts.server_key.empty() || !opts.key_file.empty()) && opts.secure == secure::Mode::Off)
    return Status::malformed("--server-key and --key need --secure auth or encrypt");
  if (opts.require_secure && opts.secure == secure::Mode::Off)
    return Status::malformed("--require-secure needs --secure auth or encrypt");
  Status st = normalize_prefix("-p", opts.client_prefix);
  if (!st)
    return st;
  return parse_listen_address(opts.listen_text, opts.listen_addr, opts.listen_len);
}

} // namespace client
