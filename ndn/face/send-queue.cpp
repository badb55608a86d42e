/*
 * Queues encoded packets in two lanes and writes them to a stream socket without blocking. flush()
 * loops: pickBatch() chooses the order, sendmsg() writes the batch, and consume() removes what the
 * kernel took and remembers a partly written packet, which must lead the next batch. Order within
 * a thread rests on numbers: push() numbers Data packets and stamps an Interest with its thread's
 * latest one, and the Interest waits until m_dataDone, or the batch's running copy of it, reaches
 * that stamp.
 */
#include "ndn/face/send-queue.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace ndn {
namespace face {

namespace {
// Bytes of this socket not yet taken by the peer (unknown: 0).
size_t kernelQueued(int fd)
{
  int v = 0;
  if (::ioctl(fd, SIOCOUTQ, &v) != 0 || v < 0)
    return 0;
  return static_cast<size_t>(v);
}
} // namespace

void SendQueue::push(Lane lane, const Block& packet, std::thread::id who)
{
  m_bytes[lane] += packet.size();
  uint64_t after = 0;
  if (lane == DATA) {
    after = ++m_dataPushed;
    m_lastData[who] = after;
  } else {
    // No entry means the thread has no unwritten Data, so after stays 0 and the Interest waits for
    // nothing.
    auto it = m_lastData.find(who);
    if (it != m_lastData.end())
      after = it->second;
  }
  m_q[lane].push_back(Packet{packet.buffer(), packet.wire(), packet.size(), after, who});
}

void SendQueue::clear()
{
  for (int l = 0; l < 2; ++l) {
    m_q[l].clear();
    m_bytes[l] = 0;
  }
  m_lastData.clear();
  m_dataDone = m_dataPushed;
  m_current = -1;
  m_offset = 0;
  m_heldBack = false;
}

size_t SendQueue::pickBatch(int fd, Pick* picks)
{
  size_t count = 0;
  std::vector<bool> taken(m_q[INTEREST].size(), false);
  size_t nextData = 0;
  uint64_t done = m_dataDone;   // as if every picked Data were written
  // A packet already begun has to be finished first, whatever its lane or the share, or another
  // packet's bytes would land in its middle.
  if (m_current >= 0) {
    size_t at = m_current == INTEREST ? m_interestAt : 0;
    picks[count++] = Pick{m_current, at};
    if (m_current == INTEREST)
      taken[at] = true;
    else
      done = m_q[DATA][nextData++].after;
  }
  bool shareChecked = false;
  size_t room = 0;   // Data bytes the kernel may still take within the share
  while (count < MAX_BATCH) {
    // the first Interest whose thread has no earlier Data still unpicked
    size_t i = 0;
    // With m_dataDone at 4, an Interest stamped 5 is passed over until Data 5 is picked; done then
    // becomes 5 and the Interest can follow in the same batch.
    while (i < m_q[INTEREST].size() && (taken[i] || m_q[INTEREST][i].after > done))
      ++i;
    if (i < m_q[INTEREST].size()) {
      taken[i] = true;
      picks[count++] = Pick{INTEREST, i};
      continue;
    }
    if (nextData >= m_q[DATA].size())
      break;
    if (m_dataShare != 0) {
      if (!shareChecked) {
        // Asked once per batch; room then tracks the picks. The last Data may overshoot: with a
        // share of 10000 and 4000 queued, room is 6000, a 4000-byte packet leaves 2000, and
        // another of 4000 still goes and leaves 0.
        size_t queued = kernelQueued(fd);
        shareChecked = true;
        room = queued < m_dataShare ? m_dataShare - queued : 0;
        if (room == 0 && count == 0)
          m_heldBack = true;
      }
      if (room == 0)
        break;
      size_t size = m_q[DATA][nextData].size;
      room = size < room ? room - size : 0;
    }
    done = m_q[DATA][nextData].after;
    picks[count++] = Pick{DATA, nextData++};
  }
  return count;
}

void SendQueue::finishData()
{
  Packet& p = m_q[DATA].front();
  m_bytes[DATA] -= p.size;
  m_dataDone = p.after;
  // If the thread has pushed newer Data, the numbers differ and the entry must stay for its later
  // Interests.
  auto it = m_lastData.find(p.who);
  if (it != m_lastData.end() && it->second == p.after)
    m_lastData.erase(it);   // that thread has nothing queued before its next packets
  m_q[DATA].pop_front();
}

void SendQueue::consume(const Pick* picks, size_t count, size_t n)
{
  std::vector<size_t> sentInterests;
  size_t offset = m_offset;
  m_current = -1;
  m_offset = 0;
  for (size_t k = 0; k < count; ++k) {
    const Pick& pk = picks[k];
    // Data picks are the front of their lane in order: the k-th still unwritten is at the front
    const Packet& p = pk.lane == INTEREST ? m_q[INTEREST][pk.index] : m_q[DATA].front();
    size_t left = p.size - offset;
    if (n < left) {
      // A packet of which no byte was written leaves m_current at -1, so a later Interest may
      // still go ahead of it.
      if (n > 0 || offset > 0) {
        m_current = pk.lane;
        m_offset = offset + n;
        if (pk.lane == INTEREST) {
          // The index must hold after the erasures below: if 0 and 2 were sent and 3 is cut short,
          // it becomes 1.
          size_t before = size_t(std::count_if(sentInterests.begin(), sentInterests.end(),
                                               [&](size_t s) { return s < pk.index; }));
          m_interestAt = pk.index - before;
        }
      }
      break;
    }
    n -= left;
    offset = 0;
    if (pk.lane == INTEREST) {
      m_bytes[INTEREST] -= p.size;
      sentInterests.push_back(pk.index);
    } else {
      finishData();
    }
  }
  // Highest index first, so that an erase does not shift the ones still to come.
  std::sort(sentInterests.rbegin(), sentInterests.rend());
  for (size_t i : sentInterests)
    m_q[INTEREST].erase(m_q[INTEREST].begin() + std::ptrdiff_t(i));
}

Status SendQueue::flush(int fd)
{
  m_heldBack = false;
  Pick picks[MAX_BATCH];
  iovec iov[MAX_BATCH];
  for (;;) {
    size_t count = pickBatch(fd, picks);
    if (count == 0)
      return Status::OK();
    size_t total = 0;
    for (size_t k = 0; k < count; ++k) {
      const Packet& p = m_q[picks[k].lane][picks[k].index];
      size_t skip = k == 0 ? m_offset : 0;
      iov[k].iov_base = const_cast<uint8_t*>(p.wire + skip);
      iov[k].iov_len = p.size - skip;
      total += iov[k].iov_len;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return Status::OK();
      return Status::error(Status::Code::IoError, std::strerror(errno));
    }
    consume(picks, count, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < total)
      return Status::OK();   // the socket is full
  }
}

} // namespace face
} // namespace ndn
