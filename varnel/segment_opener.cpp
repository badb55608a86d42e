#include "varnel/segment_opener.hpp"

#include "varnel/secure/channel.hpp"

#include <pthread.h>

namespace {
// Moves the batch from onto the end of to: a swap when to is empty (its room goes back to from).
void append(std::vector<SegmentOpener::Opened>& to, std::vector<SegmentOpener::Opened>& from)
{
  if (to.empty()) {
    to.swap(from);
  } else {
    for (SegmentOpener::Opened& o : from)
      to.push_back(std::move(o));
  }
  from.clear();
}
} // namespace

SegmentOpener::SegmentOpener(std::function<void()> ready) : m_ready(std::move(ready)) {}

SegmentOpener::~SegmentOpener() { stop(); }

bool SegmentOpener::submit(const ndn::Interest& interest, const ndn::Block& dataWire,
                           std::shared_ptr<const secure::Channel> channel)
{
  // m_started and m_stopped are written on this thread alone: read here without the lock.
  if (m_stopped)
    return false;
  if (!m_started) {
    std::lock_guard<std::mutex> lk(m_mutex);
    try {
      m_thread = std::thread([this] { run(); });
    } catch (const std::exception&) {
      m_stopped = true;   // no thread: the caller opens everything itself from now on
      return false;
    }
    m_started = true;
  }
  m_staged.emplace_back();
  Opened& o = m_staged.back();
  o.interest = interest;
  o.wire = dataWire;
  if (channel->encrypts()) {
    o.plain = std::make_shared<ndn::Buffer>();
    o.plain->reserve(dataWire.size());
  }
  o.channel = std::move(channel);
  return true;
}

void SegmentOpener::handOver()
{
  if (m_staged.empty())
    return;
  bool wake;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (m_stopped) {
      m_staged.clear();
      return;
    }
    append(m_jobs, m_staged);
    // A busy thread finds the jobs on its own: no futex call then.
    wake = m_idle;
  }
  if (wake)
    m_wake.notify_one();
}

void SegmentOpener::take(std::vector<Opened>& out)
{
  std::lock_guard<std::mutex> lk(m_mutex);
  append(out, m_done);
  m_told = false;
}

size_t SegmentOpener::pending() const
{
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_staged.size() + m_jobs.size() + m_opening + m_done.size();
}

void SegmentOpener::stop()
{
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_stopped = true;
    m_jobs.clear();
  }
  m_staged.clear();
  m_wake.notify_one();
  if (m_thread.joinable())
    m_thread.join();
  std::lock_guard<std::mutex> lk(m_mutex);
  m_done.clear();
}

void SegmentOpener::run()
{
  ::pthread_setname_np(::pthread_self(), "seg-opener");   // tells the threads apart in top and perf
  // Everything handed over by now is taken at once, opened unlocked and handed back at once:
  // the lock is taken twice a batch, not twice a segment.
  std::vector<Opened> batch;
  std::unique_lock<std::mutex> lk(m_mutex);
  for (;;) {
    m_idle = true;
    m_wake.wait(lk, [this] { return m_stopped || !m_jobs.empty(); });
    m_idle = false;
    if (m_stopped)
      return;
    batch.swap(m_jobs);
    m_opening = batch.size();
    lk.unlock();
    for (Opened& o : batch)
      open(o);
    lk.lock();
    m_opening = 0;
    if (m_stopped)
      return;
    append(m_done, batch);
    if (!m_told) {
      // Told once until the next take: the owner takes everything that waits by then.
      m_told = true;
      lk.unlock();
      m_ready();
      lk.lock();
    }
  }
}

void SegmentOpener::open(Opened& o)
{
  ndn::Buffer unused;
  ndn::Buffer& plain = o.plain ? *o.plain : unused;
  const uint8_t* bytes = nullptr;
  o.ok = o.channel->openWire(o.wire, plain, bytes, o.size, o.why);
  if (o.ok && o.size > 0) {
    o.bytes = reinterpret_cast<const char*>(bytes);
    if (o.plain && !plain.empty() && bytes == plain.data())
      o.owner = std::move(o.plain);      // decrypted: the bytes are ours
    else
      o.owner = o.wire.buffer();         // as it came: they stay in the packet
  }
  o.plain.reset();
  o.channel.reset();
}
