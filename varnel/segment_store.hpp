// SegmentStore: the writer's copy of the segments it published, from which its socket answers
// the peer's fetch Interests itself (any forwarder, whatever it does with unsolicited Data).
//
// A segment is "unfetched" until an Interest for it has been answered once, or until its reader
// is known to hold it (it took the message from inside its announcement); it is then kept a
// while longer (`keep`), for the reader's retries of Data lost on the way, and may be evicted
// earlier, oldest fetch first, when a new message needs the room. Unfetched segments are never
// evicted; they go only when nobody has asked for any segment of this store for `keep` (the
// reader is gone). All segments together stay within `bound` bytes: `reserve` blocks the writer
// until its next message fits, which is the stream's send window. A message larger than the
// bound alone waits until nothing is unfetched.
//
// The store owns its segments (wire encodings of signed Data; a copy handed out shares the
// bytes, so that the face thread may send it while the writer adds more). Thread contract: one writer
// thread calls reserve/add/carried; the face thread calls answer, taken and answeredFrom; close and the figures are for any
// thread. Every operation takes the store's one mutex; none sends anything itself.
#pragma once
#include "ndn/block.hpp"
#include "ndn/interest.hpp"
#include "ndn/name.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class SegmentStore {
public:
  using Clock = std::chrono::steady_clock;
  // Empty when not held. Held by value: a segment kept costs no allocation of its own, and its
  // release no dynamic type that only this store uses (the sanitizers' check of one reads its
  // memory through a pipe, which a process at its descriptor limit cannot open).
  using Segment = std::optional<ndn::Block>;

  SegmentStore(size_t bound, std::chrono::milliseconds keep);
  SegmentStore(const SegmentStore&) = delete;
  SegmentStore& operator=(const SegmentStore&) = delete;

  void setLimits(size_t bound, std::chrono::milliseconds keep);

  // Waits until a message of `bytes` fits; false when the store was closed meanwhile.
  bool reserve(size_t bytes);
  // Keeps one segment (the wire of the Data of that name), unfetched.
  void add(const ndn::Name& name, Segment segment);
  // Keeps the segments of one message, each under the name in its Data wire, under one lock:
  // the writer announces the message only after the last, so none is wanted before.
  // Elements that are not Data are skipped.
  void addAll(std::vector<ndn::Block>& wires);
  // The face thread's answer to a fetch, in one look-up: Held with the segment of that exact
  // name, Missing when it is not (or no longer) held, or Queued when the last answer with it
  // still waits in our own send queue (`written` is how many Data the face has written out, the
  // answer's mark its number among the Data put; see sentKey). A retry then finds that copy on
  // its way; a second one would only lengthen the queue that made the fetch time out. Once the
  // copy has left, a retry gets a new one: the first may have been lost or come too late for the
  // reader's Interest. key is what sentKey takes. The caller sends a Held segment, then calls
  // sentKey: only then does it count as fetched (a closing owner waits for that).
  enum class Lookup { Missing, Queued, Held };
  Lookup lookup(const ndn::Name& name, uint64_t written, Segment& out, std::string& key) const;
  // The same for a received fetch: its name is taken from the packet's wire as it is.
  Lookup lookup(const ndn::Interest& fetch, uint64_t written, Segment& out, std::string& key) const;
  // putMark: the number the face gave the Data just put (0: not known, never held as queued).
  void sentKey(const std::string& key, uint64_t putMark);
  // sentKey by name.
  void sent(const ndn::Name& name, uint64_t putMark = 0);
  // lookup and sent in one, for callers that hand the segment on at once; empty when not held.
  Segment answer(const ndn::Name& name);
  // The message of that segment (the first of the stream's segments under `base` numbered
  // `seq`) also went inside its announcement: its reader takes it from there and fetches nothing.
  void carried(const std::string& base, uint32_t seq, const ndn::Name& name);
  // The reader holds that segment (it answered the announcement that carried it): fetched, with
  // no Data of ours on its way that a retry could still ask for.
  void taken(const ndn::Name& name);
  // The reader answered an announcement of the stream under `base` that starts at segment
  // `first`: it has the earlier announcements too, or learns of them from this one (their
  // segments are then fetched at once, and stay held for that). Every message carried before it
  // counts as taken: a lost answer to their own announcements leaves no close waiting for them
  // longer than the quiet time in which a reader that missed one fetches it.
  void answeredFrom(const std::string& base, uint32_t first);
  // Waits until every segment added so far has been fetched at least once; false on timeout or
  // as soon as no fetch can come (store closed, reader unreachable).
  bool waitAllFetched(std::chrono::milliseconds timeout);
  // Wakes and refuses writers for good; the segments stay for answers.
  void close();
  // For a closing owner: waits until the reader has fetched everything, or neither a write nor
  // a fetch happened for `keep`, or the reader is known to be gone. Returns whether all was
  // fetched (or the reader holds it all: see readerHasAll).
  bool lingerUntilFetched();
  // Then, for a closing owner: an answer sent is not yet an answer received (it may be late or
  // lost, and the reader's retry needs this face); waits until no fetch was answered with Data
  // for `quiet` (nor a message counted as taken by answeredFrom), or the reader is known to be
  // gone, or holds it all. A reader that answered the announcement of every message carried in
  // it has them all: nothing to wait for.
  void lingerWhileAsked(std::chrono::milliseconds quiet);
  // The reader's prefix has no route any more (its socket is closed): nobody lingers for it.
  // The next answer undoes this.
  void readerUnreachable();
  // The reader reset the stream or is gone for good: nobody lingers for it, and an answer to a
  // fetch it sent before (still on its way to us) does not undo this.
  void readerGone();
  // The reader holds every segment written so far (it said so, after our end of stream): a
  // closing owner has nothing to linger for. The next segment added undoes this.
  void readerHasAll();
  // Drops what its reader will not ask for any more (see above); the owner calls it now and
  // then, so that an idle writer's memory goes too.
  void expireOld();

  // Whether the segment of that name is held and its reader has neither fetched it nor taken it
  // from its announcement: the announcement that named it may not have arrived.
  bool unfetched(const ndn::Name& name) const;
  // Whether a fetch may still come: the reader is not known to be gone or unreachable.
  bool readerMayFetch() const;

  size_t heldBytes() const;
  size_t unfetchedBytes() const;
  size_t segments() const;
  uint64_t answered() const;

