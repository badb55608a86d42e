// The management records decode NFD's captured datasets field by field, and encode them back to
// the same bytes; strict field order and malformed records are refused.
#include "ndn/data.hpp"
#include "ndn/interest.hpp"
#include "ndn/mgmt/channel-status.hpp"
#include "ndn/mgmt/cs-info.hpp"
#include "ndn/mgmt/dataset-records.hpp"
#include "ndn/mgmt/face-query-filter.hpp"
#include "ndn/mgmt/face-status.hpp"
#include "ndn/mgmt/fib-entry.hpp"
#include "ndn/mgmt/forwarder-status.hpp"
#include "ndn/mgmt/rib-entry.hpp"
#include "ndn/mgmt/strategy-choice.hpp"
#include "tests/ndn-packet/vectors.hpp"

#include <gtest/gtest.h>

namespace nfd = ndn::nfd;
using testvec::fromHex;
using testvec::toHex;

namespace {

// Finds a test vector by id with a linear search. An unknown id records a non-fatal failure and
// yields an empty vector, so the caller runs on and later checks may fail as well; the "no vector"
// message is the one to read first. Both return paths refer to static storage, so the reference
// stays valid after the call.
const testvec::Vector& vec(const std::string& id)
{
  // Loaded on the first call and kept, so the tests in this program share one read of the vectors.
  static const std::vector<testvec::Vector> all = testvec::loadVectors();
  for (const auto& v : all)
    if (v.id == id)
      return v;
  static testvec::Vector none;
  ADD_FAILURE() << "no vector " << id << " in " << testvec::vectorFile();
  return none;
}

// Returns the bytes of a vector's "content-hex" word, the payload alone. Vectors that hold a whole
// Interest or Data are read through their "hex" word instead and must be decoded as packets first.
ndn::Buffer content(const std::string& id)
{
  return fromHex(vec(id).word("content-hex"));
}

// Reads back-to-back records until the payload is used up. The check is an EXPECT because gtest's
// fatal ASSERT needs a function returning void; after a failure the test goes on with whatever is
// in the list, so callers assert its size before they index it.
template <typename Record>
std::vector<Record> decodeAll(const ndn::Buffer& payload)
{
  std::vector<Record> out;
  ndn::Status st = nfd::decodeRecords(payload, out);
  EXPECT_TRUE(st) << st.message();
  return out;
}

// Appends the records to one buffer with no outer element around them, the same layout
// decodeRecords takes. Comparing the result with the captured payload also covers fields that no
// test names.
template <typename Record>
std::string encodeAll(const std::vector<Record>& records)
{
  ndn::Buffer b;
  for (const Record& r : records)
    r.encodeTo(b);
  return toHex(b);
}

// The filter component of a captured faces/query Interest.
ndn::Block filterOf(const std::string& id)
{
  ndn::Interest i;
  ndn::Buffer wire = fromHex(vec(id).word("hex"));
  EXPECT_TRUE(ndn::Interest::decode(wire.data(), wire.size(), i));
  // Index -1 is the last name component. Its value is itself a complete TLV element, and since no
  // consumed size is asked for below, that element must fill the component exactly.
  const auto& c = i.getName().at(-1);
  ndn::Block b;
  EXPECT_TRUE(ndn::Block::fromBuffer(c.value_data(), c.value_size(), b));
  return b;
}

} // namespace

TEST(MgmtRecords, ForwarderStatusFieldsAndBytes)
{
  ndn::Buffer payload = content("cap-ds-status-general");
  nfd::ForwarderStatus s;
  // This dataset is decoded straight from the payload rather than through decodeAll: its fields
  // follow one another with no record element around them.
  ASSERT_TRUE(nfd::ForwarderStatus::decode(payload.data(), payload.size(), s));
  EXPECT_EQ(s.nfdVersion, "24.07");
  EXPECT_EQ(s.startTimestamp, 1797860913299u);
  EXPECT_EQ(s.currentTimestamp, 1797861272749u);
  EXPECT_EQ(s.nNameTreeEntries, 22u);
  EXPECT_EQ(s.nFibEntries, 4u);
  EXPECT_EQ(s.nPitEntries, 8u);
  EXPECT_EQ(s.nCsEntries, 8u);
  EXPECT_EQ(s.nInInterests, 54u);
  EXPECT_EQ(s.nInData, 44u);
  EXPECT_EQ(s.nOutData, 43u);
  EXPECT_EQ(s.nSatisfiedInterests, 42u);
  EXPECT_EQ(s.nUnsatisfiedInterests, 4u);
  ndn::Buffer again;
  s.encodeTo(again);
  EXPECT_EQ(toHex(again), toHex(payload));
}

