/*
 * Turns management records into text for the terminal. The functions that take a record mostly
 * build an ordered list of key and value strings, which itemLine joins into one line or printItems
 * lays out as an aligned block. Flag words, units and timestamps have small helpers of their own,
 * so they read the same in each command that uses them. Nothing here keeps state or talks to the
 * forwarder.
 */
#include "ndn/tools/ndnctl/format.hpp"

#include <algorithm>
#include <ctime>

namespace ndnctl {

using ndn::nfd::FaceStatus;

std::string itemLine(const std::vector<Item>& items)
{
  std::string s;
  for (const Item& it : items) {
    // Each item adds at least "=", so an empty string can only mean the first item. Values are not
    // quoted, even when they contain spaces.
    if (!s.empty())
      s += ' ';
    s += it.first + "=" + it.second;
  }
  return s;
}

void printItems(std::ostream& os, const std::vector<Item>& items, size_t indent)
{
  // The first pass finds the longest key, and the second pads the others to it. With "capacity"
  // (8) and "admit" (5) and no indent, "admit" gets 3 spaces in front, so the equals signs line
  // up.
  size_t width = 0;
  for (const Item& it : items)
    width = std::max(width, it.first.size());
  for (const Item& it : items)
    os << std::string(indent + width - it.first.size(), ' ') << it.first << "=" << it.second << "\n";
}

std::string onOff(bool on)
{
  return on ? "on" : "off";
}

std::string msFromNs(uint64_t ns)
{
  // Integer division drops the fraction: 1500000 gives "1ms", and anything under a million gives
  // "0ms".
  return std::to_string(ns / 1000000) + "ms";
}

// Scope, persistency and link type are always printed; the flag words follow only for bits that
// are set. Other bits are not shown.
std::string faceFlags(const FaceStatus& f)
{
  std::string s = std::string(ndn::nfd::faceScopeName(f.faceScope)) + " " +
                  ndn::nfd::facePersistencyName(f.facePersistency) + " " + ndn::nfd::linkTypeName(f.linkType);
  if (f.flags & ndn::nfd::FACE_FLAG_LOCAL_FIELDS)
    s += " local-fields";
  if (f.flags & ndn::nfd::FACE_FLAG_LP_RELIABILITY)
    s += " lp-reliability";
  if (f.flags & ndn::nfd::FACE_FLAG_CONGESTION_MARKING)
    s += " congestion-marking";
  return "{" + s + "}";
}

std::vector<Item> faceItems(const FaceStatus& f)
{
  std::vector<Item> items{{"faceid", std::to_string(f.faceId)}, {"remote", f.remoteUri}, {"local", f.localUri}};
  // Milliseconds to whole seconds, rounded down: 59999 prints as "59s". A face without an
  // expiration period has no such item.
  if (f.expirationPeriod)
    items.emplace_back("expires", std::to_string(*f.expirationPeriod / 1000) + "s");
  // The two settings share one braced item, for example "{base-marking-interval=100ms
  // default-threshold=65536B}". Without either, the item is left out instead of printing empty
  // braces.
  if (f.baseCongestionMarkingInterval || f.defaultCongestionThreshold) {
    std::string c;
    if (f.baseCongestionMarkingInterval)
      c += "base-marking-interval=" + msFromNs(*f.baseCongestionMarkingInterval);
    if (f.defaultCongestionThreshold)
      c += std::string(c.empty() ? "" : " ") + "default-threshold=" + std::to_string(*f.defaultCongestionThreshold) + "B";
    items.emplace_back("congestion", "{" + c + "}");
  }
  if (f.mtu)
    items.emplace_back("mtu", std::to_string(*f.mtu));
  // Interests, Data, Nacks and bytes for each direction, as in "in={3i 2d 0n 450B}".
  items.emplace_back("counters", "{in={" + std::to_string(f.nInInterests) + "i " + std::to_string(f.nInData) + "d " +
                                     std::to_string(f.nInNacks) + "n " + std::to_string(f.nInBytes) + "B} out={" +
                                     std::to_string(f.nOutInterests) + "i " + std::to_string(f.nOutData) + "d " +
                                     std::to_string(f.nOutNacks) + "n " + std::to_string(f.nOutBytes) + "B}}");
  items.emplace_back("flags", faceFlags(f));
  return items;
}

std::string routeFlags(uint64_t flags)
{
  std::string s;
  if (flags & ndn::nfd::ROUTE_FLAG_CHILD_INHERIT)
    s = "child-inherit";
  if (flags & ndn::nfd::ROUTE_FLAG_CAPTURE)
    s += std::string(s.empty() ? "" : " ") + "capture";
  // "none" keeps the value from being empty when neither known bit is set.
  return s.empty() ? "none" : s;
}

std::string timestampText(uint64_t unixMs)
{
  // The time is split into whole seconds for the calendar part and a remainder for the fraction:
  // 1500 gives second 1 and ".500". gmtime_r makes the result UTC, whatever the local time zone.
  std::time_t secs = static_cast<std::time_t>(unixMs / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03u", static_cast<unsigned>(unixMs % 1000));
  return std::string(buf) + ms;
}

std::vector<Item> routeItems(const ndn::Name& prefix, const ndn::nfd::RouteRecord& r)
{
  return {{"prefix", prefix.toUri()},
          {"nexthop", std::to_string(r.faceId)},
          {"origin", ndn::nfd::routeOriginName(r.origin)},
          {"cost", std::to_string(r.cost)},
          {"flags", routeFlags(r.flags)},
          {"expires", r.expirationPeriod ? std::to_string(*r.expirationPeriod / 1000) + "s" : "never"}};
}

// Next hops keep the order of the record, as in "/a nexthops={faceid=5 (cost=10), faceid=7
// (cost=0)}". An entry without any prints empty braces.
std::string fibLine(const ndn::nfd::FibEntry& e)
{
  std::string hops;
  for (const auto& h : e.nextHops)
    hops += std::string(hops.empty() ? "" : ", ") + "faceid=" + std::to_string(h.faceId) + " (cost=" +
            std::to_string(h.cost) + ")";
  return e.prefix.toUri() + " nexthops={" + hops + "}";
}

std::vector<Item> statusItems(const ndn::nfd::ForwarderStatus& s)
{
  // The timestamps are unsigned, so a current time behind the start time would wrap to a huge
  // uptime; it gives 0 instead. From 1000 to 4500 is 3 seconds.
  uint64_t upSecs = s.currentTimestamp > s.startTimestamp ? (s.currentTimestamp - s.startTimestamp) / 1000 : 0;
  auto n = [](uint64_t v) { return std::to_string(v); };
  return {{"version", s.nfdVersion},
          {"startTime", timestampText(s.startTimestamp)},
          {"currentTime", timestampText(s.currentTimestamp)},
          {"uptime", n(upSecs) + " seconds"},
          {"nNameTreeEntries", n(s.nNameTreeEntries)},
          {"nFibEntries", n(s.nFibEntries)},
          {"nPitEntries", n(s.nPitEntries)},
          {"nMeasurementsEntries", n(s.nMeasurementsEntries)},
          {"nCsEntries", n(s.nCsEntries)},
          {"nInInterests", n(s.nInInterests)},
          {"nOutInterests", n(s.nOutInterests)},
          {"nInData", n(s.nInData)},
          {"nOutData", n(s.nOutData)},
          {"nInNacks", n(s.nInNacks)},
          {"nOutNacks", n(s.nOutNacks)},
          {"nSatisfiedInterests", n(s.nSatisfiedInterests)},
          {"nUnsatisfiedInterests", n(s.nUnsatisfiedInterests)}};
}

std::vector<Item> csItems(const ndn::nfd::CsInfo& c)
{
  return {{"capacity", std::to_string(c.capacity)},
          {"admit", onOff(c.flags & ndn::nfd::CS_ENABLE_ADMIT)},
          {"serve", onOff(c.flags & ndn::nfd::CS_ENABLE_SERVE)},
          {"nEntries", std::to_string(c.nEntries)},
          {"nHits", std::to_string(c.nHits)},
          {"nMisses", std::to_string(c.nMisses)}};
}

} // namespace ndnctl
