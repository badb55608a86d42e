// Test helper: a bare management client over RawClient — dataset fetching as ndn-cxx does it
// (first Interest CanBePrefix + MustBeFresh, then segments by exact name) and commands to any
// module, signed or not.
#pragma once
#include "tests/forwarder/raw_client.hpp"

#include "ndn/mgmt/control-parameters.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace fwdtest {

// The Data the forwarder sent back for an Interest, skipping anything else; nullopt on timeout.
inline std::optional<ndn::Data> dataFor(RawClient& c, const ndn::Interest& i, std::chrono::milliseconds t = 2000ms)
{
  auto deadline = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < deadline) {
    auto p = c.receive(t);
    if (!p)
      return std::nullopt;
    if (p->kind == ndn::lp::NetPacket::Kind::Data && i.matchesData(p->data))
      return p->data;
  }
  return std::nullopt;
}

// True when nothing at all comes back before a probe Interest's Nack: the forwarder answers in
// order, so the probe (an Interest with no route) proves the earlier request got no reply.
inline bool noReplyBeforeProbe(RawClient& c, const std::string& probeName)
{
  ndn::Interest probe(ndn::Name(probeName), 1000ms);
  if (!c.send(probe))
    return false;
  auto p = c.receive();
  return p && p->kind == ndn::lp::NetPacket::Kind::Nack && p->nack.getInterest().getName() == probe.getName();
}

inline ndn::Interest datasetInterest(const ndn::Name& name)
{
  ndn::Interest i(name, 4000ms);
  i.setCanBePrefix(true);
  i.setMustBeFresh(true);
  return i;
}

struct Dataset {
  std::vector<ndn::Data> segments;
  ndn::Buffer payload;
};

// Fetches every segment; fails the test when one does not come.
inline std::optional<Dataset> fetchDataset(RawClient& c, const ndn::Name& name)
{
  Dataset ds;
  ndn::Interest first = datasetInterest(name);
  EXPECT_TRUE(c.send(first));
  auto d = dataFor(c, first);
  if (!d) {
    ADD_FAILURE() << "no reply to " << name;
    return std::nullopt;
  }
  ndn::Name versioned = d->getName().getPrefix(-1);
  for (uint64_t seg = 0;; ++seg) {
    if (seg > 0) {
      ndn::Interest next(ndn::Name(versioned).appendNumber(ndn::tlv::SegmentNameComponent, seg), 4000ms);
      EXPECT_TRUE(c.send(next));
      d = dataFor(c, next);
      if (!d) {
        ADD_FAILURE() << "no segment " << seg << " of " << name;
        return std::nullopt;
      }
    }
    const ndn::Block& content = d->getContent();
    ds.payload.insert(ds.payload.end(), content.value(), content.value() + content.value_size());
    ds.segments.push_back(*d);
    if (d->getFinalBlock() && *d->getFinalBlock() == d->getName().at(-1))
      return ds;
    if (seg > 100) {
      ADD_FAILURE() << "no FinalBlockId in 100 segments";
      return std::nullopt;
    }
  }
}

// A command Interest to any module: v0.3 signed (DigestSha256) or, unsigned, the bare name.
inline ndn::Interest commandTo(const std::string& module, const std::string& verb, const ndn::nfd::ControlParameters& p,
                               bool sign = true)
{
  if (sign) {
    static ndn::KeyChain kc;
    ndn::Interest i;
    EXPECT_TRUE(ndn::nfd::makeCommandInterest(module, verb, p, kc, ndn::SigningInfo::sha256(), i));
    return i;
  }
  ndn::Name n("/localhost/nfd");
  n.append(module).append(verb);
  n.append(ndn::name::Component(ndn::tlv::GenericNameComponent, p.wireEncode().wireBuffer()));
  return ndn::Interest(n, 4000ms);
}

// The reply Data and its ControlResponse.
struct Reply {
  ndn::Data data;
  ndn::nfd::ControlResponse response;
  ndn::nfd::ControlParameters body;   // decoded when the response has one
  bool hasBody = false;
};

inline std::optional<Reply> ask(RawClient& c, const ndn::Interest& cmd, std::chrono::milliseconds t = 3000ms)
{
  if (!c.send(cmd))
    return std::nullopt;
  auto d = dataFor(c, cmd, t);
  if (!d)
    return std::nullopt;
  Reply r{*d, {}, {}, false};
  ndn::Block inner;
  const ndn::Block& content = d->getContent();
  if (!ndn::Block::fromBuffer(content.value(), content.value_size(), inner) ||
      !ndn::nfd::ControlResponse::decode(inner, r.response))
    return std::nullopt;
  r.hasBody = r.response.body && ndn::nfd::ControlParameters::decode(*r.response.body, r.body);
  return r;
}

} // namespace fwdtest
