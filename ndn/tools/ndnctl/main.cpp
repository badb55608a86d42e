// ndnctl: manages an NDN forwarder (ndn-forwarder or NFD) over its management protocol, with
// nfdc's subcommand syntax:
//   ndnctl status [show]
//   ndnctl face [list] [remote URI] [local URI] [scheme S]
//   ndnctl face show [id] FACEID
//   ndnctl face create [remote] URI [[persistency] persistent|permanent] [local URI]
//          [reliability on|off] [congestion-marking on|off] [congestion-marking-interval MS]
//          [default-congestion-threshold B] [mtu N|auto]
//   ndnctl face destroy [face] FACEID|URI
//   ndnctl route [list] [[nexthop] FACEID|URI] [origin N]
//   ndnctl route add [prefix] NAME [nexthop] FACEID|URI [origin N] [cost N] [no-inherit]
//          [capture] [expires MS]
//   ndnctl route remove [prefix] NAME [nexthop] FACEID|URI [origin N]
//   ndnctl fib [list]
//   ndnctl cs [info]
//   ndnctl channel [list]
//   ndnctl strategy [list]
//   ndnctl strategy set [prefix] NAME [strategy] NAME
//   ndnctl strategy unset [prefix] NAME
// The forwarder is found as by every NDN client (NDN_CLIENT_TRANSPORT, client.conf, default
// Unix socket). Exit status: 0 done; 1 error; 2 usage; 3 face not found; 4 bad FaceUri;
// 5 ambiguous face; 6 route not found; 7 unknown strategy.
#include "ndn/tools/ndnctl/commands.hpp"

#include <cstring>
#include <iostream>

namespace ndnctl {

namespace {

using Handler = int (*)(Session&, const Words&);

struct Subcommand {
  const char* noun;
  const char* verb;
  Handler run;
  bool isDefault;   // run when the noun comes alone or with arguments only
};

const Subcommand SUBCOMMANDS[] = {
    {"status", "show", statusShow, true},    {"channel", "list", channelList, true},
    {"face", "list", faceList, true},        {"face", "show", faceShow, false},
    {"face", "create", faceCreate, false},   {"face", "destroy", faceDestroy, false},
    {"route", "list", routeList, true},      {"route", "add", routeAdd, false},
    {"route", "remove", routeRemove, false}, {"fib", "list", fibList, true},
    {"cs", "info", csInfo, true},            {"strategy", "list", strategyList, true},
    {"strategy", "set", strategySet, false}, {"strategy", "unset", strategyUnset, false},
};

void printUsage(std::ostream& os)
{
  os << "usage: ndnctl COMMAND [ARGUMENTS]\n"
        "  status [show]\n"
        "  face [list] [remote URI] [local URI] [scheme S]\n"
        "  face show [id] FACEID\n"
        "  face create [remote] URI [[persistency] persistent|permanent] [local URI]\n"
        "      [reliability on|off] [congestion-marking on|off] [congestion-marking-interval MS]\n"
        "      [default-congestion-threshold B] [mtu N|auto]\n"
        "  face destroy [face] FACEID|URI\n"
        "  route [list] [[nexthop] FACEID|URI] [origin N]\n"
        "  route add [prefix] NAME [nexthop] FACEID|URI [origin N] [cost N] [no-inherit] [capture] [expires MS]\n"
        "  route remove [prefix] NAME [nexthop] FACEID|URI [origin N]\n"
        "  fib [list]\n"
        "  cs [info]\n"
        "  channel [list]\n"
        "  strategy [list]\n"
        "  strategy set [prefix] NAME [strategy] NAME\n"
        "  strategy unset [prefix] NAME\n";
}

const Subcommand* find(const std::string& noun, const std::string& verb, bool& verbUsed)
{
  const Subcommand* fallback = nullptr;
  for (const Subcommand& c : SUBCOMMANDS) {
    if (noun != c.noun)
      continue;
    if (verb == c.verb) {
      verbUsed = true;
      return &c;
    }
    if (c.isDefault)
      fallback = &c;
  }
  verbUsed = false;
  return fallback;
}

} // namespace

int usageError(const std::string& message)
{
  std::cerr << "ndnctl: " << message << "\n";
  return EXIT_USAGE;
}

bool parseOrFail(const Words& w, const std::vector<ArgSpec>& specs, Args& out, int& exitCode)
{
  std::string error;
  if (Args::parse(w, specs, out, error))
    return true;
  exitCode = usageError(error);
  return false;
}

} // namespace ndnctl

int main(int argc, char** argv)
{
  using namespace ndnctl;
  if (argc < 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0 ||
      std::strcmp(argv[1], "help") == 0) {
    printUsage(argc < 2 ? std::cerr : std::cout);
    return argc < 2 ? EXIT_USAGE : EXIT_OK;
  }
  std::string noun = argv[1];
  std::string verb = argc > 2 ? argv[2] : "";
  bool verbUsed = false;
  const Subcommand* cmd = find(noun, verb, verbUsed);
  if (cmd == nullptr) {
    printUsage(std::cerr);
    return usageError("unknown command '" + noun + (verb.empty() ? "" : " " + verb) + "'");
  }
  Words words(argv + (verbUsed ? 3 : 2), argv + argc);
  Session session;
  return cmd->run(session, words);
}
