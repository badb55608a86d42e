// PeerFilter: which senders a connection socket takes announcements and signals from.
//
// A socket without a destination (a rendezvous listener) takes every sender. Once it knows its
// peer (`bind`), only segment bases under the peer's prefix count, and the first such base is
// pinned: later announcements must name exactly that base, so no third party, however many
// names it makes up, can reach the peer's stream state, end it or make its fetches fail. A client
// waiting for its connection prefix has a server's rendezvous prefix SERVER_base as destination;
// the answer comes from a connection prefix SERVER<N> (the server's prefix followed by decimal
// digits), so such a destination takes bases under any of those, and the pin keeps the first;
// `bind` to the prefix that came keeps the pin when it lies under it.
//
// Thread contract: every member takes the filter's own lock; any thread.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

class PeerFilter {
public:
  enum class Verdict {
    Open,     // no peer yet: anyone
    Peer,     // the peer's (pinned) segment base
    Foreign,  // someone else: refuse
  };

  // The peer is the socket that listens on daddr (for SERVER_base: one of SERVER<N>).
  void bind(const std::string& daddr);
  // Until bind, every sender is refused: for a socket that listens before it knows its peer.
  void refuseUntilBound();

  // An announcement's segment base ("/a/b/stamp/"); the first peer base is pinned.
  Verdict admit(const std::string& base);
  // A signal's claimed base: like admit, but pins nothing.
  Verdict check(const std::string& base) const;

  // The pinned base (empty: none yet).
  std::string pinned() const;
  // Announcements refused so far.
  uint64_t refused() const;

private:
  bool underPeer(const std::string& base) const;
  Verdict judge(const std::string& base) const;

  mutable std::mutex m_mutex;
  enum class Mode { Open, Closed, Prefix, Family } m_mode = Mode::Open;
  std::string m_peer;    // the prefix (Prefix) or the server prefix (Family)
  std::string m_pinned;
  uint64_t m_refused = 0;
};
