/*
 * Builds the managers around one dispatcher and registers each of them there, so that an Interest
 * passed to the dispatcher reaches the right module's handler.
 */
#include "forwarder/mgmt/management.hpp"

namespace fwd {

// hooks.faces is copied rather than moved because the initialisers after it still read its find
// hook.
Management::Management(EventLoop& loop, Rib& rib, StrategyChoice& strategies, Hooks hooks)
  : dispatcher_(std::move(hooks.sendData), [&loop] { return loop.now(); }),
    faces_(hooks.faces),
    fib_(rib, [find = hooks.faces.find](FaceId id) { return find(id) != nullptr; }),
    rib_(rib, loop, [find = hooks.faces.find](FaceId id) { return find(id) != nullptr; }),
    strategies_(strategies),
    status_(
        [this, status = std::move(hooks.forwarderStatus)] {
          ndn::nfd::ForwarderStatus s = status();
          s.nFibEntries = fib_.entryCount();
          return s;
        },
        std::move(hooks.csInfo))
{
  rib_.setExclusive(std::move(hooks.exclusive));
  faces_.registerWith(dispatcher_);
  fib_.registerWith(dispatcher_);
  rib_.registerWith(dispatcher_);
  strategies_.registerWith(dispatcher_);
  status_.registerWith(dispatcher_);
}

} // namespace fwd
