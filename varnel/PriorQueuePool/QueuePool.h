// QueuePool: the receive side of one socket. Segments of many messages, in any order, go into
// collectors (one per message); whole messages move into the ring in their stream's write order.
//
// Reassembly state is kept per sender stream (keyed by the stream's segment base), so several
// writers on one socket each get every message whole and in their own order. The ring is shared.
// pushDataSegment, initSelf and markEnd act on the current stream, chosen by selectStream; a new
// pool has one stream, key "", selected.
#pragma once
#include "varnel/PriorQueuePool/PriorQueue.h"
#include "varnel/PriorQueuePool/r_queue.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

class QueuePool {
public:
  R_Queue r_queue;

  // Streams kept at most; beyond it the least recently used idle stream is forgotten.
  static constexpr size_t MAX_STREAMS = 1024;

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

  void updateHeadQueue();
  void setHeadQueue(PriorQueue pq);
  void moveDataPacket();
  // The current stream starts afresh: wantSeq 0, no head queue, no waiting queues.
  void initSelf();
  // The current stream ends before the message that would start at seq: once every message
  // ahead of it is in the ring, the ring reaches end of stream.
  void markEnd(uint32_t seq);

  void printRQueue();
  void printQueuePool();

  // Observers of the current stream.
  unsigned getWantSeq() const { return cur->wantSeq; }
  int getFlagHead() const { return cur->flag_head; }
  size_t getWaitCount() const { return cur->waitQueues.size(); }
  // Segments dropped as malformed or inconsistent (each with a trace line).
  uint64_t getDropped() const { return dropped; }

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
  };

  std::unordered_map<std::string, Stream> streams;
  Stream* cur;
  std::string curKey;

private:
  void setWantSeq(unsigned wantSeq) { cur->wantSeq = wantSeq; }
  void setWantSeq(unsigned lastSeq, unsigned seq_n) { cur->wantSeq = lastSeq + seq_n; }
  void drain();
  void checkEnd();
  void drop(const char* why, const char* data, int len);
  bool overlaps(uint32_t first, uint32_t n) const;
  void evictOne();

  uint64_t tick = 0;
  uint64_t dropped = 0;
};
