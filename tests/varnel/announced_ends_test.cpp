// AnnouncedEnds: a gap between two announcements of a stream is found and bounded; a first
// announcement, repeats, overlaps and other streams fill nothing; old streams are forgotten.
#include "varnel/announced_ends.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Note {
  const char* stream;
  uint32_t first, last;
  uint32_t from;  // expected
};

TEST(AnnouncedEnds, FindsTheSkippedSegments)
{
  struct Case {
    const char* what;
    std::vector<Note> notes;
  };
  const std::vector<Case> cases = {
    {"a stream's first announcement fills nothing", {{"s", 100, 106, 100}}},
    {"in order: nothing skipped", {{"s", 0, 5, 0}, {"s", 5, 9, 5}, {"s", 9, 10, 9}}},
    {"one lost between", {{"s", 0, 5, 0}, {"s", 9, 12, 5}, {"s", 12, 13, 12}}},
    {"the lost one comes later: nothing more", {{"s", 0, 5, 0}, {"s", 9, 12, 5}, {"s", 5, 9, 5}}},
    {"a repeat and an older one", {{"s", 0, 5, 0}, {"s", 0, 5, 0}, {"s", 2, 3, 2}, {"s", 5, 6, 5}}},
    {"an empty message after a lost one", {{"s", 0, 5, 0}, {"s", 8, 8, 5}}},
    {"streams apart", {{"s", 0, 5, 0}, {"t", 7, 9, 7}, {"t", 9, 10, 9}, {"s", 5, 6, 5}}},
    {"a gap at the bound is filled", {{"s", 0, 5, 0}, {"s", 4005, 4006, 5}}},
    {"a gap beyond it is not", {{"s", 0, 5, 0}, {"s", 4006, 4007, 4006}, {"s", 4007, 4008, 4007}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AnnouncedEnds e;
    for (size_t i = 0; i < c.notes.size(); ++i) {
      const Note& n = c.notes[i];
      EXPECT_EQ(e.note(n.stream, n.first, n.last), n.from) << i;
    }
  }
}

TEST(AnnouncedEnds, KeepsAtMostMaxStreamsForgettingTheLeastRecent)
{
  AnnouncedEnds e(AnnouncedEnds::Limits{3, 4000});
  e.note("a", 0, 1);
  e.note("b", 0, 1);
  e.note("c", 0, 1);
  e.note("a", 1, 2);  // b is now the least recent
  e.note("d", 0, 1);
  EXPECT_EQ(e.streams(), 3u);
  EXPECT_EQ(e.note("a", 5, 6), 2u);  // still known
  EXPECT_EQ(e.note("b", 5, 6), 5u);  // forgotten: a first announcement again
}

} // namespace
