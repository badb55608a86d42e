// Flow control store: unsolicited Data that a face put while over its budget (or while the
// content store had no room for more unfetched Data). It is read off the socket, so the face's
// later Interests still get through, and it moves into the content store as room appears.
// An Interest can also take a packet straight from here. Kept per owner face, and beyond the
// face's life: a writer may close right after its last put.
#pragma once
#include "forwarder/core/common.hpp"
#include "forwarder/face/transport.hpp"
#include "forwarder/table/name-key.hpp"

#include "ndn/interest.hpp"

#include <list>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

namespace fwd {

struct BacklogItem {
  NameKey key;
  SharedBuffer wire;
  milliseconds freshness{0};
  FaceId owner = INVALID_FACEID;
  TimePoint arrived{};
};

class Backlog {
public:
  void push(BacklogItem item);  // replaces an older packet of the same name
  const BacklogItem* front(FaceId owner) const;
  BacklogItem popFront(FaceId owner);
  // Removes and returns the first packet that the Interest matches (exact, CanBePrefix, digest).
  std::optional<BacklogItem> take(const ndn::Interest& interest, const NameKey& key);

  size_t bytes(FaceId owner) const;
  size_t totalBytes() const { return totalBytes_; }
  size_t totalPackets() const { return index_.size(); }
  std::vector<FaceId> owners() const;

private:
  using List = std::list<BacklogItem>;
  struct Queue {
    List items;
    size_t bytes = 0;
  };
  void remove(FaceId owner, List::iterator it);

  std::unordered_map<FaceId, Queue> queues_;
  std::map<NameKey, std::pair<FaceId, List::iterator>> index_;
  size_t totalBytes_ = 0;
};

} // namespace fwd
