// Name and component: URI rules beyond the vectors, canonical order, prefix operations.
#include "vectors.hpp"

#include "ndn/name.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace ndn;
using testvec::fromHex;
using testvec::toHex;

namespace {

// Checks Name and Component against tables of URIs, wire bytes and expected relations, with no
// file input. The URI tests parse a string, compare the encoding in hex and print it again; the
// order test derives each expected result from a position in a sorted list; the last two cover
// slicing, appending and decoding from raw TLV. Inputs with one expected outcome share a table and
// loop, and the failing entry is streamed into the message, so a new case usually needs only a new
// row.
TEST(NameUri, RejectedForms) {
  // Several entries sit just outside a limit: 18446744073709551616 is 2^64, one above the largest
  // value accepted below, 65536 is one above the largest component type, and the two digests have
  // 63 and 66 hex digits where 64 are needed.
  const char* bad[] = {
      "/a//b", "/a/./b", "/a/../b", "/.", "/..", "/%2E", "/%2E%2E", "/8=", "/8=.", "/a=b", "/0=x",
      "/08=x", "/65536=x", "/99999999999999999999999=x", "/=x", "/SEG=1", "/seg=", "/seg=-1",
      "/seg=01", "/seg=+1", "/seg=1x", "/seg=18446744073709551616", "/v=1.5", "/sha256digest=",
      "/sha256digest=" "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde",
      "/params-sha256=" "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef00",
      "/1=abc", "/2=%00", "/a/b//", "/a b=c",
  };
  for (const char* uri : bad) {
    Name n;
    EXPECT_FALSE(Name::fromUri(uri, n).ok()) << uri;
    Name ctor(uri);
    // The constructor has no Status to return, so a refused URI must show as an invalid Name with
    // no components left from the part already parsed.
    EXPECT_FALSE(ctor.isValid()) << uri;
    EXPECT_EQ(ctor.size(), 0u) << uri;
  }
}

TEST(NameUri, AcceptedForms) {
  // The hex column is the whole Name element. For "/a" it is 07 03 (Name, 3 bytes) followed by 08
  // 01 61 (generic component, 1 byte, 'a').
  struct Case { const char* uri; const char* hex; const char* printed; };
  const Case cases[] = {
      {":/a", "0703080161", "/a"},
      {"ncc:/a", "0703080161", "/a"},
      {"ndn:", "0700", "/"},
      {"//host", "0700", "/"},
      {"//host/a", "0703080161", "/a"},
      {"/a b", "07050803612062", "/a%20b"},
      {"/a%3Db", "07050803613d62", "/a%3Db"},
      {"/%2e%2e%2e%2e", "070308012e", "/...."},
      {"/32=key", "070520036b6579", "/32=key"},
      {"/seg=0", "0703320100", "/seg=0"},
      {"/off=256", "07043402" "0100", "/off=256"},
      {"/t=65536", "070638040001" "0000", "/t=65536"},
      {"/seq=18446744073709551615", "070a3a08ffffffffffffffff", "/seq=18446744073709551615"},
      {"/65535=x", "0705fdffff0178", "/65535=x"},
      {"/50=%00%00%01", "07053203000001", "/50=%00%00%01"},   // 3 bytes: not a number
      {"/50=%00%05", "070432020005", "/seg=5"},              // 2 bytes: printed as a number
      {"/a:b", "07050803613a62", "/a%3Ab"},                  // a colon after the first slash stays
      {"/a%", "0704080261" "25", "/a%25"},
  };
  for (const auto& c : cases) {
    Name n;
    Status st = Name::fromUri(c.uri, n);
    ASSERT_TRUE(st.ok()) << c.uri << ": " << st.message();
    EXPECT_EQ(toHex(n.wireEncode()), c.hex) << c.uri;
    EXPECT_EQ(n.toUri(), c.printed) << c.uri;
    // The round trip uses toUri(true) because the plain form can lose the width of a number: the
    // two bytes 00 05 of type 50 print as "/seg=5", which parses back to the single byte 05 and so
    // to a different Name.
    EXPECT_EQ(Name(n.toUri(true)), n) << c.uri;
  }
}

TEST(NameUri, EveryByteRoundTrips) {
  Buffer all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  Name n;
  // The same 256 bytes go in twice, as a generic component and behind an explicit type number, so
  // escaping is tested in both places, including for '/', '=', '%' and '.'.
  n.append(name::Component(tlv::GenericNameComponent, all));
  n.append(name::Component(777, all));
  Name back(n.toUri());
  ASSERT_TRUE(back.isValid());
  EXPECT_EQ(back, n);
  EXPECT_EQ(Name(n.toUri(true)), n);
}

TEST(NameOrder, CanonicalOrder) {
  // Sorted by type, then value length, then bytes; a proper prefix first.
  const std::vector<std::string> sorted = {
      "/",
      "/sha256digest=0000000000000000000000000000000000000000000000000000000000000000",
      "/...",
      "/A",
      "/a",
      "/a/b",
      "/a/seg=0",
      "/b",
      "/%00%00",
      "/aa",
      "/32=a",
      "/seg=0",
      "/seg=255",
      "/seg=256",
  };
  // Visits all 14 x 14 ordered pairs, so each pair is compared in both directions and each name
  // with itself.
  for (size_t i = 0; i < sorted.size(); ++i) {
    for (size_t j = 0; j < sorted.size(); ++j) {
      Name a(sorted[i]), b(sorted[j]);
      ASSERT_TRUE(a.isValid() && b.isValid());
      int c = a.compare(b);
      // The index is the expected order, so a row in the wrong place or listed twice fails here.
      // "/b" stands before "/%00%00" because one byte is shorter than two, whatever the byte
      // values.
      EXPECT_EQ(c < 0, i < j) << sorted[i] << " vs " << sorted[j];
      EXPECT_EQ(c == 0, i == j) << sorted[i] << " vs " << sorted[j];
      EXPECT_EQ(a < b, i < j);
    }
  }
  std::vector<Name> shuffled;
  // Starting from the exact reverse makes the sort depend on operator< for the final order.
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) shuffled.emplace_back(*it);
  std::sort(shuffled.begin(), shuffled.end());
  for (size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(shuffled[i].toUri(), Name(sorted[i]).toUri());
}

TEST(NameOps, PrefixAndAccess) {
  Name n("/a/b/c");
  EXPECT_EQ(n.size(), 3u);
  EXPECT_EQ(n.at(0).toUri(), "a");
  EXPECT_EQ(n.at(-1).toUri(), "c");
  EXPECT_EQ(n.at(-3).toUri(), "a");
  // Out of range gives an empty component instead of reading past the vector.
  EXPECT_EQ(n.at(3).value_size(), 0u);
  EXPECT_EQ(n.at(-4).value_size(), 0u);
  EXPECT_EQ(n.getPrefix(2), Name("/a/b"));
  // A negative count drops components from the end: 3 - 1 leaves 2. Going below zero, as with -5,
  // gives the empty name, and 10 is cut to the full 3.
  EXPECT_EQ(n.getPrefix(-1), Name("/a/b"));
  EXPECT_EQ(n.getPrefix(-5), Name());
  EXPECT_EQ(n.getPrefix(10), n);
  EXPECT_EQ(n.getSubName(1), Name("/b/c"));
  EXPECT_EQ(n.getSubName(1, 1), Name("/b"));
  EXPECT_EQ(n.getSubName(7), Name());

  EXPECT_TRUE(Name().isPrefixOf(n));
  EXPECT_TRUE(Name("/a/b").isPrefixOf(n));
  EXPECT_TRUE(n.isPrefixOf(n));
  EXPECT_FALSE(Name("/a/c").isPrefixOf(n));
  EXPECT_FALSE(Name("/a/b/c/d").isPrefixOf(n));
  // 8=a is the plain "a", so the names first differ at the second component, where only the type
  // (32 against 8) is different.
  EXPECT_FALSE(Name("/8=a/32=b").isPrefixOf(n)) << "same bytes, other type";

  Name m("/x");
  // Source and target are the same object here; append must add the one component present at the
  // start and not follow the list as it grows.
  m.append(m);
  EXPECT_EQ(m, Name("/x/x"));
  m.append("y").appendNumber(tlv::SegmentNameComponent, 7);
  EXPECT_EQ(m.toUri(), "/x/x/y/seg=7");
  std::ostringstream os;
  os << m << " " << m.at(-1);
  EXPECT_EQ(os.str(), "/x/x/y/seg=7 seg=7");
}

TEST(NameWire, DecodeRejectsBadComponents) {
  const char* bad[] = {
      "0703010161",        // implicit digest of 1 byte
      "0703020161",        // params digest of 1 byte
      "0706fe0001000001",  // component type 65536
      "0702080161",        // component cut
      "0803616263",        // not a Name
  };
  for (const char* hex : bad) {
    Buffer b = fromHex(hex);
    Block blk;
    size_t used = 0;
    // An input that the outer Block decoder refuses already counts as rejected; the others must
    // fail in Name::fromBlock.
    if (!Block::fromBuffer(b.data(), b.size(), blk, &used).ok()) continue;
    Name n;
    EXPECT_FALSE(Name::fromBlock(blk, n).ok()) << hex;
  }
  // Re-encoding a decoded name with a non-minimal component length gives the minimal form.
  Buffer b = fromHex("0705" "08fd000161");
  Block blk;
  ASSERT_TRUE(Block::fromBuffer(b.data(), b.size(), blk).ok());
  Name n;
  ASSERT_TRUE(Name::fromBlock(blk, n).ok());
  EXPECT_EQ(n, Name("/a"));
  // The append changes the name, so the wire must be written afresh: length 06 is two components
  // of 3 bytes each.
  n.append("b");
  EXPECT_EQ(toHex(n.wireEncode()), "0706080161080162");
}

} // namespace

