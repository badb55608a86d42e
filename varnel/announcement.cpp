/*
 * Turns the bytes of an announcement into a segment range. The first byte sorts out other
 * parameters, the TLV block yields the text, and the part after its last slash is scanned as two
 * integers while the rest becomes the base. out is written only after the last check, so a refused
 * value leaves it unchanged.
 */
#include "varnel/announcement.hpp"

#include "ndn/block.hpp"
#include "ndn/name.hpp"

#include <cctype>
#include <climits>

namespace {

bool scanInt(const std::string& s, size_t& pos, int& out)
{
  while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos])))
    ++pos;
  bool neg = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    neg = s[pos] == '-';
    ++pos;
  }
  size_t start = pos;
  int64_t v = 0;
  while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
    v = v * 10 + (s[pos] - '0');
    // Stopping here keeps v from overflowing on long digit runs. 2147483648 still passes, since
    // with a minus sign it is INT_MIN; without one the check below refuses it.
    if (v > int64_t(INT_MAX) + 1)
      return false;
    ++pos;
  }
  if (pos == start)
    return false;
  v = neg ? -v : v;
  if (v > INT_MAX || v < INT_MIN)
    return false;
  out = int(v);
  return true;
}

std::string printable(const std::string& s)
{
  std::string out;
  // The text comes from a peer, so trace lines get at most 200 characters of it, with unprintable
  // ones replaced.
  for (char c : s.substr(0, 200))
    out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  return out;
}

} // namespace

bool scanRange(const std::string& s, size_t pos, int& first, int& last)
{
  if (!scanInt(s, pos, first))
    return false;
  // A sign counts only before the digits, so "3-7" stops at this dash, while "0--3" gives last =
  // -3.
  if (pos >= s.size() || s[pos] != '-')
    return false;
  ++pos;
  return scanInt(s, pos, last);
}

AnnounceParse parseAnnouncement(const uint8_t* value, size_t size, int maxSegments, AnnouncedRange& out,
                                std::string& why)
{
  if (value == nullptr || size == 0 || value[0] != ANNOUNCE_TYPE)
    return AnnounceParse::NotAnnouncement;
  ndn::Block block;
  ndn::Status st = ndn::Block::fromBuffer(value, size, block);
  if (!st.ok()) {
    why = "parameters are not one TLV block (" + st.message() + ")";
    return AnnounceParse::Bad;
  }
  std::string text = block.valueAsString();
  size_t slash = text.rfind('/');
  size_t idx1 = slash == std::string::npos ? 0 : slash + 1;
  int first = 0, last = 0;
  if (!scanRange(text, idx1, first, last)) {
    why = "range text \"" + printable(text) + "\" does not parse";
    return AnnounceParse::Bad;
  }
  // Equal bounds pass as an empty range.
  if (first < 0 || last < first || int64_t(last) - first > maxSegments) {
    why = "range " + std::to_string(first) + "-" + std::to_string(last) + " out of bounds";
    return AnnounceParse::Bad;
  }
  std::string base = text.substr(0, idx1);
  ndn::Name probe;
  if (!ndn::Name::fromUri(base + std::to_string(first), probe).ok()) {
    why = "segment base \"" + printable(base) + "\" does not parse";
    return AnnounceParse::Bad;
  }
  out.base = std::move(base);
  out.first = first;
  out.last = last;
  return AnnounceParse::Ok;
}
