#include "varnel/PriorQueuePool/PriorQueue.h"

#include <cstdlib>
#include <cstring>

namespace {
uint32_t readLe32(const char* p)
{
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

PriorQueue::PriorQueue()
  : headSeq(0), datalen(0), maxNum(1), dataTail(0), count(0), dataPriorQueue(1), filled(1, 0)
{
  dataPriorQueue[0].seq = 0;
}

PriorQueue::~PriorQueue() = default;

void PriorQueue::setMaxNum(int seq_n)
{
  if (seq_n < 0)
    seq_n = 0;
  maxNum = seq_n;
  dataPriorQueue.resize(static_cast<size_t>(seq_n));
  filled.resize(static_cast<size_t>(seq_n), 0);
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
  uint32_t pos = h.seq - h.seq_first;
  if (pos >= n)
    return "slot outside its message";
  uint32_t want = pos + 1 < n ? uint32_t(SEGMENT_PAYLOAD) : h.len - uint32_t(SEGMENT_PAYLOAD) * (n - 1);
  if (uint32_t(len - SEGMENT_HEADER) != want)
    return "payload size wrong for its slot";
  return nullptr;
}

int PriorQueue::parseData(const char* dataSeg, int len, char* rawdata)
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
  if (rawdata == nullptr)
    rawdata = dataPriorQueue[h.seq - headSeq].data;
  std::memcpy(rawdata, dataSeg + SEGMENT_HEADER, static_cast<size_t>(len - SEGMENT_HEADER));
  return int(h.seq);
}

int PriorQueue::setDataSegment(const char* datas, int len, const char** why)
{
  const char* bad = checkSegment(datas, len);
  SegmentHeader h{};
  if (bad == nullptr) {
    h = SegmentHeader::read(datas);
    if (count > 0 && (h.seq_first != headSeq || h.len != datalen))
      bad = "header disagrees with the message's first segment";
    else if (count > 0 && dataPriorQueue.empty())
      bad = "message already joined";
  }
  if (bad != nullptr) {
    if (why)
      *why = bad;
    return REJECTED;
  }
  if (count > 0 && filled[h.seq - headSeq])
    return REPEATED;
  // The payload goes straight into its slot (one copy); parseData sets the shape first.
  uint32_t seq = uint32_t(parseData(datas, len, nullptr));
  uint32_t pos = seq - headSeq;
  dataPriorQueue[pos].seq = seq;
  filled[pos] = 1;
  count += 1;
  return STORED;
}

int PriorQueue::setDataSegment(char* datas, int len, const char** why)
{
  return setDataSegment(static_cast<const char*>(datas), len, why);
}

void PriorQueue::setDataSegment(const dataSegment& ds, int pos)
{
  if (pos < 0 || pos >= int(dataPriorQueue.size()))
    return;
  dataPriorQueue[size_t(pos)] = ds;
  if (!filled[size_t(pos)]) {
    filled[size_t(pos)] = 1;
    count += 1;
  }
}

char* PriorQueue::getDataPacket()
{
  if (!isfull() || dataPriorQueue.size() != size_t(maxNum) || datalen == 0)
    return nullptr;
  char* dp = static_cast<char*>(std::malloc(datalen));
  if (dp == nullptr)
    return nullptr;
  size_t rear = 0;
  int clen = SEGMENT_PAYLOAD;
  int i = 0;
  for (; i < maxNum - 1; ++i) {
    std::memcpy(dp + rear, dataPriorQueue[size_t(i)].data, SEGMENT_PAYLOAD);
    rear += SEGMENT_PAYLOAD;
  }
  if (dataTail != 0)
    clen = dataTail;
  std::memcpy(dp + rear, dataPriorQueue[size_t(i)].data, size_t(clen));
  std::vector<dataSegment, SlotAllocator<dataSegment>> vtemp;
  dataPriorQueue.swap(vtemp);
  std::vector<uint8_t>().swap(filled);
  return dp;
}
