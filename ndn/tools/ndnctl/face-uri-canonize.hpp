// Client-side canonicalisation of a FaceUri, as NDN clients do it before they send one to a
// forwarder: "tcp"/"udp" get their address family, host names are resolved (tcp4/udp4 to IPv4
// only, tcp6/udp6 to IPv6 only, tcp/udp to the first address), a missing port becomes 6363
// (56363 for a UDP multicast group), IPv4-mapped IPv6 addresses become IPv4, and the address
// is printed the standard way. A plain function; it may block on name resolution.
#pragma once
#include <string>

namespace ndnctl {

// True with the canonical form in `out`; false with the reason in `error`.
bool canonizeFaceUri(const std::string& uri, std::string& out, std::string& error);

} // namespace ndnctl
