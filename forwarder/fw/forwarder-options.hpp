// What the forwarder is started with, and the counters its pipelines keep (one set per shard,
// summed in the reports).
#pragma once
#include "forwarder/core/common.hpp"

#include <cstddef>
#include <cstdint>

namespace fwd {

enum class UnsolicitedPolicy { DropAll, AdmitLocal, AdmitNetwork, AdmitAll };

struct ForwarderOptions {
  UnsolicitedPolicy policy = UnsolicitedPolicy::AdmitLocal;
  size_t csMaxPackets = 65536;
  size_t csMaxBytes = 512u << 20;
  // Per face; beyond this bound packets are dropped. What a reader has queued is at most what
  // it asked for.
  size_t sendQueueMax = 256u << 20;
  // Served Data nobody asked for this long leaves the store (0: kept until replaced), so the
  // memory of a load is given back after it.
  milliseconds csIdleLifetime{10000};
  // Forwarding shards, each on a thread of its own with its own PIT and dead nonce list; 1 runs
  // the pipelines on the forwarding thread itself.
  size_t shards = 1;
};

struct ForwarderCounters {
  uint64_t interests = 0, data = 0, nacks = 0;
  uint64_t unsolicitedAdmitted = 0, unsolicitedDropped = 0;
  uint64_t noRoute = 0, duplicates = 0, expired = 0, satisfied = 0, droppedOther = 0;
  uint64_t facesOpened = 0, facesClosed = 0;
  uint64_t queuedDuplicates = 0;   // fetches answered by the copy already in the face's send queue
  uint64_t closedSendDropped = 0;  // send-dropped of faces already closed

  ForwarderCounters& operator+=(const ForwarderCounters& o)
  {
    interests += o.interests;
    data += o.data;
    nacks += o.nacks;
    unsolicitedAdmitted += o.unsolicitedAdmitted;
    unsolicitedDropped += o.unsolicitedDropped;
    noRoute += o.noRoute;
    duplicates += o.duplicates;
    expired += o.expired;
    satisfied += o.satisfied;
    droppedOther += o.droppedOther;
    facesOpened += o.facesOpened;
    facesClosed += o.facesClosed;
    queuedDuplicates += o.queuedDuplicates;
    closedSendDropped += o.closedSendDropped;
    return *this;
  }
};

const char* policyName(UnsolicitedPolicy p);

} // namespace fwd
