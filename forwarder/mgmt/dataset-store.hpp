// DatasetStore: the dispatcher's small store of the status dataset segments it published, so
// that the later segments of a version can be fetched by exact name and a second request
// within a second gets the same version. FIFO of at most 256 packets; a copy counts as fresh
// for one second after it was published and stays until pushed out. Event-loop thread only.
#pragma once
#include "forwarder/core/common.hpp"

#include "ndn/data.hpp"
#include "ndn/interest.hpp"

#include <deque>

namespace fwd {

class DatasetStore {
public:
  static constexpr size_t CAPACITY = 256;
  static constexpr milliseconds FRESH_FOR{1000};

  void insert(const ndn::Data& data, TimePoint now);
  // The first stored packet in canonical name order that the Interest matches (fresh only when
  // it asks MustBeFresh).
  const ndn::Data* find(const ndn::Interest& interest, TimePoint now) const;
  size_t size() const { return items_.size(); }

private:
  struct Item {
    ndn::Data data;
    TimePoint publishedAt;
  };
  std::deque<Item> items_;
};

} // namespace fwd
