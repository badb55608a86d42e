// Table keys: the TLV-VALUE of a Name in its shortest encoding, rebuilt from the components, so
// a name whose sender wrote a TLV-LENGTH in a longer form than needed gets the same key. Byte
// order of these keys is the canonical name order, and a name's key starts with the key of each
// of its prefixes, so tables can use plain string maps and prefix scans.
#pragma once
#include "ndn/name.hpp"

#include <string>
#include <vector>

namespace fwd {

using NameKey = std::string;

NameKey makeKey(const ndn::Name& name);

// End offsets of each component in the key: prefix of k components = key.substr(0, ends[k-1]).
std::vector<size_t> componentEnds(const NameKey& key);
// The same into `out` (cleared first), for a caller that keeps one vector for every packet.
void componentEnds(const NameKey& key, std::vector<size_t>& out);

inline bool keyHasPrefix(const NameKey& key, const NameKey& prefix)
{
  return key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
}

} // namespace fwd
