#include "forwarder/face/stream-listener.hpp"
#include "forwarder/core/logger.hpp"

#include <sys/epoll.h>

#include <cerrno>
#include <cstring>

namespace fwd {

namespace {
// While a shortage lasts, one reminder per this many pauses (about every 10 s).
constexpr uint64_t REMIND_EVERY = 100;
// Connections taken per wake-up, so that a burst of connects cannot hold up the other faces
// (the socket stays readable and the loop comes back to it).
constexpr int ACCEPT_BATCH = 64;

// Errors of accept that only concern the connection at hand: take the next one.
bool isConnectionError(int err)
{
  return err == EINTR || err == ECONNABORTED || err == EPROTO;
}
} // namespace

StreamListener::StreamListener(EventLoop& loop, int fd, std::string name, OnAccepted onAccepted)
  : loop_(loop), fd_(fd), name_(std::move(name)), onAccepted_(std::move(onAccepted))
{
}

StreamListener::~StreamListener()
{
  if (ioId_ != 0)
    loop_.removeFd(ioId_);
  if (resumeTimer_ != 0)
    loop_.cancel(resumeTimer_);
}

bool StreamListener::start()
{
  ioId_ = loop_.addFd(fd_, EPOLLIN, [this](uint32_t) { onReadable(); });
  return ioId_ != 0;
}

void StreamListener::onReadable()
{
  for (int taken = 0; taken < ACCEPT_BATCH;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (isConnectionError(err))
        continue;
      if (err != EAGAIN && err != EWOULDBLOCK)
        pause(err);
      return;
    }
    if (pausesInEpisode_ > 0) {
      Logger::info("%s: accepting again (paused %llu times)", name_.c_str(),
                   static_cast<unsigned long long>(pausesInEpisode_));
      pausesInEpisode_ = 0;
    }
    ++taken;
    onAccepted_(fd, peer, len);
  }
}

// Level-triggered: the waiting connection would wake us again at once, so stop watching.
void StreamListener::pause(int err)
{
  ++pauses_;
  if (pausesInEpisode_++ % REMIND_EVERY == 0)
    Logger::limited("%s: accept: %s; not accepting for %lld ms at a time until it succeeds", name_.c_str(),
                    std::strerror(err),
                    static_cast<long long>(std::chrono::duration_cast<milliseconds>(PAUSE).count()));
  if (ioId_ != 0)
    loop_.removeFd(ioId_);
  ioId_ = 0;
  resumeTimer_ = loop_.schedule(PAUSE, [this] { resume(); });
}

void StreamListener::resume()
{
  resumeTimer_ = 0;
  if (!start())
    pause(errno);  // the loop itself is short of memory: try again later
}

} // namespace fwd
