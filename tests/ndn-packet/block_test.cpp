// TLV element: VAR-NUMBER forms, NonNegativeInteger, nesting and buffer sharing.
#include "vectors.hpp"

#include "ndn/block.hpp"

#include <gtest/gtest.h>

using namespace ndn;
using testvec::fromHex;
using testvec::toHex;

namespace {

// The rows sit on both sides of each size step: 252 is the last one-octet value, 253 takes fd plus
// two octets, 65536 takes fe plus four, and 2^32 takes ff plus eight. Each row is written,
// measured, read back and then cut short.
TEST(VarNumber, EncodesShortestAndDecodesEveryForm) {
  struct Case { uint64_t n; const char* hex; };
  const Case cases[] = {
      {0, "00"}, {252, "fc"}, {253, "fd00fd"}, {1024, "fd0400"}, {65535, "fdffff"},
      {65536, "fe00010000"}, {70000, "fe00011170"}, {0xFFFFFFFFull, "feffffffff"},
      {0x100000000ull, "ff0000000100000000"}, {UINT64_MAX, "ffffffffffffffffff"},
  };
  for (const auto& c : cases) {
    Buffer out;
    tlv::writeVarNumber(out, c.n);
    EXPECT_EQ(toHex(out), c.hex) << c.n;
    EXPECT_EQ(tlv::sizeOfVarNumber(c.n), out.size());
    // readVarNumber moves the pointer it is given, so it gets a copy. The check that p ends at the
    // end of out shows that the reader took the whole encoding.
    const uint8_t* p = out.data();
    uint64_t back = 0;
    ASSERT_TRUE(tlv::readVarNumber(p, out.data() + out.size(), back));
    EXPECT_EQ(back, c.n);
    EXPECT_EQ(p, out.data() + out.size());
    // Every cut of the encoding is refused.
    for (size_t len = 0; len < out.size(); ++len) {
      // A fresh pointer for each cut keeps one attempt from shifting the start of the next. For
      // fd00fd the cuts are 0, 1 and 2 octets long.
      const uint8_t* q = out.data();
      EXPECT_FALSE(tlv::readVarNumber(q, out.data() + len, back)) << c.hex << " cut at " << len;
    }
  }
}

TEST(Block, LenientOnNonMinimalForms) {
  // Length 5 in the 3- and 5-octet forms, type 7 in the 3-octet form.
  for (const char* hex : {"08fd00056162636465", "08fe000000056162636465", "fd000805 6162636465"}) {
    // The space in the third string only splits header from value for the reader. It is dropped
    // here so that fromHex gets nothing but hex digits.
    std::string h;
    for (const char* c = hex; *c; ++c)
      if (*c != ' ') h.push_back(*c);
    Buffer b = fromHex(h);
    Block blk;
    // No consumed size is asked for, so success also means that the long header and the five value
    // octets fill the buffer exactly. In the third string fd0008 is type 8 and 05 is the length.
    Status st = Block::fromBuffer(b.data(), b.size(), blk);
    ASSERT_TRUE(st.ok()) << hex << ": " << st.message();
    EXPECT_EQ(blk.type(), 8u);
    EXPECT_EQ(blk.valueAsString(), "abcde");
  }
}

TEST(Block, RefusesBadHeaders) {
  const char* bad[] = {
      "",                     // nothing
      "0000",                 // type 0
      "ff000000000000000800", // TLV-TYPE in the 9-octet form
      "fe0000000000",         // type 0 in the 5-octet form
      "0805616263",           // length past the end
      "08fd00",               // length cut
      "08",                   // length missing
      "0801616263",           // trailing bytes when the element must fill the buffer
  };
  for (const char* hex : bad) {
    Buffer b = fromHex(hex);
    Block blk;
    EXPECT_FALSE(Block::fromBuffer(b.data(), b.size(), blk).ok()) << hex;
  }
  // With consumed given, trailing bytes are fine and the size is reported.
  Buffer b = fromHex("0801616263");
  Block blk;
  size_t used = 0;
  // 08 01 61 is a whole element of 3 octets, so used is 3 and the octets 62 63 stay unread.
  ASSERT_TRUE(Block::fromBuffer(b.data(), b.size(), blk, &used).ok());
  EXPECT_EQ(used, 3u);
  // Type 2^32-1 is the largest allowed.
  Buffer maxType = fromHex("feffffffff00");
  ASSERT_TRUE(Block::fromBuffer(maxType.data(), maxType.size(), blk).ok());
  EXPECT_EQ(blk.type(), 0xFFFFFFFFu);
}

TEST(NonNegativeInteger, AcceptsOnlyLengths1248) {
  for (size_t len = 0; len <= 9; ++len) {
    // The fill octet stays the same, so only the length decides the result. Lengths 0 to 9 cover
    // each accepted size and its neighbours on both sides.
    Buffer v(len, 0x01);
    Block b(tlv::InterestLifetime, v.data(), v.size());
    uint64_t n = 0;
    bool ok = encoding::readNonNegativeInteger(b, n).ok();
    EXPECT_EQ(ok, len == 1 || len == 2 || len == 4 || len == 8) << len;
  }
  // Non-shortest forms decode too.
  Block wide(tlv::InterestLifetime, fromHex("0000000000000005"));
  uint64_t n = 0;
  ASSERT_TRUE(encoding::readNonNegativeInteger(wide, n).ok());
  EXPECT_EQ(n, 5u);
  Block max = encoding::makeNonNegativeIntegerBlock(tlv::InterestLifetime, UINT64_MAX);
  EXPECT_EQ(toHex(max), "0c08ffffffffffffffff");
}

TEST(Block, ParsesNestedElementsSharingTheBuffer) {
  // Two octets before the Name and one after it make the offset non-zero and leave data behind the
  // element, so a mix-up of buffer start and element start would show.
  auto buf = std::make_shared<Buffer>(fromHex("0000" "0706080161080162" "ff"));
  Block name;
  size_t used = 0;
  ASSERT_TRUE(Block::fromBuffer(buf, 2, name, &used).ok());
  // The header 07 06 plus 6 value octets gives 8. The trailing ff is not counted.
  EXPECT_EQ(used, 8u);
  EXPECT_EQ(name.buffer().get(), buf.get()) << "a parsed Block must not copy";
  ASSERT_TRUE(name.parse().ok());
  ASSERT_EQ(name.elements().size(), 2u);
  EXPECT_EQ(name.elements()[1].valueAsString(), "b");
  EXPECT_EQ(name.elements()[1].buffer().get(), buf.get());
  // The Name starts at 2, its header takes 2 octets and the first child 3, so the second child
  // starts at 2 + 2 + 3 = 7.
  EXPECT_EQ(name.elements()[1].wire(), buf->data() + 7);
  ASSERT_NE(name.find(8), nullptr);
  // Both children have type 8, so this also pins down that find returns the first match.
  EXPECT_EQ(name.find(8)->valueAsString(), "a");
  EXPECT_EQ(name.find(9), nullptr);

  // A child running past its parent's end is refused even though the buffer goes on.
  auto bad = std::make_shared<Buffer>(fromHex("0703080261" "62"));
  Block outer;
  // The outer element is sound by itself: 07 03 and three value octets. Its child 08 02 claims two
  // value octets but has only 61 inside the parent, so the error appears in parse() and not here.
  ASSERT_TRUE(Block::fromBuffer(bad, 0, outer, &used).ok());
  EXPECT_FALSE(outer.parse().ok());
}

TEST(Block, ShallowCopySharesTheBytesAndParsesAlike) {
  auto buf = std::make_shared<Buffer>(fromHex("0000" "0706080161080162" "ff"));
  Block name;
  size_t used = 0;
  ASSERT_TRUE(Block::fromBuffer(buf, 2, name, &used).ok());
  ASSERT_TRUE(name.parse().ok());
  Block s = name.shallow();
  EXPECT_EQ(s, name);
  EXPECT_EQ(s.type(), name.type());
  EXPECT_EQ(s.wire(), name.wire()) << "same bytes, no copy";
  EXPECT_EQ(s.value(), name.value());
  EXPECT_EQ(s.offset(), name.offset());
  EXPECT_TRUE(s.elements().empty()) << "the parsed elements are not carried over";
  // The shallow copy needs its own parse() before its elements can be used. The loop below then
  // compares addresses, which shows that both parses point at the same octets and not just at
  // equal ones.
  ASSERT_TRUE(s.parse().ok());
  ASSERT_EQ(s.elements().size(), 2u);
  for (size_t i = 0; i < 2; ++i)
    EXPECT_EQ(s.elements()[i].wire(), name.elements()[i].wire());

  // built from parts and empty ones come out the same
  Block built(tlv::Name);
  built.push_back(encoding::makeStringBlock(8, "a"));
  // This Block was put together with push_back and not read from a buffer. No parse() is called on
  // the copy, so find(8) below has to work on it straight away.
  Block b2 = built.shallow();
  EXPECT_EQ(toHex(b2), toHex(built));
  ASSERT_NE(b2.find(8), nullptr);
  EXPECT_EQ(b2.find(8)->valueAsString(), "a");
  Block empty(tlv::Content);
  Block e2 = empty.shallow();
  // An empty element is just its header, type 15 hex and length 00. Parsing it succeeds and gives
  // no elements.
  EXPECT_EQ(toHex(e2), "1500");
  EXPECT_TRUE(e2.parse().ok());
  EXPECT_TRUE(e2.elements().empty());
  EXPECT_FALSE(Block().shallow().isValid());
}

TEST(Block, BuildsFromParts) {
  Block b(tlv::Name);
  EXPECT_EQ(toHex(b), "0700");
  b.push_back(encoding::makeStringBlock(8, "a"));
  b.push_back(encoding::makeStringBlock(8, "b"));
  EXPECT_EQ(toHex(b), "0706080161080162");
  ASSERT_TRUE(b.parse().ok());
  EXPECT_EQ(b.elements().size(), 2u);
  EXPECT_EQ(b.value_size(), 6u);
  // Wrapping the parsed children in a new Name must give an equal Block, so building and parsing
  // undo each other.
  EXPECT_EQ(b, encoding::makeNestedBlock(tlv::Name, b.elements()));

  // A value of 253 bytes moves the length to the 3-octet form.
  Buffer v(253, 0x61);
  // The total is 1 type octet, 3 length octets and 253 value octets, which makes 257. With 252
  // value octets the length would still fit in one octet.
  Block big = encoding::makeBinaryBlock(8, v.data(), v.size());
  EXPECT_EQ(big.size(), 257u);
  EXPECT_EQ(toHex(big.wire(), 4), "08fd00fd");
  EXPECT_EQ(big.value()[0], 0x61);

  EXPECT_FALSE(Block().isValid());
  EXPECT_EQ(Block().size(), 0u);
  // Equality takes in the type as well as the value: two empty elements of different types differ,
  // while the next line shows that the helper used to build an element makes no difference.
  EXPECT_NE(encoding::makeEmptyBlock(8), encoding::makeEmptyBlock(9));
  EXPECT_EQ(encoding::makeStringBlock(8, "x"), encoding::makeBinaryBlock(8, "x", 1));
}

} // namespace
