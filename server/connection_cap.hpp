// ConnectionCap: how many connection processes the server runs at once, and their reaping.
//
// The server forks one process per rendezvous message; whoever can reach its base prefix can send
// those. The cap keeps at most `max` connection processes alive: wait_for_slot blocks the
// rendezvous loop while the cap is reached, so further rendezvous messages wait in the
// rendezvous socket (their clients give up after their own timeout), and a trace line says so
// once each time the cap is reached. A reaper thread of its own waits for ended children, so
// none stays a zombie and each frees its slot.
//
// Thread contract: wait_for_slot, try_take_slot and failed are called by the rendezvous loop (one
// thread); the reaper thread is internal. The object lives as long as the server process.
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

class ConnectionCap {
public:
  explicit ConnectionCap(size_t max);
  ConnectionCap(const ConnectionCap&) = delete;
  ConnectionCap& operator=(const ConnectionCap&) = delete;

  // Blocks until fewer than max connection processes run, then counts one more as starting.
  void wait_for_slot();
  // Counts one more process when a slot is free, without waiting; false at the cap. A spare
  // started ahead of its client holds the slot of the client it will serve.
  bool try_take_slot();
  // The fork for the slot taken by wait_for_slot or try_take_slot failed: the slot is free again.
  void failed();
  size_t running();

private:
  void reap();

  const size_t m_max;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  size_t m_running = 0;
  bool m_atCap = false;
  std::thread m_reaper;
};