TEST(MgmtRecords, ForwarderStatusOrderIsStrict)
{
  nfd::ForwarderStatus s;
  // A one-character version makes the NfdVersion element three bytes long, one each for type,
  // length and value. The offset of 3 used below to cut it off depends on that.
  s.nfdVersion = "x";
  ndn::Buffer b;
  s.encodeTo(b);
  // Drop the NfdVersion field: the first field is then StartTimestamp.
  ndn::Buffer noVersion(b.begin() + 3, b.end());
  EXPECT_FALSE(nfd::ForwarderStatus::decode(noVersion.data(), noVersion.size(), s));
  // Truncated payload.
  EXPECT_FALSE(nfd::ForwarderStatus::decode(b.data(), b.size() - 1, s));
}

TEST(MgmtRecords, FaceListFieldsAndBytes)
{
  ndn::Buffer payload = content("cap-ds-faces-list");
  auto faces = decodeAll<nfd::FaceStatus>(payload);
  ASSERT_EQ(faces.size(), 6u);
  std::vector<uint64_t> ids;
  for (const auto& f : faces)
    ids.push_back(f.faceId);
  // Comparing the whole list checks the order of the faces too, which the indexes used below rely
  // on.
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 254, 255, 256, 265, 269}));
  EXPECT_EQ(faces[0].remoteUri, "internal://");
  // Comparing an optional with a number also fails when the optional is empty, so this checks
  // presence and value at once.
  EXPECT_EQ(faces[0].baseCongestionMarkingInterval, 100000000u);
  EXPECT_EQ(faces[0].flags, 1u);
  EXPECT_EQ(faces[1].remoteUri, "contentstore://");
  EXPECT_FALSE(faces[1].baseCongestionMarkingInterval.has_value());
  EXPECT_EQ(faces[1].mtu, 8800u);
  EXPECT_EQ(faces[3].localUri, "unix:///run/ndn/capture-a/host/nfd.sock");
  EXPECT_EQ(faces[3].facePersistency, nfd::FACE_PERSISTENCY_ON_DEMAND);
  EXPECT_EQ(faces[3].nInBytes, 2581u);
  EXPECT_EQ(faces[3].nOutBytes, 5739u);
  EXPECT_EQ(faces[3].flags, 5u);
  EXPECT_EQ(faces[4].remoteUri, "tcp4://127.0.0.1:26364");
  EXPECT_EQ(faces[4].faceScope, nfd::FACE_SCOPE_LOCAL);
  EXPECT_FALSE(faces[4].expirationPeriod.has_value());
  // Faces with and without optional fields are in this list, so an absent field written out as
  // zero would lengthen the output and show up here.
  EXPECT_EQ(encodeAll(faces), toHex(payload));
}

TEST(MgmtRecords, OnDemandUdpFaceCarriesExpirationPeriod)
{
  auto faces = decodeAll<nfd::FaceStatus>(content("cap-faces-query-ondemand-udp-reply"));
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].faceId, 296u);
  // The counterpart of the TCP face in the list test, where this same field has to be absent.
  EXPECT_EQ(faces[0].expirationPeriod, 373390u);
  EXPECT_EQ(faces[0].faceScope, nfd::FACE_SCOPE_NON_LOCAL);
  EXPECT_EQ(faces[0].nOutNacks, 2u);
  EXPECT_EQ(encodeAll(faces), toHex(content("cap-faces-query-ondemand-udp-reply")));
}

