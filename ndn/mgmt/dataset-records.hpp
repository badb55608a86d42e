// Decodes a status dataset's payload (all segments concatenated) as a sequence of records of one
// type; any other element, or a record that does not decode, fails the whole dataset.
#pragma once
#include "ndn/mgmt/tlv-fields.hpp"

#include <vector>

namespace ndn {
namespace nfd {

template <typename Record>
Status decodeRecords(const Buffer& payload, std::vector<Record>& out)
{
  std::vector<Block> elements;
  Status st = fields::splitElements(payload.data(), payload.size(), elements);
  if (!st)
    return st;
  std::vector<Record> records;
  records.reserve(elements.size());
  for (const Block& e : elements) {
    Record r;
    if (!(st = Record::decode(e, r)))
      return st;
    records.push_back(std::move(r));
  }
  out = std::move(records);
  return Status::OK();
}

} // namespace nfd
} // namespace ndn
