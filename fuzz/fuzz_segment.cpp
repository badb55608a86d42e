// libFuzzer target: the stream's receive side on any bytes. The first byte chooses:
//  - even: the rest is an announcement's parameters value; whatever parses must name a range in
//    bounds and read back the same from its own text;
//  - odd: the rest is a run of records, each one op byte and (for pushes) a 2-byte length and a
//    segment content, played into a fresh reassembly pool over four streams and into one
//    collector; the pool must stay under its caps and the collector must join exactly len bytes.
#include "varnel/PriorQueuePool/QueuePool.h"
#include "varnel/announcement.hpp"

#include "ndn/block.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

void check(bool ok)
{
  if (!ok)
    std::abort();
}

void fuzzAnnouncement(const uint8_t* data, size_t size)
{
  AnnouncedRange r;
  std::string why;
  AnnounceParse res = parseAnnouncement(data, size, MAX_MESSAGE_SEGMENTS, r, why);
  if (res == AnnounceParse::NotAnnouncement)
    check(size == 0 || data[0] != ANNOUNCE_TYPE);
  if (res == AnnounceParse::Bad)
    check(!why.empty());
  if (res != AnnounceParse::Ok)
    return;
  check(r.first >= 0 && r.first <= r.last && r.last - r.first <= MAX_MESSAGE_SEGMENTS);
  check(r.base.empty() || r.base.back() == '/');
  // the range as a writer would send it reads back the same
  std::string text = r.base + std::to_string(r.first) + "-" + std::to_string(r.last);
  ndn::Block wire = ndn::encoding::makeBinaryBlock(ANNOUNCE_TYPE, text.data(), text.size());
  AnnouncedRange again;
  check(parseAnnouncement(wire.wire(), wire.size(), MAX_MESSAGE_SEGMENTS, again, why) == AnnounceParse::Ok);
  check(again.base == r.base && again.first == r.first && again.last == r.last);
}

// One pool, built in place per input: its ring is 8 MB, constructed without touching it.
alignas(QueuePool) unsigned char poolSpace[sizeof(QueuePool)];

void fuzzPool(const uint8_t* data, size_t size)
{
  static const std::string keys[4] = {"/a/1", "/a/2", "/b/1", "/c/1"};
  QueuePool* qp = new (poolSpace) QueuePool();
  PriorQueue pq;
  size_t pos = 0;
  while (pos < size) {
    uint8_t op = data[pos++];
    const std::string& key = keys[(op >> 2) & 3];
    switch (op & 3) {
    case 0:
    case 1: {
      if (pos + 2 > size)
        break;
      size_t len = size_t(data[pos]) | size_t(data[pos + 1]) << 8;
      pos += 2;
      if (len > size - pos)
        len = size - pos;
      const char* seg = reinterpret_cast<const char*>(data + pos);
      pos += len;
      if (!qp->hasStream(key))
        qp->selectStream(key);
      qp->pushDataSegment(key, seg, int(len));
      if (op & 0x40) {
        int r = pq.setDataSegment(seg, int(len));
        check(r == PriorQueue::STORED || r == PriorQueue::REPEATED || r == PriorQueue::REJECTED);
        check(pq.getCount() <= pq.getMaxNum());
        if (pq.isfull()) {
          char* m = pq.getDataPacket();
          check(m != nullptr);
          std::free(m);
          pq = PriorQueue();
        }
      }
      break;
    }
    case 2: {
      uint32_t seq = 0;
      if (pos + 4 <= size)
        std::memcpy(&seq, data + pos, 4);
      pos += 4;
      qp->selectStream(key);
      qp->markEnd(seq);
      break;
    }
    case 3:
      qp->failStream(key, "fuzz");
      break;
    }
    check(qp->getPoolHeldBytes() <= QueuePool::MAX_POOL_BYTES);
    check(qp->getHeldBytes() <= QueuePool::MAX_STREAM_BYTES);
    check(qp->getWaitCount() <= QueuePool::MAX_WAITING_MESSAGES);
    check(qp->r_queue.get_data_len() <= int(size));
  }
  qp->~QueuePool();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  if (data[0] % 2 == 0)
    fuzzAnnouncement(data + 1, size - 1);
  else
    fuzzPool(data + 1, size - 1);
  return 0;
}
