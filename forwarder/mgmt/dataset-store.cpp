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
  // the first match in canonical order: segment 0 of the oldest version that qualifies
  const ndn::Data* best = nullptr;
  for (const Item& it : items_) {
    if (interest.getMustBeFresh() && now >= it.publishedAt + FRESH_FOR)
      continue;
    if (interest.matchesData(it.data) && (best == nullptr || it.data.getName() < best->getName()))
      best = &it.data;
  }
  return best;
}

} // namespace fwd
