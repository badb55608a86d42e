#include "forwarder/fw/shard-key.hpp"

#include <functional>
#include <string_view>
#include <vector>

namespace fwd {

ShardRoute shardOf(const ndn::Name& name, const NameKey& key, bool canBePrefix, size_t shards)
{
  ShardRoute r;
  size_t n = name.size();
  if (n > 0 && name.at(-1).isImplicitSha256Digest())
    --n;  // the Data's own name decides, with or without its digest
  r.shortPrefix = canBePrefix && n < SHARD_KEY_COMPONENTS;
  if (shards <= 1)
    return r;
  thread_local std::vector<size_t> ends;
  componentEnds(key, ends);
  size_t k = std::min(n, SHARD_KEY_COMPONENTS);
  size_t bytes = k == 0 ? 0 : ends[k - 1];
  uint64_t h = std::hash<std::string_view>()(std::string_view(key.data(), bytes));
  h ^= h >> 29;  // the low bits of a string hash are not mixed enough for a small modulus
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 32;
  r.shard = static_cast<size_t>(h % shards);
  return r;
}

} // namespace fwd
