// Scope of names: what may cross a non-local face (one to another host). `/localhost` stays on
// this host: such Interests and Data are never taken from, nor sent to, a non-local face, which
// also keeps management commands (`/localhost/nfd`) to local applications. `/localhop` goes at
// most one hop: an Interest under it that came from another host goes no further than local faces.
#pragma once
#include "ndn/name.hpp"

#include <cstdint>
#include <vector>

namespace fwd {

bool isUnderLocalhost(const ndn::Name& name);
bool isUnderLocalhop(const ndn::Name& name);
// Same test on an encoded Data packet, without decoding it (false when it does not parse).
bool isDataUnderLocalhost(const std::vector<uint8_t>& wire);

// Whether a packet under `name` may arrive from, or leave on, a face of this locality.
inline bool scopeAdmits(const ndn::Name& name, bool faceLocal) { return faceLocal || !isUnderLocalhost(name); }

// Whether an Interest may leave on `egress`; anyLocalDownstream tells whether some face that
// asked for it is local.
inline bool interestMayLeave(const ndn::Name& name, bool anyLocalDownstream, bool egressLocal)
{
  if (egressLocal)
    return true;
  if (isUnderLocalhost(name))
    return false;
  return !isUnderLocalhop(name) || anyLocalDownstream;
}

} // namespace fwd
