// The judgements the keyed rendezvous leaves to policy.
//
// ClientJudge: the server's rendezvous loop asks it about each hello before it forks a
// connection process (a false answer drops the rendezvous; why goes to the trace). The hello's
// signature, when it has one, has been checked already.
// ServerJudge: the client asks it about the server's key once the accept's signature verified
// (a false answer ends the tunnel; why goes to the trace).
// Both are called on the caller's thread.
#pragma once
#include "varnel/secure/hello.hpp"

#include <functional>
#include <string>

namespace secure {

using ClientJudge = std::function<bool(const ClientHello& hello, std::string& why)>;
using ServerJudge = std::function<bool(const std::string& serverPrefix, const ServerAccept& accept, std::string& why)>;

} // namespace secure
