// status | channel list | fib list | cs info | strategy list | set | unset
#include "ndn/tools/ndnctl/commands.hpp"
#include "ndn/tools/ndnctl/format.hpp"

#include "ndn/mgmt/channel-status.hpp"
#include "ndn/mgmt/strategy-choice.hpp"

#include <iostream>

namespace ndnctl {

using ndn::nfd::ControlParameters;
using ndn::nfd::ControlResponse;

int statusShow(Session& s, const Words& w)
{
  Args a;
  int rc = 0;
  // On false, rc is the exit code to hand back, and nothing has been sent to the forwarder yet.
  // The empty list means that this command declares no arguments of its own.
  if (!parseOrFail(w, {}, a, rc))
    return rc;
  ndn::nfd::DatasetResult r = s.dataset("status/general");
  if (r.code != 200)
    return Session::fail("fetching forwarder status", r.code, r.text);
  ndn::nfd::ForwarderStatus st;
  // The payload is decoded directly as one ForwarderStatus, so this command bypasses
  // Session::records, which fills a vector of records.
  ndn::Status d = ndn::nfd::ForwarderStatus::decode(r.payload.data(), r.payload.size(), st);
  if (!d)
    return Session::fail("decoding forwarder status", ndn::nfd::CLIENT_CODE_DECODING_ERROR, d.message());
  std::cout << "General NFD status:\n";
  printItems(std::cout, statusItems(st), 2);
  return EXIT_OK;
}

int channelList(Session& s, const Words& w)
{
  Args a;
  int rc = 0;
  if (!parseOrFail(w, {}, a, rc))
    return rc;
  std::vector<ndn::nfd::ChannelStatus> channels;
  if (!s.records("faces/channels", channels))
    return EXIT_ERROR;
  for (const auto& c : channels)
    std::cout << c.localUri << "\n";
  return EXIT_OK;
}

int fibList(Session& s, const Words& w)
{
  Args a;
  int rc = 0;
  if (!parseOrFail(w, {}, a, rc))
    return rc;
  std::vector<ndn::nfd::FibEntry> fib;
  if (!s.records("fib/list", fib))
    return EXIT_ERROR;
  for (const auto& e : fib)
    std::cout << "  " << fibLine(e) << "\n";
  return EXIT_OK;
}

int csInfo(Session& s, const Words& w)
{
  Args a;
  int rc = 0;
  if (!parseOrFail(w, {}, a, rc))
    return rc;
  std::vector<ndn::nfd::CsInfo> info;
  if (!s.records("cs/info", info))
    return EXIT_ERROR;
  // A reply that decodes can still hold no record or several, and exactly one is needed before
  // info[0] is read. With none, that index would be out of range, and the message says "0 CsInfo
  // records instead of one".
  if (info.size() != 1)
    return Session::fail("decoding cs/info", ndn::nfd::CLIENT_CODE_DECODING_ERROR,
                         std::to_string(info.size()) + " CsInfo records instead of one");
  std::cout << "CS information:\n";
  printItems(std::cout, csItems(info[0]), 2);
  return EXIT_OK;
}

int strategyList(Session& s, const Words& w)
{
  Args a;
  int rc = 0;
  if (!parseOrFail(w, {}, a, rc))
    return rc;
  std::vector<ndn::nfd::StrategyChoice> choices;
  if (!s.records("strategy-choice/list", choices))
    return EXIT_ERROR;
  for (const auto& c : choices)
    std::cout << "prefix=" << c.prefix.toUri() << " strategy=" << c.strategy.toUri() << "\n";
  return EXIT_OK;
}

namespace {

// Parses the argument named key into out. A bad name goes to usageError here and its result is
// dropped, so the caller has to return EXIT_USAGE. The key must be among the parsed arguments,
// because the result of get() is dereferenced.
bool nameArg(const Args& a, const char* key, ndn::Name& out)
{
  ndn::Status st = ndn::Name::fromUri(*a.get(key), out);
  if (!st)
    usageError(std::string("bad ") + key + " '" + *a.get(key) + "': " + st.message());
  return bool(st);
}

} // namespace

int strategySet(Session& s, const Words& w)
{
  Args a;
  int rc = 0;
  if (!parseOrFail(w, {{"prefix", false, true, true}, {"strategy", false, true, true}}, a, rc))
    return rc;
  ControlParameters p;
  ndn::Name prefix, strategy;
  if (!nameArg(a, "prefix", prefix) || !nameArg(a, "strategy", strategy))
    return EXIT_USAGE;
  p.name = prefix;
  p.strategy = strategy;
  ControlResponse r = s.command("strategy-choice", "set", p);
  // 404 has to be tested before the general check for 400 and above, which would turn it into
  // EXIT_ERROR (1) in place of EXIT_UNKNOWN_STRATEGY (7).
  if (r.statusCode == 404) {
    std::cerr << "Unknown strategy: " << strategy.toUri() << "\n";
    return EXIT_UNKNOWN_STRATEGY;
  }
  if (r.statusCode >= 400)
    return Session::fail("setting strategy", r.statusCode, r.statusText);
  ControlParameters body;
  // A success code alone is not enough: the line printed below takes its names from the response
  // body, not from the arguments. Both are optional fields, so each is checked before it is
  // dereferenced.
  if (!ndn::nfd::responseParameters(r, body) || !body.name || !body.strategy)
    return Session::fail("setting strategy", ndn::nfd::CLIENT_CODE_DECODING_ERROR, "response has no strategy");
  std::cout << "strategy-set prefix=" << body.name->toUri() << " strategy=" << body.strategy->toUri() << "\n";
  return EXIT_OK;
}

int strategyUnset(Session& s, const Words& w)
{
  Args a;
  int rc = 0;
  if (!parseOrFail(w, {{"prefix", false, true, true}}, a, rc))
    return rc;
  ndn::Name prefix;
  if (!nameArg(a, "prefix", prefix))
    return EXIT_USAGE;
  // A name without components is the root prefix /, which holds the default strategy. The refusal
  // comes before any command is sent.
  if (prefix.empty())
    return usageError("Unsetting default strategy is prohibited");
  ControlParameters p;
  p.name = prefix;
  ControlResponse r = s.command("strategy-choice", "unset", p);
  if (r.statusCode >= 400)
    return Session::fail("unsetting strategy", r.statusCode, r.statusText);
  // The response body is not decoded here, unlike in strategySet, so the prefix shown is the one
  // from the command line.
  std::cout << "strategy-unset prefix=" << prefix.toUri() << "\n";
  return EXIT_OK;
}

} // namespace ndnctl
