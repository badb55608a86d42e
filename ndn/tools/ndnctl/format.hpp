// How ndnctl prints records: nfdc's "key=value" lines, one record per line, and the
// multi-line "key=value" blocks of the show subcommands. Plain functions.
#pragma once
#include "ndn/mgmt/cs-info.hpp"
#include "ndn/mgmt/face-status.hpp"
#include "ndn/mgmt/fib-entry.hpp"
#include "ndn/mgmt/forwarder-status.hpp"
#include "ndn/mgmt/rib-entry.hpp"

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace ndnctl {

using Item = std::pair<std::string, std::string>;

// "k1=v1 k2=v2 ..."
std::string itemLine(const std::vector<Item>& items);
// One "key=value" a line, keys right-aligned, each line indented by `indent`.
void printItems(std::ostream& os, const std::vector<Item>& items, size_t indent = 0);

std::vector<Item> faceItems(const ndn::nfd::FaceStatus& f);
std::string faceFlags(const ndn::nfd::FaceStatus& f);
std::string routeFlags(uint64_t flags);          // "child-inherit capture" or "none"
std::string onOff(bool on);
std::string msFromNs(uint64_t ns);               // "100ms"
std::string timestampText(uint64_t unixMs);      // "20261221T151234.123"
std::vector<Item> routeItems(const ndn::Name& prefix, const ndn::nfd::RouteRecord& r);
std::string fibLine(const ndn::nfd::FibEntry& e);
std::vector<Item> statusItems(const ndn::nfd::ForwarderStatus& s);
std::vector<Item> csItems(const ndn::nfd::CsInfo& c);

} // namespace ndnctl
