// How a stream ends, and the three signals that travel between sockets besides announcements.
//
// A stream ends cleanly with the peer's end-of-stream mark (an empty message: read returns 0).
// Every other ending is abortive and read returns -1: the peer reset the stream, the peer is
// gone (no route to it any more), a fetch of its segments gave up, the link to the forwarder
// broke, the registration of our prefix was refused, or the socket was closed here.
//
// Signals are Interests toward the peer's prefix whose parameters hold one TLV block of a type
// other than the announcement's 129, so a peer that knows only announcements ignores them:
//   reset  {daddr}/{stamp}/reset        block 130 = the sender's segment base
//   probe  {daddr}/{stamp}/probe/{n}    block 131 = the sender's segment base
//   done   {daddr}/{stamp}/done         block 132 = the sender's segment base
// A socket that knows them answers each with an empty Data of the same name. A reset and a done
// are taken only from the peer: the segment base must lie under the receiver's own destination,
// and on a keyed stream the Interest must pass the receive channel.
// A reader sends done once it holds the peer's whole stream up to and including its
// end-of-stream mark: a closing writer that gets it has nothing left to linger for.
#pragma once
#include "ndn/interest.hpp"

#include <cstdint>
#include <string>

enum class StreamEnd {
  Open,         // nothing ended
  EndOfStream,  // the peer's end-of-stream mark arrived
  Reset,        // the peer reset the stream
  PeerGone,     // the peer's prefix is no longer routed
  FetchFailed,  // a segment of the peer's stream could not be fetched
  LinkLost,     // the link to the forwarder broke
  Refused,      // the forwarder refused our prefix registration
  Closed,       // closed or reset here
};

// Short text for trace lines: "reset by the peer", "peer gone", ...
const char* stream_end_text(StreamEnd e);
// An ending the application should see as a connection reset (not an end of stream).
bool stream_end_is_abort(StreamEnd e);

namespace stream_signal {

constexpr uint32_t ANNOUNCE_TYPE = 129;
constexpr uint32_t RESET_TYPE = 130;
constexpr uint32_t PROBE_TYPE = 131;
constexpr uint32_t DONE_TYPE = 132;

// The reset Interest a socket with this stamp and segment base sends to daddr.
ndn::Interest makeReset(const std::string& daddr, const std::string& stamp, const std::string& base);
// The n-th probe.
ndn::Interest makeProbe(const std::string& daddr, const std::string& stamp, const std::string& base, uint64_t n);
// The done Interest.
ndn::Interest makeDone(const std::string& daddr, const std::string& stamp, const std::string& base);

// The type of the block an Interest's parameters hold (0 when there is none), and its value.
uint32_t parameterType(const ndn::Interest& interest);
bool parameterText(const ndn::Interest& interest, std::string& out);

// Is a segment base (text ending in "/") under the prefix daddr?
bool baseIsUnder(const std::string& base, const std::string& daddr);

} // namespace stream_signal
