// FetchWindow: which announced segments a socket fetches now, and which wait.
//
// An announcement names a range of segments; without a bound every segment of every range would
// be asked for at once, so whoever can reach a socket's prefix could make it send any number of
// Interests. The window keeps, per sender stream (keyed by its segment base), the announced
// segments not yet asked for, merged into ranges (a repeated announcement adds nothing), and
// lets at most perStream of them per stream and perSocket over all streams be in flight; the
// stream of the socket's own peer may have peerStream in flight (see take).
// A fetch keeps its place from its first Interest through its retries until done() is called
// (Data came, or it was given up).
//
// Bounded whatever the peers send: at most maxStreams streams, maxRanges queued ranges and
// maxQueued queued segments per stream; an announcement beyond them is refused (announce says
// why) and nothing of it is queued.
//
// Plain data, no lock: the socket's face thread alone uses it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class FetchWindow {
public:
  struct Limits {
    size_t perStream = 128;
    // The peer's stream carries the connection: on a long path 128 fetches of 8 KB per round
    // trip are its rate (164 Mbit/s at 50 ms). 384 of them (3 MB in flight) still fit, whole,
    // in what each part on their way holds: the writer's send window (16 MB), the reader's
    // reassembly (32 MB per stream) and a forwarder's queue on a network face (4 MB by default),
    // so a window this wide drops nothing that a narrower one would not. The congestion window
    // decides how much of it is used.
    size_t peerStream = 384;
    size_t perSocket = 512;
    size_t maxStreams = 1024;
    size_t maxRanges = 4096;
    size_t maxQueued = size_t(1) << 17;
  };

  struct Fetch {
    std::string stream;
    std::string base;  // the text that the segment number is appended to
    uint32_t seq;
  };

  enum class Added { Queued, Nothing, TooManyStreams, TooManyRanges, TooManySegments };

  FetchWindow() = default;
  explicit FetchWindow(const Limits& limits) : m_limits(limits) {}

  // Queues the segments first..last-1 of stream that are neither queued nor in flight; base is
  // the name text of the stream's segments (the latest one given is kept).
  Added announce(const std::string& stream, const std::string& base, uint32_t first, uint32_t last);
  // Takes from the queues as many fetches as the caps allow now, lowest numbers of each stream
  // first, streams in turn; they count as in flight from here on. So that streams that hold the
  // socket's cap (with fetches that never come back, say) cannot starve the others, a stream with
  // nothing in flight may take one fetch beyond it, and a favoured stream (the peer's) is held
  // by its own cap alone, peerStream: in flight stays below perSocket + maxStreams + peerStream.
  //
  // room (when given) says whether a stream's reassembly can hold what that many fetches of it
  // in flight bring: a stream whose next fetch would not fit takes none while it has fetches in
  // flight (the one that all the rest waits for among them, resent until it comes), so a lost
  // segment makes the stream wait instead of piling up the ones after it until reassembly gives
  // up. With none in flight nothing it waits for can come from its fetches (a message never
  // announced): it still gets one, and reassembly's caps decide.
  std::vector<Fetch> take(const std::function<bool(const std::string&)>& favoured = {},
                          const std::function<bool(const std::string&, size_t)>& room = {});
  // What the path takes now (see CongestionWindow): take() stops at that many in flight, for
  // every stream, the favoured one too; a stream with nothing in flight still gets one.
  void setPathCap(size_t cap) { m_pathCap = cap; }
  // Whether the favoured stream may go beyond perStream, up to peerStream, now (see
  // Ndn_socket::pumpFetches: only while its path shows no queue).
  void setPeerWide(bool wide) { m_peerWide = wide; }
  // The fetch of seq ended; its place is free.
  void done(const std::string& stream, uint32_t seq);
  // Forgets the stream: its queue, and its fetches in flight (whose later done() is ignored).
  void drop(const std::string& stream);

  size_t inFlight() const { return m_inFlight; }
  size_t inFlight(const std::string& stream) const;
  size_t queued(const std::string& stream) const;
  size_t streams() const { return m_streams.size(); }
  bool isInFlight(const std::string& stream, uint32_t seq) const;
  // Which cap held fetches back in the last take(): 0 none, 1 the stream's, 2 the socket's,
  // 3 the path's, 4 reassembly's room.
  int lastCapHit() const { return m_lastCap; }
  const Limits& limits() const { return m_limits; }

private:
  struct Stream {
    std::map<uint32_t, uint32_t> ranges;  // first -> last (exclusive), disjoint, not adjacent
    size_t queued = 0;
    std::set<uint32_t> flying;
    std::string base;
  };

  // Segments of [first, last) that are not in flight, as ranges.
  static std::vector<std::pair<uint32_t, uint32_t>> minus(const std::set<uint32_t>& flying, uint32_t first,
                                                         uint32_t last);
  // Adds [first, last) to s.ranges, merging; returns the count of segments that were new.
  static size_t merge(Stream& s, uint32_t first, uint32_t last);
  static uint32_t popLowest(Stream& s);
  void forgetIfIdle(const std::string& key);

  Limits m_limits;
  std::unordered_map<std::string, Stream> m_streams;
  size_t m_inFlight = 0;
  int m_lastCap = 0;
  size_t m_pathCap = SIZE_MAX;
  bool m_peerWide = true;
  size_t m_turn = 0;  // where the next take() starts among the streams, so none starves
};
