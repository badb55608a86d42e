/*
 * Gathers the segments of one message into slots keyed by position, and gives the payloads back in
 * order once none is missing. setDataSegment checks a segment on its own, then against the shape
 * that the first arrival fixed, and parseData stores it. When count reaches maxNum, pieces lends
 * pointers into the slots, so release may run only after the bytes have been copied out;
 * getDataPacket does these steps in that order.
 */
#include "varnel/PriorQueuePool/PriorQueue.h"

#include <cstdlib>
#include <cstring>

namespace {
uint32_t readLe32(const char* p)
{
  // Plain char may be signed, and a byte of 0x80 or more would then sign-extend into the higher
  // bits of the result.
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void writeLe32(char* p, uint32_t v)
{
  auto* b = reinterpret_cast<unsigned char*>(p);
  b[0] = uint8_t(v);
  b[1] = uint8_t(v >> 8);
  b[2] = uint8_t(v >> 16);
  b[3] = uint8_t(v >> 24);
}

uint32_t segmentsOf(uint32_t len) { return len / SEGMENT_PAYLOAD + (len % SEGMENT_PAYLOAD ? 1 : 0); }
} // namespace

SegmentHeader SegmentHeader::read(const char* content)
{
  return SegmentHeader{readLe32(content), readLe32(content + 4), readLe32(content + 8)};
}

void SegmentHeader::write(char* content, uint32_t seq, uint32_t seq_first, uint32_t len)
{
  writeLe32(content, seq);
  writeLe32(content + 4, seq_first);
  writeLe32(content + 8, len);
}

PriorQueue::PriorQueue() : headSeq(0), datalen(0), maxNum(1), dataTail(0), count(0) {}

PriorQueue::~PriorQueue() = default;

void PriorQueue::setMaxNum(int seq_n)
{
  if (seq_n < 0)
    seq_n = 0;
  maxNum = seq_n;
  // slots past the new shape are dropped
  for (auto it = slots.lower_bound(seq_n); it != slots.end();) {
    storedBytes -= it->second.size;
    it = slots.erase(it);
    --count;
  }
}

size_t PriorQueue::payloadAt(int32_t pos) const
{
  // A dataTail of 0 means that the last segment is full: 16000 bytes make two slots of 8000, while
  // 20000 make 8000, 8000 and 4000.
  if (pos + 1 < maxNum || dataTail == 0)
    return SEGMENT_PAYLOAD;
  return size_t(dataTail);
}

const char* PriorQueue::checkSegment(const char* datas, int len)
{
  if (datas == nullptr || len < SEGMENT_HEADER + 1)
    return "content shorter than 13 bytes";
  if (len > SEGMENT_HEADER + SEGMENT_PAYLOAD)
    return "content longer than 8012 bytes";
  SegmentHeader h = SegmentHeader::read(datas);
  if (h.len == 0)
    return "message length 0";
  if (h.len > MAX_MESSAGE_LEN)
    return "message longer than 7999999 bytes";
  uint32_t n = segmentsOf(h.len);
  // Unsigned subtraction covers two cases: a seq before seq_first wraps to a huge pos and is
  // refused below, while a message running across the 32-bit wrap still works (seq_first
  // 4294967295, seq 0 gives pos 1).
  uint32_t pos = h.seq - h.seq_first;
  if (pos >= n)
    return "slot outside its message";
  // With len 20000, n is 3: positions 0 and 1 must carry 8000 bytes, and position 2 carries 20000
  // - 16000 = 4000.
  uint32_t want = pos + 1 < n ? uint32_t(SEGMENT_PAYLOAD) : h.len - uint32_t(SEGMENT_PAYLOAD) * (n - 1);
  if (uint32_t(len - SEGMENT_HEADER) != want)
    return "payload size wrong for its slot";
  return nullptr;
}

int PriorQueue::parseData(const char* dataSeg, int len, char* rawdata, std::shared_ptr<const void> owner)
{
  SegmentHeader h = SegmentHeader::read(dataSeg);
  if (count == 0) {
    setHeadSeq(h.seq_first);
    setDataLen(h.len);
    uint32_t queue_capacity = h.len / SEGMENT_PAYLOAD;
    if (h.len % SEGMENT_PAYLOAD != 0) {
      queue_capacity += 1;
      setDataTail(int(h.len % SEGMENT_PAYLOAD));
    }
    setMaxNum(int(queue_capacity));
  }
  size_t n = static_cast<size_t>(len - SEGMENT_HEADER);
  if (rawdata == nullptr) {
    Slot& slot = slots[int32_t(h.seq - headSeq)];
    if (owner) {
      slot.owner = std::move(owner);
      slot.data = dataSeg + SEGMENT_HEADER;
    } else {
      slot.own.assign(dataSeg + SEGMENT_HEADER, n);
    }
    slot.size = n;
    storedBytes += n;
  } else {
    std::memcpy(rawdata, dataSeg + SEGMENT_HEADER, n);
  }
  return int(h.seq);
}

int PriorQueue::setDataSegment(const char* datas, int len, const char** why)
{
  return setDataSegment(datas, len, nullptr, why);
}

int PriorQueue::setDataSegment(const char* datas, int len, std::shared_ptr<const void> owner, const char** why)
{
  const char* bad = checkSegment(datas, len);
  SegmentHeader h{};
  if (bad == nullptr) {
    h = SegmentHeader::read(datas);
    // release empties the slots but leaves count alone, so without this flag a late segment would
    // be stored again.
    if (joined)
      bad = "message already joined";
    else if (count > 0 && (h.seq_first != headSeq || h.len != datalen))
      bad = "header disagrees with the message's first segment";
  }
  if (bad != nullptr) {
    if (why)
      *why = bad;
    return REJECTED;
  }
  if (count > 0 && slots.count(int32_t(h.seq - headSeq)) != 0)
    return REPEATED;
  // The payload goes straight into its slot (one copy at most); parseData sets the shape first.
  parseData(datas, len, nullptr, std::move(owner));
  // Counted only after parseData, which takes a count of 0 as the sign that it must set the shape.
  count += 1;
  return STORED;
}

int PriorQueue::setDataSegment(char* datas, int len, const char** why)
{
  return setDataSegment(static_cast<const char*>(datas), len, why);
}

void PriorQueue::setDataSegment(const dataSegment& ds, int pos)
{
  if (joined || pos < 0 || pos >= maxNum || slots.count(pos) != 0)
    return;
  size_t n = payloadAt(pos);
  Slot& slot = slots[pos];
  slot.own.assign(ds.data, n);
  slot.size = n;
  storedBytes += n;
  count += 1;
}

bool PriorQueue::pieces(std::vector<std::pair<const char*, size_t>>& out) const
{
  out.clear();
  // The shape can also be set by hand through the setters, so the byte total is compared with
  // datalen, the size that getDataPacket allocates.
  if (!isfull() || joined || slots.size() != size_t(maxNum) || datalen == 0 || storedBytes != datalen)
    return false;
  for (const auto& kv : slots)   // in position order, each of the right size
    out.emplace_back(kv.second.bytes(), kv.second.size);
  return true;
}

void PriorQueue::release()
{
  // Destroying the slots also lets go of the packet buffers they own, and pointers from pieces
  // dangle from here on. maxNum stays, because QueuePool still reads it afterwards.
  std::map<int32_t, Slot>().swap(slots);
  storedBytes = 0;
  joined = true;
}

char* PriorQueue::getDataPacket()
{
  std::vector<std::pair<const char*, size_t>> parts;
  if (!pieces(parts))
    return nullptr;
  char* dp = static_cast<char*>(std::malloc(datalen));
  // The slots are untouched at this point, so a failed allocation loses nothing and the call can
  // be repeated.
  if (dp == nullptr)
    return nullptr;
  size_t rear = 0;
  for (const auto& p : parts) {
    std::memcpy(dp + rear, p.first, p.second);
    rear += p.second;
  }
  release();
  return dp;
}
