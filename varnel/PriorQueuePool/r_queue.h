// R_Queue: the fixed-size byte ring at the end of a socket's receive path.
// The face thread appends whole messages; one application thread reads. One byte always stays
// free so that full and empty differ: the ring holds at most N - 1 bytes.
// A reader waiting on an empty ring may leave a direct sink (take_with): the appender then hands
// the next small message to that sink itself, on its own thread, instead of copying it in and
// waking the reader to pass it on; the reader wakes afterwards only to learn the count.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class R_Queue {
public:
  static constexpr int N = 8000000;
  static constexpr int MAX_FILL = N - 1;

  R_Queue();
  R_Queue(const R_Queue&) = delete;
  R_Queue& operator=(const R_Queue&) = delete;

  int get_head();
  int get_rear();
  bool is_full();
  bool is_empty();
  char* get_head_p();
  char* get_rear_p();
  int get_data_len();
  int get_free_space();
  int get_cfree_space();
  int get_cdata_len();

  // Publishes n bytes the caller already copied to buff[rear] onwards (no message boundary kept).
  void add_n(int n);
  // Drops the n oldest bytes; the caller takes no more than get_data_len() reported.
  void rmv_n(int n);
  void get_ndata(int start, char* data, int n);
  void get_ndata(char* data, int n);

  // Appends one whole message, waiting (asleep) for room. Appenders are serialised.
  // 0 on success; -1 when the message can never fit or the ring was closed.
  int push_ndata(const char* data, int n);
  // The same for one message held in pieces (a collector's segments): joined in the ring itself.
  struct Piece {
    const char* data;
    size_t size;
  };
  int push_pieces(const std::vector<Piece>& pieces);
  // Called by an appender, outside the ring's locks, just before it waits for room (the face
  // thread writes out what it queued, so its answers do not wait with it). Set before use.
  void set_wait_hook(std::function<void()> hook) { wait_hook = std::move(hook); }

  // Return once the ring holds a byte, or an end mark, or is closed.
  void wait4data();
  // Return once the ring is not full, or is closed.
  void wait4space();

  // Never blocks: every waiter returns, later takes return -1, appends give up.
  void close();
  bool is_closed();
  // End of a stream, marked after the bytes held now. A read reaches the mark once those bytes
  // are taken; what is appended later (another stream's messages) lies behind it.
  void mark_end();
  bool is_ended();   // a mark is held
  // The stream failed, marked after the bytes held now: take returns -1 once those bytes are
  // taken (and on every later call); take_message passes over it (other senders' messages go on).
  void mark_error();

  // Blocking read of up to buf_sz bytes, never across a mark: the count copied; 0 at a mark with
  // nothing behind it (and again on every call while that holds); -1 once closed. A mark with
  // bytes behind it is passed over.
  // An error mark makes it return -1.
  int take(char* data, int buf_sz);
  // The same read without the copy out: up to max bytes are shown to sink where they lie in the
  // ring (in at most two calls, in order); sink returns how many it used (fewer than shown ends
  // the read) or -1 when it failed. Returns the bytes used, which are then removed; 0 and -1 as
  // take; TAKE_SINK_FAILED when sink failed (what it used before is removed).
  static constexpr int TAKE_SINK_FAILED = -2;
  // direct (may be null): a sink that never blocks (it uses fewer bytes, or none, when it would
  // have to wait) and that may run on the appender's thread: while this read waits on an empty
  // ring, the next message of at most kDirectMax bytes (and at most max) is shown to it first,
  // before it enters the ring, and what it leaves goes into the ring for later reads. The read
  // then returns what direct used (TAKE_SINK_FAILED when it failed), or, when it used nothing,
  // goes on with sink as without it. Both sinks see the bytes in stream order, never at once.
  static constexpr int kDirectMax = 16384;
  using Sink = std::function<int(const char*, int)>;
  int take_with(int max, const Sink& sink, const Sink* direct = nullptr);
  // Whether a reader waits with a direct sink that no appender has claimed yet.
  bool direct_waiting();
  // Blocking read of the (rest of the) message at the head: its length; 0 with an empty string
  // at a mark, which this takes away; -1 once closed; TAKE_TIMED_OUT when timeout_ms (>= 0)
  // passed first.
  static constexpr int TAKE_TIMED_OUT = -3;
  int take_message(std::string& out, int timeout_ms = -1);

protected:
  std::atomic<int32_t> rear;
  std::atomic<int32_t> head;
  char buff[N];
  std::condition_variable has_data;
  std::condition_variable has_space;
  std::mutex m_mutex;

private:
  // A waiting reader's direct sink (take_with), under m_mutex: claimed by an appender, which
  // sets done and used (bytes the sink took, or TAKE_SINK_FAILED) once it ran.
  struct Direct {
    const Sink* sink = nullptr;
    int max = 0;
    bool claimed = false;
    bool done = false;
    int used = 0;
  };
  // Blocks as take does; then the bytes a read of at most max may take now (> 0), or 0/-1 as take.
  // With offer, the wait on an empty ring leaves it for an appender; offer->done says it ran.
  int wait_readable(int max, Direct* offer = nullptr);
  // Runs a claimed offer on the message in pieces; what it leaves goes into the ring (m_append held).
  int push_direct(Direct& d, const std::vector<Piece>& pieces);
  int held(int32_t h, int32_t r) const { return (r - h + N) % N; }
  int room(int32_t h, int32_t r) const { return (h - r + N - 1) % N; }
  void copy_in(int32_t at, const char* data, int n);
  void publish_locked(int n);
  void consume_locked(int n);

  std::mutex m_append;              // one appender at a time
  std::mutex m_reader;              // one taker at a time
  bool atMark() const { return !marks.empty() && marks.front().at == removed_total; }
  struct Mark {
    uint64_t at;   // count of bytes appended before the mark
    bool error;
  };

  // all under m_mutex
  bool closed = false;
  Direct* parked = nullptr;         // the waiting reader's direct sink, not yet claimed
  std::function<void()> wait_hook;
  std::deque<uint32_t> msg_lens;    // lengths of the messages held, oldest first
  uint32_t msg_taken = 0;           // bytes of msg_lens.front() already read
  std::deque<Mark> marks;           // end and error marks, oldest first
  uint64_t appended_total = 0;
  uint64_t removed_total = 0;
};
