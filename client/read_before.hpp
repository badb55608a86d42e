// Reading an application's socket against a deadline, for the short exchanges the client itself
// answers (the SOCKS5 greeting, username/password). Safe from any thread; one caller per fd.
#pragma once
#include <chrono>
#include <cstddef>

namespace client {

// Reads up to n bytes into buf, waiting until deadline at the latest. Returns how many came: n,
// or fewer when the peer ended, failed or was late (those that came are in buf).
size_t read_before(int fd, char* buf, size_t n, std::chrono::steady_clock::time_point deadline);

} // namespace client
