// The SOCKS5 CONNECT request (RFC 1928) read from bytes: pure functions, no I/O, no state.
//
// Request: VER CMD RSV ATYP DST.ADDR DST.PORT, where DST.ADDR is 4 bytes (ATYP 1, IPv4),
// a length byte and that many name bytes (ATYP 3, domain name) or 16 bytes (ATYP 4, IPv6).
// The server reads a request field by field and asks request_size how many bytes it needs so
// far; parse_connect_request decodes a whole one. Both only read the bytes they are given.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint8_t kAtypIpv4 = 1;
constexpr uint8_t kAtypDomain = 3;
constexpr uint8_t kAtypIpv6 = 4;

// RFC 1928 reply codes.
namespace socks_reply {
constexpr uint8_t kSucceeded = 0;
constexpr uint8_t kGeneralFailure = 1;
constexpr uint8_t kNotAllowed = 2;
constexpr uint8_t kNetworkUnreachable = 3;
constexpr uint8_t kHostUnreachable = 4;
constexpr uint8_t kConnectionRefused = 5;
constexpr uint8_t kTtlExpired = 6;
constexpr uint8_t kCommandNotSupported = 7;
constexpr uint8_t kAddressTypeNotSupported = 8;
} // namespace socks_reply

struct SocksTarget {
  uint8_t atyp = 0;
  uint8_t addr[16] = {};  // ATYP 1: the first 4 bytes; ATYP 4: all 16; network order
  std::string name;       // ATYP 3
  uint16_t port = 0;      // host order
};

enum class RequestCheck {
  Incomplete,      // more bytes are needed (see RequestParse::size)
  Complete,        // out holds the target; RequestParse::size bytes were used
  BadVersion,      // VER is not 5
  BadCommand,      // CMD is not 1 (CONNECT)
  BadAddressType,  // ATYP is not 1, 3 or 4
  BadName,         // ATYP 3 with an empty name or a zero byte in it
};

struct RequestParse {
  RequestCheck check = RequestCheck::Incomplete;
  size_t size = 4;  // Incomplete: the bytes needed to get further; Complete: the request's size
};

// The header is checked in the order VER, CMD, ATYP, as soon as its 4 bytes are there.
RequestParse parse_connect_request(const uint8_t* buf, size_t len, SocksTarget& out);