TEST(MgmtRecords, FaceStatusOrderIsStrict)
{
  nfd::FaceStatus f;
  f.faceId = 300;
  f.remoteUri = "fd://3";
  f.localUri = "unix:///x";
  ndn::Block good = f.wireEncode();
  // The children must be parsed before elements() can be used to build the altered copies.
  ASSERT_TRUE(good.parse());
  // Swap Uri and LocalUri elements: Uri is then not where it must be.
  std::vector<ndn::Block> el = good.elements();
  // FaceId is element 0, so 1 and 2 are the two URIs. Both hold valid strings, which leaves their
  // order as the only reason to refuse the record.
  std::swap(el[1], el[2]);
  ndn::Block swapped = ndn::encoding::makeNestedBlock(nfd::tlv::FaceStatus, el);
  nfd::FaceStatus out;
  EXPECT_FALSE(nfd::FaceStatus::decode(swapped, out));
  // A required counter missing.
  el = good.elements();
  // The list was copied afresh from the good record, so the missing counter is the only
  // difference. Index 7 lands on a counter because the optional fields of f are unset; one encoded
  // ahead of it would shift the position.
  el.erase(el.begin() + 7);
  EXPECT_FALSE(nfd::FaceStatus::decode(ndn::encoding::makeNestedBlock(nfd::tlv::FaceStatus, el), out));
  // Another outer type.
  EXPECT_FALSE(nfd::FaceStatus::decode(ndn::encoding::makeNestedBlock(129, good.elements()), out));
  // The unaltered record decodes, so the refusals above come from the alterations and not from a
  // record that was bad to begin with.
  EXPECT_TRUE(nfd::FaceStatus::decode(good, out));
  EXPECT_EQ(out.faceId, 300u);
}

TEST(MgmtRecords, ChannelsFibRibCsStrategyBytes)
{
  auto channels = decodeAll<nfd::ChannelStatus>(content("cap-ds-faces-channels"));
  ASSERT_EQ(channels.size(), 5u);
  EXPECT_EQ(channels[0].localUri, "tcp4://0.0.0.0:26363");
  EXPECT_EQ(channels[4].localUri, "unix:///run/ndn/capture-a/host/nfd.sock");
  EXPECT_EQ(encodeAll(channels), toHex(content("cap-ds-faces-channels")));

  auto fib = decodeAll<nfd::FibEntry>(content("cap-ds-fib-list"));
  ASSERT_EQ(fib.size(), 4u);
  EXPECT_EQ(fib[0].prefix, ndn::Name("/localhost/nfd/rib"));
  // The size is asserted before the first next hop is read, since indexing an empty vector is
  // undefined behaviour.
  ASSERT_EQ(fib[1].nextHops.size(), 1u);
  EXPECT_EQ(fib[1].nextHops[0].faceId, 265u);
  EXPECT_EQ(fib[1].nextHops[0].cost, 10u);
  EXPECT_EQ(encodeAll(fib), toHex(content("cap-ds-fib-list")));

  auto rib = decodeAll<nfd::RibEntry>(content("cap-ds-rib-list"));
  ASSERT_EQ(rib.size(), 3u);
  EXPECT_EQ(rib[1].prefix, ndn::Name("/q"));
  ASSERT_EQ(rib[1].routes.size(), 1u);
  EXPECT_EQ(rib[1].routes[0].origin, nfd::ROUTE_ORIGIN_STATIC);
  EXPECT_EQ(rib[1].routes[0].cost, 10u);
  EXPECT_EQ(rib[1].routes[0].flags, 0u);
  // Route expiration is optional: this route has one while the first entry's route has none, and
  // the byte comparison needs both cases kept apart.
  EXPECT_EQ(rib[1].routes[0].expirationPeriod, 595994u);
  EXPECT_FALSE(rib[0].routes[0].expirationPeriod.has_value());
  EXPECT_EQ(encodeAll(rib), toHex(content("cap-ds-rib-list")));

  auto cs = decodeAll<nfd::CsInfo>(content("cap-ds-cs-info"));
  // Unlike the general status, this information comes wrapped in a record element, so it goes
  // through the list decoder and gives a list of one.
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].capacity, 65536u);
  EXPECT_EQ(cs[0].flags, 3u);
  EXPECT_EQ(cs[0].nEntries, 8u);
  EXPECT_EQ(cs[0].nMisses, 54u);
  EXPECT_EQ(encodeAll(cs), toHex(content("cap-ds-cs-info")));

  auto sc = decodeAll<nfd::StrategyChoice>(content("cap-ds-strategy-choice-list"));
  ASSERT_EQ(sc.size(), 4u);
  EXPECT_EQ(sc[0].prefix, ndn::Name("/"));
  EXPECT_EQ(sc[1].strategy.toUri(), "/localhost/nfd/strategy/multicast/v=5");
  EXPECT_EQ(encodeAll(sc), toHex(content("cap-ds-strategy-choice-list")));
}

