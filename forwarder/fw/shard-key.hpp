// Which forwarding shard owns a name: a hash of its first SHARD_KEY_COMPONENTS components (not
// counting an implicit digest at its end), so the Interests and the Data of one name, and a
// CanBePrefix Interest at least that long and every Data under it, meet in one shard.
// A CanBePrefix Interest with fewer components may match Data of any shard: it is "short", and
// its PIT entry is kept where every shard's Data finds it (see Shard).
// Six components: the tunnel's segment names are {prefix}/{connection}/{stream stamp}/{seq}
// under /ndnsocks/server (5 components) and /ndnsocks/client/{pid} (6), so connections, and
// even the segments of one, spread over the shards with the default prefixes and with prefixes
// one or two components deeper; its connections send no CanBePrefix Interests.
// Pure functions; any thread.
#pragma once
#include "forwarder/table/name-key.hpp"

#include "ndn/name.hpp"

#include <cstddef>

namespace fwd {

constexpr size_t SHARD_KEY_COMPONENTS = 6;

struct ShardRoute {
  size_t shard = 0;
  bool shortPrefix = false;  // a CanBePrefix Interest shorter than the shard key
};

// `key` is makeKey(name).
ShardRoute shardOf(const ndn::Name& name, const NameKey& key, bool canBePrefix, size_t shards);

} // namespace fwd