namespace {

// Component values are kept inside the component up to 32 bytes and on the heap beyond: on
// either side of that line (and across it, by assignment) a value keeps its bytes through copies
// and moves, compares by them, and encodes and decodes to the same component.
TEST(NameComponentBytes, ShortAndLongValuesBehaveAlike) {
  std::vector<Buffer> values;
  for (size_t len : {size_t(0), size_t(1), size_t(31), size_t(32), size_t(33), size_t(300)}) {
    Buffer v(len);
    for (size_t i = 0; i < len; ++i) v[i] = uint8_t(len * 7 + i);
    values.push_back(v);
  }
  for (const Buffer& v : values) {
    SCOPED_TRACE(v.size());
    name::Component c(tlv::GenericNameComponent, v);
    EXPECT_EQ(Buffer(c.value()), v);
    name::Component copy = c;
    EXPECT_EQ(copy, c);
    name::Component moved = std::move(copy);
    EXPECT_EQ(Buffer(moved.value()), v);
    EXPECT_TRUE(copy.value().empty());   // NOLINT: a moved-from value is left empty
    Block wire = c.wireEncode();
    name::Component back;
    ASSERT_TRUE(name::Component::fromBlock(wire, back).ok());
    EXPECT_EQ(back, c);
    for (const Buffer& w : values) {
      name::Component other(tlv::GenericNameComponent, w);
      EXPECT_EQ(c == other, v == w);
      EXPECT_EQ(c.compare(other) < 0, v.size() < w.size() || (v.size() == w.size() && v < w));
      name::Component assigned(tlv::GenericNameComponent, w);
      assigned = c;                                 // heap to inline, inline to heap, ...
      EXPECT_EQ(Buffer(assigned.value()), v);
      name::Component moveAssigned(tlv::GenericNameComponent, w);
      moveAssigned = name::Component(c);
      EXPECT_EQ(Buffer(moveAssigned.value()), v);
    }
  }
  Name n("/a");
  for (const Buffer& v : values) n.append(name::Component(tlv::GenericNameComponent, v));
  Name decoded;
  ASSERT_TRUE(Name::fromBlock(n.wireEncode(), decoded).ok());
  EXPECT_EQ(decoded, n);
  EXPECT_EQ(decoded.toUri(), n.toUri());
}

} // namespace