TEST(MgmtRecords, FibAndRibEntriesTakeOnlyTheirChildren)
{
  nfd::FibEntry e;
  e.prefix = ndn::Name("/a");
  e.nextHops.push_back({300, 1});
  ndn::Buffer b;
  e.encodeTo(b);
  // Append a stray Cost element inside the entry.
  ndn::Block ok;
  ASSERT_TRUE(ndn::Block::fromBuffer(b.data(), b.size(), ok));
  ASSERT_TRUE(ok.parse());
  std::vector<ndn::Block> el = ok.elements();
  // The element is well formed and stands after a complete entry, so a decoder that stopped at the
  // last next hop without looking for leftovers would accept it.
  el.push_back(ndn::encoding::makeNonNegativeIntegerBlock(ndn::nfd::tlv::Cost, 3));
  nfd::FibEntry out;
  EXPECT_FALSE(nfd::FibEntry::decode(ndn::encoding::makeNestedBlock(nfd::tlv::FibEntry, el), out));
  nfd::RibEntry r;
  // The same children under the RibEntry type: a matching outer type is not enough when what is
  // inside is not a route.
  EXPECT_FALSE(nfd::RibEntry::decode(ndn::encoding::makeNestedBlock(nfd::tlv::RibEntry, el), r));
  EXPECT_TRUE(nfd::FibEntry::decode(ok, out));
  // A dataset with garbage after the records fails as a whole.
  b.push_back(0x80);
  std::vector<nfd::FibEntry> all;
  // The lone 0x80 reads as a type with no length behind it. The valid record in front does not
  // rescue the call.
  EXPECT_FALSE(nfd::decodeRecords(b, all));
}

// A large dataset is split by size, not at record borders, so the segments' contents are joined in
// order before anything is decoded.
TEST(MgmtRecords, RibListAcrossTwoSegments)
{
  ndn::Buffer payload;
  for (const char* id : {"cap-ds-rib-list-seg0", "cap-ds-rib-list-seg1"}) {
    ndn::Buffer wire = fromHex(vec(id).word("hex"));
    ndn::Data d;
    ASSERT_TRUE(ndn::Data::decode(wire.data(), wire.size(), d)) << id;
    // Takes the value of the Content element without its type and length, which would otherwise
    // end up in the middle of the record stream.
    payload.insert(payload.end(), d.getContent().value(), d.getContent().value() + d.getContent().value_size());
  }
  ASSERT_EQ(payload.size(), 8000u + 7657u);
  auto rib = decodeAll<nfd::RibEntry>(payload);
  EXPECT_EQ(rib.size(), 202u);
  EXPECT_EQ(encodeAll(rib), toHex(payload));
}

TEST(MgmtRecords, FaceQueryFiltersOfNfdc)
{
  struct Case {
    const char* id;
    std::optional<uint64_t> faceId;
    std::optional<std::string> scheme, remote, local;
  };
  // An empty optional in a row is an expectation too: the decoded filter must not have that field
  // set.
  const Case cases[] = {
      {"cap-faces-query-uri", std::nullopt, std::nullopt, "tcp4://127.0.0.1:26364", std::nullopt},
      {"cap-faces-query-faceid", 265, std::nullopt, std::nullopt, std::nullopt},
      {"cap-faces-query-scheme", std::nullopt, "tcp4", std::nullopt, std::nullopt},
      {"cap-faces-query-three", std::nullopt, "tcp4", "tcp4://127.0.0.1:26364", "tcp4://127.0.0.1:39678"},
  };
  for (const Case& c : cases) {
    ndn::Block b = filterOf(c.id);
    nfd::FaceQueryFilter f;
    ASSERT_TRUE(nfd::FaceQueryFilter::decode(b, f)) << c.id;
    EXPECT_EQ(f.faceId, c.faceId) << c.id;
    EXPECT_EQ(f.uriScheme, c.scheme) << c.id;
    EXPECT_EQ(f.remoteUri, c.remote) << c.id;
    EXPECT_EQ(f.localUri, c.local) << c.id;
    EXPECT_EQ(toHex(f.wireEncode()), toHex(b)) << c.id;
  }
  nfd::FaceQueryFilter scope;
  ASSERT_TRUE(nfd::FaceQueryFilter::decode(filterOf("faces-query-scope-filter"), scope));
  // Zero is a real value for these three fields. The checks would fail on an unset field, so they
  // tell "asked for 0" from "not asked for".
  EXPECT_EQ(scope.faceScope, 0u);
  EXPECT_EQ(scope.facePersistency, 0u);
  EXPECT_EQ(scope.linkType, 0u);
}

