// WorldLock: how the forwarding shards and the forwarding thread share the tables. Each shard
// holds it shared while it runs an event (a batch of packets, a timer), so it may use its own
// tables and read the shared ones (faces, FIB, strategy choice). Whoever changes the shared
// tables (management, face creation and closing), reads every shard's counters, or looks into
// every shard's content store holds it exclusively: then no shard is inside an event.
// A writer that waits goes before new readers, so busy shards cannot hold it off. Not recursive:
// a thread takes it once.
#pragma once
#include <pthread.h>

namespace fwd {

class WorldLock {
public:
  WorldLock()
  {
    pthread_rwlockattr_t a;
    pthread_rwlockattr_init(&a);
    pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &a);
    pthread_rwlockattr_destroy(&a);
  }
  ~WorldLock() { pthread_rwlock_destroy(&lock_); }
  WorldLock(const WorldLock&) = delete;
  WorldLock& operator=(const WorldLock&) = delete;

  void lockShared() { pthread_rwlock_rdlock(&lock_); }
  void unlockShared() { pthread_rwlock_unlock(&lock_); }
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }

private:
  pthread_rwlock_t lock_;
};

class SharedWorld {
public:
  explicit SharedWorld(WorldLock& l) : l_(l) { l_.lockShared(); }
  ~SharedWorld() { l_.unlockShared(); }
  SharedWorld(const SharedWorld&) = delete;
  SharedWorld& operator=(const SharedWorld&) = delete;

private:
  WorldLock& l_;
};

} // namespace fwd
