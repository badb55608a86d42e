// The server's key: the one key that signs every accept of this server, so that clients can pin it.
//
// settle_server_key runs once in the server process before any connection process: it picks the
// `key` setting's file, else the user's default key, else ~/.ndn/ndnsocks-server-key.pem, which
// it makes (an EC P-256 key, mode 0600) when missing, like an SSH host key. The choice goes into
// the settings replayed to connection processes, so every one signs with the same key. A key per
// process would be refused by every client that remembers the first one.
//
// Without a key and without a place to keep one (no HOME, a read-only HOME), the server still
// serves, with a warning: each connection process then signs with a key made for it.
//
// Main thread, at start.
#pragma once
#include "server/options.hpp"

#include <string>

// False (why) when the key given or found does not load; note: a line for the trace.
bool settle_server_key(ServerOptions& opts, std::string& why, std::string& note);

// $HOME/.ndn/ndnsocks-server-key.pem ("" without HOME).
std::string generated_server_key_path();
