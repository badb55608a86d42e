// The application's method negotiation, answered by the client when the server's answer is
// known: the server takes method 0 (no authentication) whenever it is offered, and nothing else.
//
// A greeting that offers method 0 gets 5, 0 at once, while the rendezvous is still on its way,
// so that the application's request follows without waiting a round trip through the tunnel;
// the server then gets the greeting of method 0 on the application's behalf and its reply is
// dropped, as with -u. Any other greeting (another version, no method 0, cut short) goes to the
// server as read, and the server answers it as before.
//
// Runs on the connection's own thread, before anything else reads the application's socket.
#pragma once
#include <string>

namespace client {

enum class GreetingOutcome {
  Answered,   // method 0 was offered and 5, 0 went to the application
  Forward,    // the bytes read go to the server as they are (maybe none)
};

// Reads the greeting from fd (each read bounded by timeout_ms); bytes gets what was read.
GreetingOutcome take_greeting(int fd, int timeout_ms, std::string& bytes);

// What the server answers to a greeting that take_greeting did not answer (bytes as read): 5,
// 0xFF for a SOCKS5 greeting read whole that offers no method 0 (or none at all); nothing for
// another version or a greeting cut short. For a connection whose server already has a greeting
// of method 0 (paired ahead), the client answers in the server's place.
std::string server_refusal(const std::string& bytes);

} // namespace client
