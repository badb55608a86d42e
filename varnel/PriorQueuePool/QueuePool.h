// QueuePool: the receive side of one socket. Segments of many messages, in any order, go into
// collectors (one per message); whole messages move into the ring in their stream's write order.
//
// Reassembly state is kept per sender stream (keyed by the stream's segment base), so several
// writers on one socket each get every message whole and in their own order. The ring is shared.
// pushDataSegment, initSelf and markEnd act on the current stream, chosen by selectStream; a new
// pool has one stream, key "", selected.
//
// Memory is bounded whatever a peer sends: a stream may hold at most MAX_WAITING_MESSAGES
// collectors besides its head and MAX_STREAM_BYTES in all of them, the pool at most
// MAX_POOL_BYTES over every stream; a stream whose waiting messages made no progress for
// maxWaitAge is past hope. Such a stream fails: everything it holds is freed, a trace line says
// why, later segments of it are dropped, and the ring gets an error mark after the bytes already
// delivered (read returns -1 there). The other streams go on.
// One thread (the socket's face thread) calls everything but the ring's reader side.
#pragma once
#include "varnel/PriorQueuePool/PriorQueue.h"
#include "varnel/PriorQueuePool/r_queue.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class QueuePool {
public:
  R_Queue r_queue;

  // Streams kept at most; beyond it the least recently used idle stream is forgotten.
  static constexpr size_t MAX_STREAMS = 1024;
  // Caps on what waits for reassembly (bytes as counted by PriorQueue::heldBytes).
  static constexpr size_t MAX_WAITING_MESSAGES = 1024;
  static constexpr size_t MAX_STREAM_BYTES = size_t(32) << 20;
  static constexpr size_t MAX_POOL_BYTES = size_t(64) << 20;
  // A message may start at most this many segments ahead of the one expected next.
  static constexpr uint32_t MAX_AHEAD_SEGMENTS = uint32_t(1) << 20;
  using Clock = std::chrono::steady_clock;

  QueuePool();
  ~QueuePool();
  QueuePool(const QueuePool&) = delete;
  QueuePool& operator=(const QueuePool&) = delete;

  // Makes key the current stream; returns true when it was new (fresh state, wantSeq 0).
  bool selectStream(const std::string& key);
  bool hasStream(const std::string& key) const { return streams.count(key) != 0; }
  size_t streamCount() const { return streams.size(); }

  void pushDataSegment(const char* data, int len);
  void pushDataSegment(char* data, int len);
  // selectStream(key), then pushDataSegment; segments of a stream never announced are dropped.
  void pushDataSegment(const std::string& key, const char* data, int len);
  // The same without copying the payload: owner keeps [data, data + len) alive and unchanged
  // (the received packet's buffer, say) until the message is in the ring.
  void pushDataSegment(const std::string& key, const char* data, int len, std::shared_ptr<const void> owner);

  void updateHeadQueue();
  void setHeadQueue(PriorQueue pq);
  void moveDataPacket();
  // The current stream starts afresh: wantSeq 0, no head queue, no waiting queues.
  void initSelf();
  // The current stream ends before the message that would start at seq: once every message
  // ahead of it is in the ring, the ring reaches end of stream.
  void markEnd(uint32_t seq);
  // The stream under key (if any) fails: see above. For a fetch that gave up, say.
  void failStream(const std::string& key, const std::string& why);
  // The stream under key has a known end that reassembly has not reached yet (bytes before it
  // are missing), and it has not failed.
  bool isShortOfEnd(const std::string& key) const;
  // The stream under key reached its known end: every message before it is in the ring.
  bool reachedEnd(const std::string& key) const;
  // Whether the stream under key could take n more segments, each of a message of its own, within
  // the caps above (a stream not known yet starts empty; a failed one takes nothing).
  bool roomFor(const std::string& key, size_t n) const;
  // The parts of the segments [first, last) of the stream under key that reassembly still needs:
  // neither delivered in a message moved to the ring nor stored in a collector (all of them for a
  // stream not known yet, none for a failed one).
  std::vector<std::pair<uint32_t, uint32_t>> missing(const std::string& key, uint32_t first, uint32_t last) const;
  // Fails every stream whose waiting messages waited longer than maxWaitAge without progress.
  void expireOld(Clock::time_point now = Clock::now());
  void setMaxWaitAge(std::chrono::milliseconds age) { maxWaitAge = age; }

  void printRQueue();
  void printQueuePool();

  // Observers of the current stream.
  unsigned getWantSeq() const { return cur->wantSeq; }
  int getFlagHead() const { return cur->flag_head; }
  size_t getWaitCount() const { return cur->waitQueues.size(); }
  // Segments dropped as malformed or inconsistent (each with a trace line).
  uint64_t getDropped() const { return dropped; }
  // Bytes held by collectors of the current stream / of every stream (not the ring).
  size_t getHeldBytes() const { return cur->held; }
  size_t getPoolHeldBytes() const { return totalHeld; }
  bool isFailed() const { return cur->failed; }
  uint64_t getFailedStreams() const { return failedStreams; }

protected:
  struct Stream {
    uint32_t wantSeq = 0;
    int32_t flag_head = 0;
    PriorQueue headQueue;
    std::map<uint32_t, PriorQueue> waitQueues;
    bool ended = false;
    bool endPushed = false;
    uint32_t endSeq = 0;
    uint64_t lastUse = 0;
    size_t held = 0;            // heldBytes of the head and waiting collectors
    bool failed = false;
    Clock::time_point progress; // last time the stream moved a message or began waiting
  };

  std::unordered_map<std::string, Stream> streams;
  Stream* cur;
  std::string curKey;

private:
  void push(const char* data, int len, std::shared_ptr<const void> owner);
  void setWantSeq(unsigned wantSeq) { cur->wantSeq = wantSeq; }
  void setWantSeq(unsigned lastSeq, unsigned seq_n) { cur->wantSeq = lastSeq + seq_n; }
  void drain();
  void checkEnd();
  void drop(const char* why, const char* data, int len);
  bool overlaps(uint32_t first, uint32_t n) const;
  void evictOne();
  // Frees what s holds and marks it failed (trace line with key and why).
  void fail(const std::string& key, Stream& s, const std::string& why);
  // The change of one collector's heldBytes, charged to s and the pool.
  void charge(Stream& s, size_t before, size_t after);
  void releaseAll(Stream& s);
  // Would storing one more segment (of a new message when fresh) keep s and the pool under the
  // caps? Otherwise fails the stream to blame and returns false.
  bool admit(Stream& s, size_t payload, bool fresh);

  uint64_t tick = 0;
  uint64_t dropped = 0;
  uint64_t failedStreams = 0;
  size_t totalHeld = 0;
  std::chrono::milliseconds maxWaitAge{60000};
  Clock::time_point lastExpire;
};
