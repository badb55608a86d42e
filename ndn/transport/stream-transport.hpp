// The Face's byte stream to the forwarder: where it is (FaceUri), how to open it, how to write a
// whole packet, and how to cut the received bytes into back-to-back TLV elements.
#pragma once
#include "ndn/block.hpp"
#include "ndn/status.hpp"

#include <array>
#include <functional>
#include <memory>
#include <string>

namespace ndn {
namespace transport {

struct Endpoint {
  enum class Kind { Unix, Tcp } kind = Kind::Unix;
  std::string path;          // Unix
  std::string host, port;    // TCP
  int family = 0;            // AF_UNSPEC, AF_INET (tcp4) or AF_INET6 (tcp6)
};

// Parses "unix:///path" (empty path: the default socket), "tcp://host[:port]", "tcp4://...",
// "tcp6://[addr][:port]" (host defaults to localhost, port to 6363).
Status parseUri(const std::string& uri, Endpoint& out);

// Reads the "transport" key of a client.conf (INI key=value, ';' comments). found tells whether
// the key was present.
Status readClientConf(const std::string& path, std::string& transport, bool& found);

// Opens a blocking stream socket. The message names the uri and the system's reason.
Status connectStream(const std::string& uri, int& fd);

// Writes every byte (blocking, no SIGPIPE).
Status writeAll(int fd, const uint8_t* data, size_t size);

// Cuts a stream into outermost TLV elements of at most MAX_NDN_PACKET_SIZE bytes. Both ends of
// a stream link use it: the Face toward its forwarder, the forwarder toward each of its faces.
class FrameReader {
public:
  // source names the far end in error messages ("garbled stream from <source> ...").
  // capacity: bytes one read may take (at least one whole element). A larger one takes several
  // packets per system call; its pages are touched only as far as bytes ever came.
  explicit FrameReader(std::string source = "the forwarder", size_t capacity = MAX_NDN_PACKET_SIZE)
    : m_source(std::move(source)),
      m_capacity(capacity < MAX_NDN_PACKET_SIZE ? MAX_NDN_PACKET_SIZE : capacity),
      m_buf(new uint8_t[m_capacity])
  {
  }

  // Reads what the socket has without blocking and passes each complete element to handler,
  // which returns false to stop (the rest stays buffered). Returns OK when the socket would
  // block or the handler stopped, Closed at end of stream, IoError on a read error, Malformed
  // on a garbled or oversize element.
  Status readAvailable(int fd, const std::function<bool(const uint8_t*, size_t)>& handler);

  // Same cutting for bytes already in memory; a stop drops the input not yet taken.
  Status feed(const uint8_t* data, size_t size, const std::function<bool(const uint8_t*, size_t)>& handler);

  size_t buffered() const { return m_end - m_begin; }

private:
  // Delivers complete elements from the buffer; OK or Malformed.
  Status drain(const std::function<bool(const uint8_t*, size_t)>& handler, bool& stopped);

  std::string m_source;
  size_t m_capacity;
  std::unique_ptr<uint8_t[]> m_buf;   // not zeroed: only bytes read are ever looked at
  size_t m_begin = 0, m_end = 0;
};

} // namespace transport
} // namespace ndn
