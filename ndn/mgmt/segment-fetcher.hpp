// SegmentFetcher: fetches a management status dataset the way ndn-cxx does: the first Interest
// for the dataset prefix with CanBePrefix and MustBeFresh, then every further segment by exact
// name under the version the first reply carried, one at a time, until the segment named by
// FinalBlockId. The result is the concatenation of all segment contents.
//
// Runs on the Face's event thread (callbacks come from Face::processEvents); the fetcher keeps
// itself alive until it reports. Each Interest waits `timeout`; the fetch ends at the first
// timeout, Nack (other than Duplicate or Congestion, which are retried a few times) or a Data
// that is not a segment.
#pragma once
#include "ndn/face.hpp"

#include <functional>

namespace ndn {
namespace nfd {

// Client-side codes, as ndn-cxx reports them.
enum ClientCode : uint32_t {
  CLIENT_CODE_DECODING_ERROR = 500,
  CLIENT_CODE_TIMEOUT = 10060,
  CLIENT_CODE_NACK = 10800,
};

struct DatasetResult {
  uint32_t code = 200;            // 200, a server's ControlResponse code, or a client code
  std::string text;               // why it failed
  Buffer payload;                 // all segments' contents, concatenated
};

using DatasetCallback = std::function<void(const DatasetResult&)>;

// Caps the total payload so a runaway producer cannot exhaust memory.
constexpr size_t MAX_DATASET_BYTES = 64u << 20;

void fetchDataset(Face& face, const Name& prefix, time::milliseconds timeout, DatasetCallback done);

} // namespace nfd
} // namespace ndn
