// One TCP connection attempt to a target address, bounded in time.
//
// The attempt runs on a non-blocking socket and waits with poll, so a black-holed address ends
// after the timeout instead of the kernel's retries of about two minutes. The connected
// descriptor is handed back in blocking mode, as the relay threads expect. Free function, no
// state; called from the connection process's main thread.
#pragma once
#include <sys/socket.h>

struct ConnectAttempt {
  int fd = -1;  // the connected socket, or -1
  int err = 0;  // 0 on success, else the errno of the failure (ETIMEDOUT after the timeout)
  bool no_socket = false;  // socket() itself failed (out of descriptors): nothing was tried
};

ConnectAttempt connect_with_timeout(const sockaddr* addr, socklen_t len, int timeout_ms);
