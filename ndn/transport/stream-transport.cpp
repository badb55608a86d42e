#include "ndn/transport/stream-transport.hpp"

#include "ndn/face.hpp"
#include "ndn/tlv.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace ndn {
namespace transport {
namespace {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos)
    return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

Status ioError(const std::string& uri, int err) {
  return Status::error(Status::Code::IoError, "cannot connect to " + uri + ": " + std::strerror(err));
}

} // namespace

// On an error out may be partly filled, so its contents count only when OK is returned.
Status parseUri(const std::string& uri, Endpoint& out) {
  size_t sep = uri.find("://");
  if (sep == std::string::npos)
    return Status::error(Status::Code::Unsupported, "transport '" + uri + "' is not a FaceUri (unix:// or tcp://)");
  std::string scheme = uri.substr(0, sep);
  std::string rest = uri.substr(sep + 3);
  out = Endpoint();
  if (scheme == "unix") {
    out.kind = Endpoint::Kind::Unix;
    out.path = rest.empty() ? TransportConfig::defaultUnixSocketPath() : rest;
    // The test is >= because the terminating zero needs a byte too: with Linux's 108-byte
    // sun_path, the longest path is 107 characters. connectStream relies on this when it copies
    // size() + 1 bytes.
    if (out.path.size() >= sizeof(sockaddr_un::sun_path))
      return Status::error(Status::Code::Unsupported, "transport " + uri + ": socket path too long");
    return Status::OK();
  }
  if (scheme != "tcp" && scheme != "tcp4" && scheme != "tcp6")
    return Status::error(Status::Code::Unsupported, "transport " + uri + ": unsupported scheme '" + scheme + "'");
  out.kind = Endpoint::Kind::Tcp;
  out.family = scheme == "tcp4" ? AF_INET : scheme == "tcp6" ? AF_INET6 : AF_UNSPEC;
  // drop a path part, if any
  size_t slash = rest.find('/');
  if (slash != std::string::npos)
    rest = rest.substr(0, slash);
  std::string host, port;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos)
      return Status::error(Status::Code::Unsupported, "transport " + uri + ": unterminated IPv6 address");
    // For [::1]:6363 the closing bracket is at index 4, so host takes 3 characters, "::1", and
    // after is ":6363".
    host = rest.substr(1, close - 1);
    std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':')
        return Status::error(Status::Code::Unsupported, "transport " + uri + ": bad text after the address");
      port = after.substr(1);
    }
  } else {
    // The last colon separates host and port: router:7000 gives "router" and "7000". An IPv6
    // address therefore needs the bracketed form above.
    size_t colon = rest.rfind(':');
    if (colon != std::string::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    } else {
      host = rest;
    }
  }
  if (host.empty())
    host = "localhost";
  if (port.empty())
    port = "6363";
  // The digit and length tests run before atoi, so it sees at most 99999 and cannot overflow. That
  // leaves 1 to 65535: "65536", "0" and "80a" are all refused.
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 || std::atoi(port.c_str()) > 65535 ||
      std::atoi(port.c_str()) == 0)
    return Status::error(Status::Code::Unsupported, "transport " + uri + ": bad port '" + port + "'");
  out.host = host;
  out.port = port;
  return Status::OK();
}

// A file without the key still gives OK, with found false and transport left as it was. Section
// headers are skipped like comments, so the key counts in whichever section it stands, and the
// first one wins.
Status readClientConf(const std::string& path, std::string& transport, bool& found) {
  found = false;
  std::ifstream in(path);
  if (!in)
    return Status::error(Status::Code::IoError, "cannot read " + path);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#' || t[0] == '[')
      continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos)
      continue;
    if (trim(t.substr(0, eq)) == "transport") {
      transport = trim(t.substr(eq + 1));
      found = true;
      return Status::OK();
    }
  }
  return Status::OK();
}

// On success the caller owns fd and must close it; on every failure fd is -1 and no socket stays
// open.
Status connectStream(const std::string& uri, int& fd) {
  fd = -1;
  Endpoint ep;
  Status st = parseUri(uri, ep);
  if (!st)
    return st;
  if (ep.kind == Endpoint::Kind::Unix) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
      return ioError(uri, errno);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, ep.path.c_str(), ep.path.size() + 1);
    int rc;
    do {
      rc = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      // close() may change errno, so the reason for the failed connect is saved first.
      int err = errno;
      ::close(s);
      return ioError(uri, err);
    }
    fd = s;
    return Status::OK();
  }

  addrinfo hints{};
  hints.ai_family = ep.family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(ep.host.c_str(), ep.port.c_str(), &hints, &res);
  if (gai != 0)
    return Status::error(Status::Code::IoError, "cannot connect to " + uri + ": " + ::gai_strerror(gai));
  // The resolved addresses are tried in the resolver's order until one connects. If none does, the
  // message gives the reason of the last failure, not of the first.
  int lastErr = ECONNREFUSED;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) {
      lastErr = errno;
      continue;
    }
    int rc;
    do {
      rc = ::connect(s, ai->ai_addr, ai->ai_addrlen);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
      int one = 1;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      ::freeaddrinfo(res);
      fd = s;
      return Status::OK();
    }
    lastErr = errno;
    ::close(s);
  }
  ::freeaddrinfo(res);
  return ioError(uri, lastErr);
}

