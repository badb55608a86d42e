// The mark of a rendezvous made ahead of its application: the client pairs a ready socket
// with a connection process before any application has connected, so that a connection starts
// with its SOCKS request instead of a round trip through the tunnel to learn its connection
// prefix.
//
// The mark follows the whole rendezvous message (after the hello, if any) and begins with a
// zero byte, so a server that reads the client prefix up to the first zero byte and ignores the
// rest takes such a message as any other. A server that knows the mark strips it before the
// hello is read, and lets the connection process wait for its first message as a spare would
// (it is nobody's connection yet): named as a spare, with no handshake deadline until the first
// bytes come, ended when the client or the server goes, or after a long idle wait.
//
// Plain functions on the message text; any thread.
#pragma once
#include <string>

namespace rendezvous_ahead {

inline const std::string& mark()
{
  static const std::string m("\0ndnsocks-ahead", 15);
  return m;
}

// The message with the mark appended.
inline std::string marked(const std::string& message) { return message + mark(); }

// Whether message ends with the mark; if so it is taken off.
inline bool take_mark(std::string& message)
{
  const std::string& m = mark();
  if (message.size() < m.size() || message.compare(message.size() - m.size(), m.size(), m) != 0)
    return false;
  message.resize(message.size() - m.size());
  return true;
}

} // namespace rendezvous_ahead
