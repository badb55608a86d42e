#include "varnel/segment_opener.hpp"

#include "varnel/secure/channel.hpp"

SegmentOpener::SegmentOpener(std::function<void()> ready) : m_ready(std::move(ready)) {}

SegmentOpener::~SegmentOpener() { stop(); }

bool SegmentOpener::submit(const ndn::Interest& interest, const ndn::Data& data,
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
  std::shared_ptr<ndn::Buffer> plain;
  if (channel->encrypts()) {
    plain = std::make_shared<ndn::Buffer>();
    plain->reserve(data.getContent().value_size());
  }
  m_staged.push_back(Job{interest, data, std::move(channel), std::move(plain)});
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
    for (Job& j : m_staged)
      m_jobs.push_back(std::move(j));
    // A busy thread finds the jobs on its own: no futex call then.
    wake = m_idle;
  }
  m_staged.clear();
  if (wake)
    m_wake.notify_one();
}

void SegmentOpener::take(std::vector<Opened>& out)
{
  std::lock_guard<std::mutex> lk(m_mutex);
  for (Opened& o : m_done)
    out.push_back(std::move(o));
  m_done.clear();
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
  // Everything handed over by now is taken at once, opened unlocked and handed back at once:
  // the lock is taken twice a batch, not twice a segment.
  std::deque<Job> batch;
  std::vector<Opened> opened;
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
    for (Job& job : batch)
      opened.push_back(open(job));
    batch.clear();
    lk.lock();
    m_opening = 0;
    if (m_stopped)
      return;
    for (Opened& o : opened)
      m_done.push_back(std::move(o));
    opened.clear();
    if (!m_told) {
      // Told once until the next take: the owner takes everything that waits by then.
      m_told = true;
      lk.unlock();
      m_ready();
      lk.lock();
    }
  }
}

SegmentOpener::Opened SegmentOpener::open(Job& job)
{
  Opened o;
  ndn::Buffer unused;
  ndn::Buffer& plain = job.plain ? *job.plain : unused;
  const uint8_t* bytes = nullptr;
  o.ok = job.channel->open(job.data, plain, bytes, o.size, o.why);
  if (o.ok && o.size > 0) {
    o.bytes = reinterpret_cast<const char*>(bytes);
    const ndn::Block& content = job.data.getContent();
    if (job.plain && !plain.empty() && bytes == plain.data())
      o.owner = std::move(job.plain);    // decrypted: the bytes are ours
    else if (content.isValid())
      o.owner = content.buffer();        // as it came: they stay in the packet
  }
  o.interest = std::move(job.interest);
  o.data = std::move(job.data);
  return o;
}