private:
  struct Entry;
  // An entry with its key, where the map keeps it (a map node does not move), so that the
  // orders below name it without a copy of the key.
  using Node = std::pair<const std::string, Entry>;
  using Order = std::list<Node*>;
  struct Entry {
    Segment segment;
    size_t bytes = 0;
    bool fetched = false;
    uint64_t putMark = 0;                // of the last answer
    Clock::time_point at;                // added, then last answered
    Order::iterator pos;                 // in m_unfetched or m_fetched
    bool carried = false;                // in m_carried (unfetched and carried inline)
    std::pair<std::string, uint32_t> carriedAt;  // its key in m_carried
  };

  static std::string keyOf(const ndn::Name& name);
  // The key of the Data in wire (its Name element), or "" when wire is not a Data with a name.
  static std::string keyOfWire(const ndn::Block& wire);
  // The same for the Name element that opens a packet of the given type (Data, Interest).
  static std::string keyOfWire(const ndn::Block& wire, uint32_t type);
  Lookup lookupKey(uint64_t written, Segment& out, const std::string& key) const;
  // The entry of that key, or null. m_mutex held.
  const Node* findLocked(const std::string& key) const;
  void addLocked(std::string key, Segment segment, Clock::time_point now);
  // Counts the entry as fetched; `mayBeAsked`: the reader may still ask for it (a Data answer of
  // ours is on its way, or it learns only now that the message was there).
  void sentLocked(const std::string& key, uint64_t putMark, Clock::time_point now, bool mayBeAsked = true);
  // Whether a writer blocked in reserve may go on now, or waitAllFetched may return: only then
  // does an answer wake them (one wake-up per fetch costs the writer more than the fetch).
  bool waiterDone() const;
  bool fits(size_t bytes) const;
  bool noReader() const { return m_readerUnreachable || m_readerGone; }
  void expire(Clock::time_point now);
  void evictFetched(size_t room);
  void erase(const std::string& key);

  mutable std::mutex m_mutex;
  std::condition_variable m_room;  // a segment was fetched or dropped, or the store closed
  size_t m_bound;
  std::chrono::milliseconds m_keep;
  std::unordered_map<std::string, Entry> m_entries;
  Order m_unfetched;                   // in order of adding
  Order m_fetched;                     // in order of last answer
  std::map<std::pair<std::string, uint32_t>, std::string> m_carried;  // (base, seq) -> key
  size_t m_heldBytes = 0;
  size_t m_unfetchedBytes = 0;
  size_t m_writerWants = 0;            // bytes a writer blocked in reserve waits for; 0: none
  uint64_t m_answered = 0;
  Clock::time_point m_lastAsked;       // the last answer: the reader is alive
  Clock::time_point m_lastServed{};    // the last fetch the reader may still repeat (none: epoch)
  Clock::time_point m_lastAdded;       // the last segment written
  bool m_closed = false;
  bool m_readerUnreachable = false;
  bool m_readerGone = false;
  bool m_readerHasAll = false;
};
