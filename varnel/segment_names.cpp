#include "varnel/segment_names.hpp"

namespace {
// Whether name is prefix plus one more component.
bool extendsByOne(const ndn::Name& prefix, const ndn::Name& name)
{
  if (name.size() != prefix.size() + 1)
    return false;
  for (size_t i = prefix.size(); i-- > 0;)   // the ends differ first
    if (name[i] != prefix[i])
      return false;
  return true;
}
} // namespace

const std::string& SegmentNames::keyOf(const ndn::Name& segment)
{
  if (m_haveKey && extendsByOne(m_keyPrefix, segment))
    return m_key;
  m_keyPrefix = segment.getPrefix(-1);
  m_key = m_keyPrefix.toUri();
  m_haveKey = true;
  return m_key;
}

std::string SegmentNames::uriOf(const ndn::Name& segment)
{
  if (segment.empty())
    return segment.toUri();
  const std::string& prefix = keyOf(segment);
  std::string uri = prefix.size() > 1 ? prefix : std::string();   // the empty name prints as "/"
  uri += '/';
  uri += segment.get(-1).toUri();
  return uri;
}

bool SegmentNames::fetchName(const std::string& base, uint32_t seq, ndn::Name& out)
{
  std::string number = std::to_string(seq);
  if (m_haveBase && base == m_base) {
    out = m_baseName;
    out.append(number);
    return true;
  }
  ndn::Name whole;
  if (!ndn::Name::fromUri(base + number, whole).ok())
    return false;
  // The base is kept when it parses alone to the components before the number (it ends in '/',
  // and no URI rule joins it with what follows); such a base gives the same for every number.
  ndn::Name alone;
  m_haveBase = base.size() > 1 && base.back() == '/' && ndn::Name::fromUri(base, alone).ok() &&
               alone.size() + 1 == whole.size() && alone.isPrefixOf(whole) && whole.get(-1) == ndn::Name::Component(number);
  if (m_haveBase) {
    m_base = base;
    m_baseName = std::move(alone);
  }
  out = std::move(whole);
  return true;
}
