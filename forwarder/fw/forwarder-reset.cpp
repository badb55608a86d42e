// Forwarder::clearTables: back to empty tables with the faces and routes kept.
#include "forwarder/fw/forwarder.hpp"

namespace fwd {

void Forwarder::clearTables()
{
  for (PitEntry* e : pit_.entries())
    finish(*e, false);
  for (FaceId owner : backlog_.owners())
    while (backlog_.front(owner) != nullptr)
      backlog_.popFront(owner);
  cs_.clear();
  dnl_.clear();
  // the store's release callback has taken the unfetched bytes off their owners
  for (auto it = accounts_.begin(); it != accounts_.end();) {
    if (it->second.faceOpen) {
      updateBacklogPause(it->first);
      ++it;
    } else {
      it = accounts_.erase(it);
    }
  }
}

} // namespace fwd
