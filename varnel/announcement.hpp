// Announcement: what the ApplicationParameters of an announcement Interest name — one TLV block
// of type 129 whose value is the range text "{base}{first}-{last}", the segments {base}{i} for
// first <= i < last. A pure function over the bytes, so that the socket and the fuzz target
// read announcements the same way. No state, any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t ANNOUNCE_TYPE = 129;

struct AnnouncedRange {
  std::string base;   // up to and including the range text's last "/" (may be empty)
  int first = 0;
  int last = 0;       // one past the last segment; first <= last <= first + maxSegments
};

enum class AnnounceParse {
  NotAnnouncement,    // empty value, or its first byte is not 129: ignored without a word
  Bad,                // why says what is wrong (a trace line for the socket)
  Ok,
};

// Reads the parameters value (size bytes at value). A range must lie in 0..INT_MAX, name at
// most maxSegments segments, and {base}{first} must parse as an NDN name.
AnnounceParse parseAnnouncement(const uint8_t* value, size_t size, int maxSegments, AnnouncedRange& out,
                                std::string& why);

// One "%d-%d" as scanf reads it from pos (leading white space, optional sign, decimal digits in
// the int range); what follows the second number is ignored.
bool scanRange(const std::string& s, size_t pos, int& first, int& last);
