#include "ndn/face/send-queue.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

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

void SendQueue::push(Lane lane, Buffer packet, std::thread::id who)
{
  m_bytes[lane] += packet.size();
  uint64_t after = 0;
  if (lane == DATA) {
    after = ++m_dataPushed;
    m_lastData[who] = after;
  } else {
    auto it = m_lastData.find(who);
    if (it != m_lastData.end())
      after = it->second;
  }
  m_q[lane].push_back(Packet{std::move(packet), after, who});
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

bool SendQueue::pickNext(int fd)
{
  m_offset = 0;
  // the first Interest whose thread has no earlier Data still queued
  for (size_t i = 0; i < m_q[INTEREST].size(); ++i) {
    if (m_q[INTEREST][i].after <= m_dataDone) {
      m_current = INTEREST;
      m_interestAt = i;
      return true;
    }
  }
  if (m_q[DATA].empty())
    return false;
  if (m_dataShare != 0 && kernelQueued(fd) >= m_dataShare) {
    m_heldBack = true;
    return false;
  }
  m_current = DATA;
  return true;
}

void SendQueue::finishCurrent()
{
  if (m_current == INTEREST) {
    m_bytes[INTEREST] -= m_q[INTEREST][m_interestAt].bytes.size();
    m_q[INTEREST].erase(m_q[INTEREST].begin() + std::ptrdiff_t(m_interestAt));
  } else {
    Packet& p = m_q[DATA].front();
    m_bytes[DATA] -= p.bytes.size();
    m_dataDone = p.after;
    auto it = m_lastData.find(p.who);
    if (it != m_lastData.end() && it->second == p.after)
      m_lastData.erase(it);   // that thread has nothing queued before its next packets
    m_q[DATA].pop_front();
  }
  m_current = -1;
}

Status SendQueue::flush(int fd)
{
  m_heldBack = false;
  for (;;) {
    if (m_current < 0 && !pickNext(fd))
      return Status::OK();
    Buffer& p = m_current == INTEREST ? m_q[INTEREST][m_interestAt].bytes : m_q[DATA].front().bytes;
    ssize_t n = ::send(fd, p.data() + m_offset, p.size() - m_offset, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return Status::OK();
      return Status::error(Status::Code::IoError, std::strerror(errno));
    }
    m_offset += static_cast<size_t>(n);
    if (m_offset == p.size())
      finishCurrent();
  }
}

} // namespace face
} // namespace ndn
