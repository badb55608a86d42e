// PriorQueue: collects the segments of one message, in any order, and joins them.
// A segment is a 12-byte header (seq, seq_first, len: unsigned 32-bit little-endian) and then
// at most 8000 payload bytes: the message bytes from offset (seq - seq_first) * 8000.
//
// A slot is made when its segment arrives and holds exactly that segment's payload, so what a
// collector holds (heldBytes) grows with what came in, not with the length a header claims. A
// slot either owns a copy of the payload or, when the caller hands over the buffer the segment
// lies in (the received packet), keeps that buffer alive and points into it: no copy.
// One thread at a time (the socket's face thread, through the pool); no lock.
#pragma once
#include <cstdint>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

constexpr int SEGMENT_PAYLOAD = 8000;
constexpr int SEGMENT_HEADER = 12;
constexpr uint32_t MAX_MESSAGE_LEN = 7999999;   // what the ring can hold whole
constexpr int MAX_MESSAGE_SEGMENTS = 1000;      // ceil(MAX_MESSAGE_LEN / 8000)

struct dataSegment {
  uint32_t seq;
  char data[SEGMENT_PAYLOAD];
};

// The three header words of a segment content of at least 12 bytes.
struct SegmentHeader {
  uint32_t seq;
  uint32_t seq_first;
  uint32_t len;
  static SegmentHeader read(const char* content);
  static void write(char* content, uint32_t seq, uint32_t seq_first, uint32_t len);
};

class PriorQueue {
public:
  // Results of setDataSegment.
  enum : int { STORED = 0, REPEATED = 1, REJECTED = -1 };

  PriorQueue();
  ~PriorQueue();
  PriorQueue(const PriorQueue&) = default;
  PriorQueue& operator=(const PriorQueue&) = default;
  PriorQueue(PriorQueue&&) noexcept = default;
  PriorQueue& operator=(PriorQueue&&) noexcept = default;

  // Bookkeeping charged per collector and per stored slot on top of the payload bytes.
  static constexpr size_t MESSAGE_OVERHEAD = 256;
  static constexpr size_t SLOT_OVERHEAD = 96;

  void setHeadSeq(unsigned seqFirst) { headSeq = seqFirst; }
  unsigned getHeadSeq() const { return headSeq; }
  void setDataLen(unsigned len) { datalen = len; }
  unsigned getDataLen() const { return datalen; }
  void setMaxNum(int seq_n);
  int getMaxNum() const { return maxNum; }
  void setDataTail(int tail) { dataTail = tail; }
  int getDataTail() const { return dataTail; }
  int getCount() const { return count; }
  // Slots that hold a segment (0 once the message is joined).
  int getSlotCount() const { return static_cast<int>(slots.size()); }
  // Memory this collector holds: payload bytes of its slots plus the overheads above.
  size_t heldBytes() const { return MESSAGE_OVERHEAD + slots.size() * SLOT_OVERHEAD + storedBytes; }

  // Why a segment content can never be stored anywhere, or nullptr when its own fields agree:
  // size 13..8012, len 1..7,999,999, slot inside the message, payload size right for the slot.
  static const char* checkSegment(const char* datas, int len);

  // Stores one whole segment content (header and payload) in its slot. A segment that does not
  // fit this collector is REJECTED (why names the reason); one already stored is REPEATED and
  // not counted again.
  int setDataSegment(const char* datas, int len, const char** why = nullptr);
  int setDataSegment(char* datas, int len, const char** why = nullptr);
  // The same without a copy: owner keeps [datas, datas + len) alive and unchanged for as long as
  // the slot lives (null: copied as above).
  int setDataSegment(const char* datas, int len, std::shared_ptr<const void> owner, const char** why = nullptr);
  // Puts the payload of ds into slot pos (0..maxNum-1, once the shape is set) and counts it;
  // the slot's payload size follows from its position.
  void setDataSegment(const dataSegment& ds, int pos);

  bool isfull() const { return count > 0 && count == maxNum; }
  // Whether the segment seq of this message is stored (a collector with no segment yet holds none).
  bool holds(uint32_t seq) const { return count > 0 && slots.count(int32_t(seq - headSeq)) != 0; }
  // The joined message (malloc'd, datalen bytes; the caller frees it), or nullptr when the
  // collector is not full. Releases the slots.
  char* getDataPacket();
  // The payloads of a full collector in message order, without joining them (the caller copies
  // them out, then calls release()); false when the collector is not full.
  bool pieces(std::vector<std::pair<const char*, size_t>>& out) const;
  // Drops the slots after pieces() handed them out, as getDataPacket does.
  void release();

protected:
  uint32_t headSeq;
  uint32_t datalen;
  int32_t maxNum;
  int32_t dataTail;
  int32_t count;
  // One segment's payload: in own, or at data inside a buffer that owner keeps alive (then a
  // copied slot points into the same buffer, and the bytes stay where they are).
  struct Slot {
    std::shared_ptr<const void> owner;
    const char* data = nullptr;
    size_t size = 0;
    std::string own;
    const char* bytes() const { return owner ? data : own.data(); }
  };
  std::map<int32_t, Slot> slots;          // position in the message -> that segment's payload
  size_t storedBytes = 0;                 // payload bytes in slots
  bool joined = false;                    // getDataPacket handed the message out

private:
  // Fixes the message's shape from the first segment, copies the payload into rawdata (or, when
  // rawdata is null, into the segment's own slot); returns the segment's seq.
  int parseData(const char* dataSeg, int len, char* rawdata, std::shared_ptr<const void> owner = nullptr);
  // Payload bytes that the segment at pos carries.
  size_t payloadAt(int32_t pos) const;
};
