// Forwarder::clearTables: back to empty tables with the faces and routes kept.
#include "forwarder/fw/forwarder.hpp"

namespace fwd {

void Forwarder::clearTables()
{
  for (PitEntry* e : pit_.entries())
    finish(*e, false);
  cs_.clear();
  dnl_.clear();
}

} // namespace fwd
