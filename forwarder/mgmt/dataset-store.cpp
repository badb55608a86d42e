#include "forwarder/mgmt/dataset-store.hpp"

namespace fwd {

void DatasetStore::insert(const ndn::Data& data, TimePoint now)
{
  items_.push_back(Item{data, now});
  while (items_.size() > CAPACITY)
    items_.pop_front();
}

const ndn::Data* DatasetStore::find(const ndn::Interest& interest, TimePoint now) const
{
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (interest.getMustBeFresh() && now >= it->publishedAt + FRESH_FOR)
      continue;
    if (interest.matchesData(it->data))
      return &it->data;
  }
  return nullptr;
}

} // namespace fwd
