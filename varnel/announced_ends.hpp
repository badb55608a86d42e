// AnnouncedEnds: where each sender stream's announced segments end so far, so that a reader
// sees an announcement that skips segments (the one before it was lost on the way) and fetches
// the skipped ones at once, instead of waiting for the writer to send the lost one again while
// everything after it piles up in reassembly.
//
// Only a gap between two announcements seen counts (a stream's first announcement fills
// nothing), and at most maxGap segments of it: a peer cannot make the reader fetch more than a
// few announcements' worth of segments it never named. At most maxStreams streams are kept;
// the one announced least recently is forgotten first.
//
// Plain data, no lock: the socket's face thread alone uses it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

class AnnouncedEnds {
public:
  struct Limits {
    size_t maxStreams = 1024;
    uint32_t maxGap = 4000;  // four messages of the largest size
  };

  AnnouncedEnds() = default;
  explicit AnnouncedEnds(const Limits& limits) : m_limits(limits) {}

  // Records that stream announced [first, last); returns where the segments to fetch begin:
  // the end of its earlier announcements when they stopped short of first (a gap within the
  // bound), else first.
  uint32_t note(const std::string& stream, uint32_t first, uint32_t last);
  size_t streams() const { return m_ends.size(); }

private:
  struct End {
    uint32_t end = 0;
    uint64_t used = 0;  // when it was last announced, in notes
  };
  void makeRoom();

  Limits m_limits;
  std::unordered_map<std::string, End> m_ends;
  uint64_t m_clock = 0;
};
