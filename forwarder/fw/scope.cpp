/*
 * Tests whether a name, decoded or still inside an encoded Data packet, starts with one of the two
 * scope components. The decoded tests compare whole components; the encoded one walks just the
 * headers it needs.
 */
#include "forwarder/fw/scope.hpp"

#include "ndn/block.hpp"

#include <algorithm>

namespace fwd {

namespace {
bool firstComponentIs(const ndn::Name& name, const ndn::name::Component& c) { return !name.empty() && name[0] == c; }
} // namespace

bool isUnderLocalhost(const ndn::Name& name)
{
  static const ndn::name::Component localhost("localhost");
  return firstComponentIs(name, localhost);
}

bool isDataUnderLocalhost(const std::vector<uint8_t>& wire)
{
  static const char LOCALHOST[] = "localhost";
  const uint8_t* p = wire.data();
  const uint8_t* end = p + wire.size();
  uint64_t type = 0, len = 0;
  // Data, then its Name, then the first component's header
  for (uint32_t expected : {uint32_t(ndn::tlv::Data), uint32_t(ndn::tlv::Name), uint32_t(ndn::tlv::GenericNameComponent)}) {
    // Each turn leaves p at the start of that element's value, where its first child's header
    // begins.
    if (!ndn::tlv::readVarNumber(p, end, type) || !ndn::tlv::readVarNumber(p, end, len) || type != expected)
      return false;
  }
  // Exactly nine bytes must match, without the terminating zero, and the remaining size is checked
  // before anything is compared.
  return len == sizeof(LOCALHOST) - 1 && static_cast<size_t>(end - p) >= len &&
         std::equal(p, p + len, reinterpret_cast<const uint8_t*>(LOCALHOST));
}

bool isUnderLocalhop(const ndn::Name& name)
{
  static const ndn::name::Component localhop("localhop");
  return firstComponentIs(name, localhop);
}

} // namespace fwd
