// InterestFilter: the prefix whose Interests an application wants to receive.
#pragma once
#include "ndn/interest.hpp"

namespace ndn {

class InterestFilter {
public:
  InterestFilter(const Name& prefix) : m_prefix(prefix) {}
  InterestFilter(const char* prefix) : m_prefix(prefix) {}
  InterestFilter(const std::string& prefix) : m_prefix(prefix) {}

  const Name& getPrefix() const { return m_prefix; }
  bool doesMatch(const Name& name) const { return m_prefix.isPrefixOf(name); }

private:
  Name m_prefix;
};

} // namespace ndn
