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

void SendQueue::push(Lane lane, Buffer packet)
{
  m_bytes[lane] += packet.size();
  m_q[lane].push_back(std::move(packet));
}

void SendQueue::clear()
{
  for (int l = 0; l < 2; ++l) {
    m_q[l].clear();
    m_bytes[l] = 0;
  }
  m_current = -1;
  m_offset = 0;
  m_heldBack = false;
}

bool SendQueue::pickNext(int fd)
{
  m_offset = 0;
  if (!m_q[INTEREST].empty()) {
    m_current = INTEREST;
    return true;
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

Status SendQueue::flush(int fd)
{
  m_heldBack = false;
  for (;;) {
    if (m_current < 0 && !pickNext(fd))
      return Status::OK();
    Buffer& p = m_q[m_current].front();
    ssize_t n = ::send(fd, p.data() + m_offset, p.size() - m_offset, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return Status::OK();
      return Status::error(Status::Code::IoError, std::strerror(errno));
    }
    m_offset += static_cast<size_t>(n);
    if (m_offset == p.size()) {
      m_bytes[m_current] -= p.size();
      m_q[m_current].pop_front();
      m_current = -1;
    }
  }
}

} // namespace face
} // namespace ndn
