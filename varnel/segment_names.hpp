// SegmentNames: the names a reader works with per segment, made without a URI round trip.
//
// Every fetched segment is named by its stream's segment base plus its number, and every
// reassembly and fetch-window lookup is keyed by the base as URI text. Both are the same for long
// runs of segments, so the last base is remembered: a segment of it costs a compare of its
// components (keyOf, uriOf) or a copy of the parsed base with one component appended
// (fetchName). The results equal Name::getPrefix(-1).toUri(), Name::toUri() and
// Name::fromUri(base + number).
// Owned by one socket; its face thread only.
#pragma once
#include "ndn/name.hpp"

#include <cstdint>
#include <string>

class SegmentNames {
public:
  // The URI text of the name without its last component.
  const std::string& keyOf(const ndn::Name& segment);
  // The URI text of the whole name (Name::toUri), its prefix as keyOf remembers it.
  std::string uriOf(const ndn::Name& segment);
  // The name of segment seq under base (URI text); false (out untouched) when it does not parse.
  bool fetchName(const std::string& base, uint32_t seq, ndn::Name& out);

private:
  ndn::Name m_keyPrefix;
  std::string m_key;
  bool m_haveKey = false;

  std::string m_base;
  ndn::Name m_baseName;
  bool m_haveBase = false;
};
