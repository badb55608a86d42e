/*
 * Decodes a CONNECT request from a growing buffer. Each call starts again at byte 0 and returns a
 * verdict or the length needed to get further, so no state is kept between calls. The target is
 * built in a local and copied to out only on Complete.
 */
#include "server/socks_request.hpp"

#include <cstring>

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kCmdConnect = 1;
constexpr size_t kHeader = 4;

RequestParse need(size_t n) { return RequestParse{RequestCheck::Incomplete, n}; }
RequestParse fail(RequestCheck c) { return RequestParse{c, kHeader}; }

} // namespace

RequestParse parse_connect_request(const uint8_t* buf, size_t len, SocksTarget& out) {
  if (len < kHeader) return need(kHeader);
  if (buf[0] != kVersion) return fail(RequestCheck::BadVersion);
  if (buf[1] != kCmdConnect) return fail(RequestCheck::BadCommand);
  const uint8_t atyp = buf[3];
  size_t addr_len = 0, addr_at = kHeader;
  if (atyp == kAtypIpv4) {
    addr_len = 4;
  } else if (atyp == kAtypIpv6) {
    addr_len = 16;
  } else if (atyp == kAtypDomain) {
    if (len < kHeader + 1) return need(kHeader + 1);
    addr_len = buf[kHeader];
    addr_at = kHeader + 1;
  } else {
    return fail(RequestCheck::BadAddressType);
  }
  // The address and the port are asked for in two steps: an IPv4 request needs 4, then 8, then 10
  // bytes.
  if (len < addr_at + addr_len) return need(addr_at + addr_len);
  const size_t total = addr_at + addr_len + 2;
  if (len < total) return need(total);

  SocksTarget t;
  t.atyp = atyp;
  if (atyp == kAtypDomain) {
    t.name.assign(reinterpret_cast<const char*>(buf + addr_at), addr_len);
    // A zero byte would cut the name short wherever it is later used as a C string.
    if (t.name.empty() || t.name.find('\0') != std::string::npos) return RequestParse{RequestCheck::BadName, total};
  } else {
    memcpy(t.addr, buf + addr_at, addr_len);
  }
  t.port = static_cast<uint16_t>((buf[total - 2] << 8) | buf[total - 1]);
  out = t;
  return RequestParse{RequestCheck::Complete, total};
}
