/*
 * Moves packets between a send queue and one stream socket. Senders push under the mutex and flush
 * at once; what the socket refuses stays queued for a later flush() or drain(). open() must
 * succeed first, and once shutdown() or close() has set m_down the link cannot be reopened. Both
 * waiting loops release the mutex while they sleep or poll, so they test the state again after
 * each lock.
 */
#include "ndn/face/link.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace ndn {
namespace face {

namespace {
constexpr size_t MIN_DATA_SHARE = 4 * 8800;
}

Status FaceLink::open(const std::string& uri)
{
  int fd = -1;
  Status st = transport::connectStream(uri, fd);
  if (!st)
    return st;
  // Connecting ran without the mutex, so a shutdown or another open may have come first; the new
  // descriptor is then closed here, not stored.
  std::lock_guard<std::mutex> g(m_mutex);
  if (m_down || m_fd.load() >= 0) {
    ::close(fd);
    return Status::error(Status::Code::Closed, "face to " + uri + " is shut down");
  }
  // Data may fill half the kernel buffer; the other half stays for Interests. On a Unix socket
  // POLLOUT comes at a quarter, below that share, so waiting for it never spins.
  int sndbuf = 0;
  socklen_t len = sizeof(sndbuf);
  // MIN_DATA_SHARE is 35200 bytes, so a buffer under 70400 leaves the queue's share as it was.
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) == 0 && size_t(sndbuf) / 2 >= MIN_DATA_SHARE)
    m_queue.setDataShare(size_t(sndbuf) / 2);
  sockaddr_storage ss{};
  socklen_t sl = sizeof(ss);
  m_unix = ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) == 0 && ss.ss_family == AF_UNIX;
  m_fd.store(fd);
  return Status::OK();
}

Status FaceLink::send(SendQueue::Lane lane, const Block* packets, size_t n, bool mayWait, bool& left)
{
  std::unique_lock<std::mutex> g(m_mutex);
  left = false;
  if (m_down || m_fd.load() < 0)
    return Status::error(Status::Code::Closed, "the link is closed");
  // Taken before the push: a queue going from empty to non-empty sets left, while one with an
  // older backlog does not.
  bool wasEmpty = m_queue.empty();
  for (size_t i = 0; i < n; ++i)
    m_queue.push(lane, packets[i], std::this_thread::get_id());
  Status st = m_queue.flush(m_fd.load());
  while (st && mayWait && m_queue.bytes(SendQueue::DATA) > DATA_QUEUE_MAX && !m_down) {
    int fd = m_fd.load();
    bool heldBack = m_queue.heldBack();
    g.unlock();
    // While Data is held back the socket may already be writable, and poll() would return at once;
    // a fixed sleep avoids a busy loop.
    if (heldBack) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
    g.lock();
    if (m_down || m_fd.load() < 0)
      return Status::error(Status::Code::Closed, "the link is closed");
    st = m_queue.flush(m_fd.load());
  }
  left = wasEmpty && !m_queue.empty();
  return st;
}

void FaceLink::queue(SendQueue::Lane lane, const Block& packet)
{
  std::lock_guard<std::mutex> g(m_mutex);
  if (!m_down && m_fd.load() >= 0)
    m_queue.push(lane, packet, std::this_thread::get_id());
}

Status FaceLink::flush()
{
  std::lock_guard<std::mutex> g(m_mutex);
  if (m_down || m_fd.load() < 0)
    return Status::OK();
  return m_queue.flush(m_fd.load());
}

void FaceLink::writeInterest(bool& watchOut, int& napMs) const
{
  std::lock_guard<std::mutex> g(m_mutex);
  watchOut = false;
  napMs = 0;
  if (m_down || m_queue.empty())
    return;
  if (m_queue.heldBack() && !m_unix)
    napMs = 1;
  else
    watchOut = true;
}

void FaceLink::drain(std::chrono::milliseconds limit)
{
  auto end = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> g(m_mutex);
  while (!m_down && m_fd.load() >= 0 && !m_queue.empty() && std::chrono::steady_clock::now() < end) {
    // A failed write ends the drain early, since waiting longer could not empty the queue.
    if (!m_queue.flush(m_fd.load()))
      return;
    if (m_queue.empty())
      return;
    int fd = m_fd.load();
    bool heldBack = m_queue.heldBack();
    g.unlock();
    if (heldBack) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 5);
    }
    g.lock();
  }
}

size_t FaceLink::queuedBytes() const
{
  std::lock_guard<std::mutex> g(m_mutex);
  return m_queue.bytes(SendQueue::INTEREST) + m_queue.bytes(SendQueue::DATA);
}

void FaceLink::dataProgress(uint64_t& pushed, uint64_t& written) const
{
  std::lock_guard<std::mutex> g(m_mutex);
  pushed = m_queue.dataPushed();
  written = m_queue.dataWritten();
}

// Runs without m_mutex, so the handler may call send() or queue(), which lock it.
Status FaceLink::read(const std::function<bool(const uint8_t*, size_t)>& handler)
{
  int fd = m_fd.load();
  if (fd < 0)
    return Status::OK();
  return m_reader.readAvailable(fd, handler);
}

void FaceLink::shutdown()
{
  std::lock_guard<std::mutex> g(m_mutex);
  m_down = true;
  m_queue.clear();
  int fd = m_fd.load();
  if (fd >= 0)
    ::shutdown(fd, SHUT_RDWR);
}

void FaceLink::close()
{
  std::lock_guard<std::mutex> g(m_mutex);
  m_down = true;
  m_queue.clear();
  // The exchange leaves -1 behind, so a second call closes nothing.
  int fd = m_fd.exchange(-1);
  if (fd >= 0)
    ::close(fd);
}

// Uses close() and not shutdown(): the parent shares the connection, and a shutdown here would end
// it for both processes.
void FaceLink::forgetAfterFork()
{
  int fd = m_fd.exchange(-1);
  if (fd >= 0)
    ::close(fd);
}

} // namespace face
} // namespace ndn