// send() may take only part of the data, so the loop advances by what was taken. After an error
// part of a packet may already be out, and another packet sent on the same stream would be read as
// the rest of it.
Status writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return Status::error(Status::Code::IoError, std::strerror(errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Status::OK();
}

Status FrameReader::drain(const std::function<bool(const uint8_t*, size_t)>& handler, bool& stopped) {
  stopped = false;
  while (m_begin < m_end) {
    const uint8_t* start = m_buf.get() + m_begin;
    const uint8_t* pos = start;
    const uint8_t* end = m_buf.get() + m_end;
    // A TYPE in the 9-octet form is never legal, and 0 is never a type: the stream is garbled.
    if (*pos == 0xFF || *pos == 0x00)
      return Status::malformed("garbled stream from " + m_source + " (bad TLV-TYPE octet " + std::to_string(*pos) + ")");
    uint64_t type = 0, length = 0;
    if (!tlv::readVarNumber(pos, end, type))
      break;                                    // header incomplete
    if (type == 0 || type > 0xFFFFFFFFull)
      return Status::malformed("garbled stream from " + m_source + " (TLV-TYPE " + std::to_string(type) + ")");
    if (!tlv::readVarNumber(pos, end, length))
      break;
    size_t header = static_cast<size_t>(pos - start);
    if (length > MAX_NDN_PACKET_SIZE || header + length > MAX_NDN_PACKET_SIZE)
      return Status::error(Status::Code::TooLarge,
                           "packet of " + std::to_string(length) + "+" + std::to_string(header) +
                               " bytes from " + m_source + " exceeds " + std::to_string(MAX_NDN_PACKET_SIZE));
    size_t total = header + static_cast<size_t>(length);
    if (m_end - m_begin < total)
      break;                                    // element incomplete
    m_begin += total;
    if (!handler(start, total)) {
      stopped = true;
      break;
    }
  }
  if (m_begin == m_end) {
    m_begin = m_end = 0;
  } else if (m_begin > 0 && !stopped) {
    std::memmove(m_buf.get(), m_buf.get() + m_begin, m_end - m_begin);
    m_end -= m_begin;
    m_begin = 0;
  }
  return Status::OK();
}

Status FrameReader::feed(const uint8_t* data, size_t size, const std::function<bool(const uint8_t*, size_t)>& handler) {
  while (size > 0) {
    if (m_begin > 0) {
      std::memmove(m_buf.get(), m_buf.get() + m_begin, m_end - m_begin);
      m_end -= m_begin;
      m_begin = 0;
    }
    size_t room = m_capacity - m_end;
    size_t n = size < room ? size : room;
    std::memcpy(m_buf.get() + m_end, data, n);
    m_end += n;
    data += n;
    size -= n;
    bool stopped = false;
    Status st = drain(handler, stopped);
    if (!st)
      return st;
    if (stopped)
      return Status::OK();
  }
  return Status::OK();
}

Status FrameReader::readAvailable(int fd, const std::function<bool(const uint8_t*, size_t)>& handler) {
  // First deliver what a stopped handler left behind.
  bool stopped = false;
  Status st = drain(handler, stopped);
  if (!st || stopped)
    return st;
  for (int round = 0; round < 16; ++round) {
    if (m_begin > 0) {
      std::memmove(m_buf.get(), m_buf.get() + m_begin, m_end - m_begin);
      m_end -= m_begin;
      m_begin = 0;
    }
    size_t room = m_capacity - m_end;
    // drain() leaves a partial element shorter than the limit, so room is never 0 here.
    ssize_t n = ::recv(fd, m_buf.get() + m_end, room, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return Status::OK();
      return Status::error(Status::Code::IoError, std::string("read error: ") + std::strerror(errno));
    }
    if (n == 0)
      return Status::error(Status::Code::Closed, "the forwarder closed the connection");
    m_end += static_cast<size_t>(n);
    st = drain(handler, stopped);
    if (!st || stopped)
      return st;
    if (static_cast<size_t>(n) < room)
      return Status::OK();                      // socket likely empty now
  }
  return Status::OK();
}

} // namespace transport

std::string TransportConfig::defaultUnixSocketPath() {
  return "/run/nfd/nfd.sock";
}

Status TransportConfig::fromEnvironment(TransportConfig& out) {
  std::string chosen;
  const char* env = std::getenv("NDN_CLIENT_TRANSPORT");
  // A variable that is set wins even when it is empty: no file is read then, and the default
  // socket is used.
  if (env != nullptr) {
    chosen = env;
  } else {
    std::vector<std::string> files;
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0')
      files.push_back(std::string(home) + "/.ndn/client.conf");
    files.push_back("/etc/ndn/client.conf");
    for (const auto& f : files) {
      if (::access(f.c_str(), R_OK) != 0)
        continue;
      bool found = false;
      Status st = transport::readClientConf(f, chosen, found);
      if (!st)
        return st;
      break;                                    // the first file found decides, key or not
    }
  }
  if (chosen.empty())
    chosen = "unix://" + defaultUnixSocketPath();
  transport::Endpoint ep;
  Status st = transport::parseUri(chosen, ep);
  // The URI is stored even when it does not parse, but a configuration file that fails to read
  // returns earlier and leaves out untouched.
  out.uri = chosen;
  return st;
}

} // namespace ndn
