// Spare connection processes: the next connection's process, started before its client comes.
//
// Setting up a connection process costs a fresh program image and the registration of its
// connection prefix; a spare has done both for the next connection number while the server waits
// for the client. The server keeps one end of a local channel (a seqpacket socket pair) to the
// spare and, once the client prefix is read, hands it over in one message; the spare then goes on
// exactly as a process started for that client would. A spare whose channel closes without a
// client (the server ended) ends quietly.
//
// Until it has its client a spare names itself "server:spare" (ps, top), so that it is not taken
// for a running connection; it takes the name "server:N" when the client comes.
//
// Free functions, no state; the server side runs on the rendezvous loop's thread, the spare side
// on the connection process's main thread.
#pragma once
#include <functional>
#include <string>

namespace spare_connection {

// The process name of a spare that has no client yet.
constexpr const char* kSpareName = "server:spare";

// Server side: sends the client prefix, the client's hello (hex; empty: none) and whether the
// rendezvous was made ahead of its application (rendezvous_ahead.hpp) to the spare and closes the
// channel. False when the spare is gone (then a process of its own must be
// started for this client).
bool hand_over(int channel, const std::string& client_prefix, const std::string& hello_hex, bool ahead = false);

// Spare side: blocks until the server hands over a client prefix, hello and ahead flag (true), or the channel closes or
// fails, or usable() turns false (looked at a few times a second) (false). The channel is closed
// either way, so that the server hands a later client to a process of its own.
bool wait_for_client(int channel, std::string& client_prefix, std::string& hello_hex, bool& ahead,
                     const std::function<bool()>& usable);

// Sets the calling process's name to kSpareName.
void name_as_spare();

}  // namespace spare_connection
