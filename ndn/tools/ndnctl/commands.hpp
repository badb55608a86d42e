// The subcommands of ndnctl, one function each; every one takes the words after its verb and
// returns the process exit code (session.hpp). Output goes to stdout, errors to stderr.
#pragma once
#include "ndn/tools/ndnctl/args.hpp"
#include "ndn/tools/ndnctl/session.hpp"

#include <string>
#include <vector>

namespace ndnctl {

using Words = std::vector<std::string>;

int statusShow(Session& s, const Words& w);
int channelList(Session& s, const Words& w);
int faceList(Session& s, const Words& w);
int faceShow(Session& s, const Words& w);
int faceCreate(Session& s, const Words& w);
int faceDestroy(Session& s, const Words& w);
int routeList(Session& s, const Words& w);
int routeAdd(Session& s, const Words& w);
int routeRemove(Session& s, const Words& w);
int fibList(Session& s, const Words& w);
int csInfo(Session& s, const Words& w);
int strategyList(Session& s, const Words& w);
int strategySet(Session& s, const Words& w);
int strategyUnset(Session& s, const Words& w);

// Parses the words against the specs; on failure prints the reason and sets `exitCode`.
bool parseOrFail(const Words& w, const std::vector<ArgSpec>& specs, Args& out, int& exitCode);
// "ndnctl: MESSAGE" on stderr; returns EXIT_USAGE.
int usageError(const std::string& message);

} // namespace ndnctl
