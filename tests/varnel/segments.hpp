// Builds segment contents the way a writer cuts one message.
#pragma once
#include "varnel/PriorQueuePool/PriorQueue.h"

#include <cstdint>
#include <string>
#include <vector>

namespace testseg {

inline std::string content(uint32_t seq, uint32_t seq_first, uint32_t len, const std::string& payload)
{
  std::string c(SEGMENT_HEADER + payload.size(), '\0');
  SegmentHeader::write(&c[0], seq, seq_first, len);
  c.replace(SEGMENT_HEADER, payload.size(), payload);
  return c;
}

// Message bytes that differ per position and per tag, so misplaced or mixed bytes show.
inline std::string pattern(size_t len, uint32_t tag)
{
  std::string s(len, '\0');
  uint32_t x = tag * 2654435761u + 12345u;
  for (size_t i = 0; i < len; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = char(x >> 24);
  }
  return s;
}

// The segment contents of one message of msg.size() bytes starting at seq_first.
inline std::vector<std::string> cut(uint32_t seq_first, const std::string& msg)
{
  std::vector<std::string> out;
  uint32_t len = uint32_t(msg.size());
  for (size_t off = 0, seq = seq_first; off < msg.size(); off += SEGMENT_PAYLOAD, ++seq)
    out.push_back(content(uint32_t(seq), seq_first, len, msg.substr(off, SEGMENT_PAYLOAD)));
  return out;
}

inline uint32_t segmentCount(size_t len) { return uint32_t((len + SEGMENT_PAYLOAD - 1) / SEGMENT_PAYLOAD); }

} // namespace testseg