TEST(MgmtRecords, FaceQueryFilterMatching)
{
  nfd::FaceStatus tcp;
  tcp.faceId = 265;
  tcp.remoteUri = "tcp4://127.0.0.1:26364";
  tcp.localUri = "tcp4://127.0.0.1:51426";
  tcp.faceScope = nfd::FACE_SCOPE_LOCAL;
  nfd::FaceStatus sock;
  sock.faceId = 256;
  sock.remoteUri = "fd://21";
  sock.localUri = "unix:///run/nfd.sock";
  // The table below also leans on defaults: sock keeps its default scope, which must count as 0,
  // and tcp keeps its default persistency, which must differ from 1.
  sock.facePersistency = nfd::FACE_PERSISTENCY_ON_DEMAND;

  struct Case {
    const char* what;
    nfd::FaceQueryFilter filter;
    bool tcp, sock;
  };
  // Starts from an empty filter and sets just the fields a row names; unset fields put no
  // condition on a face.
  auto make = [](auto setter) {
    nfd::FaceQueryFilter f;
    setter(f);
    return f;
  };
  // A scheme may match either URI of a face: sock has fd as remote and unix as local scheme, and
  // both rows select it. Set fields must all hold, so in "AND of two" face id 265 rules out sock,
  // scheme fd rules out tcp, and nothing matches.
  const Case cases[] = {
      {"empty", nfd::FaceQueryFilter(), true, true},
      {"faceId", make([](auto& f) { f.faceId = 265; }), true, false},
      {"remote scheme", make([](auto& f) { f.uriScheme = "fd"; }), false, true},
      {"local scheme", make([](auto& f) { f.uriScheme = "unix"; }), false, true},
      {"scheme tcp4", make([](auto& f) { f.uriScheme = "tcp4"; }), true, false},
      {"remote uri", make([](auto& f) { f.remoteUri = "tcp4://127.0.0.1:26364"; }), true, false},
      {"local uri", make([](auto& f) { f.localUri = "unix:///run/nfd.sock"; }), false, true},
      {"persistency", make([](auto& f) { f.facePersistency = 1; }), false, true},
      {"scope non-local", make([](auto& f) { f.faceScope = 0; }), false, true},
      {"AND of two", make([](auto& f) { f.faceId = 265; f.uriScheme = "fd"; }), false, false},
      {"linkType", make([](auto& f) { f.linkType = 1; }), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.filter.matches(tcp), c.tcp) << c.what;
    EXPECT_EQ(c.filter.matches(sock), c.sock) << c.what;
  }
}

TEST(MgmtRecords, MalformedFilterDoesNotDecode)
{
  ndn::Block notAFilter;
  const uint8_t abc[] = {'A', 'B', 'C'};
  nfd::FaceQueryFilter f;
  // Either stage may refuse. Here 'A' is type 65 and 'B' announces 66 bytes with one left, so
  // fromBuffer fails and the && skips the filter decoder.
  EXPECT_FALSE(ndn::Block::fromBuffer(abc, sizeof abc, notAFilter) && nfd::FaceQueryFilter::decode(notAFilter, f));
  const uint8_t badNumber[] = {0x96, 0x05, 0x69, 0x03, 0x01, 0x02, 0x03};   // FaceId of 3 bytes
  ndn::Block b;
  // The outer element is sound: its length 5 covers the inner header of 2 bytes and the 3-byte
  // number. The refusal below must therefore come from the filter decoder, as integers may be 1,
  // 2, 4 or 8 bytes long.
  ASSERT_TRUE(ndn::Block::fromBuffer(badNumber, sizeof badNumber, b));
  EXPECT_FALSE(nfd::FaceQueryFilter::decode(b, f));
}
