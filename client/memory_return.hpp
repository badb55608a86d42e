// Giving freed heap memory back to the system once tunnels end.
//
// Every tunnel allocates blocks of several MB (its socket's receive ring, relay buffers). malloc
// would serve later ones from its arenas once the first was freed (its mmap threshold grows with
// the blocks freed), and the arenas keep such pages after the tunnel ended, so the client would
// stay at its peak size after a burst of tunnels. keep_big_blocks_mapped() fixes the threshold, so
// that those blocks are mapped on their own and unmapped when freed. bound_arenas() keeps the
// number of malloc arenas small: every tunnel thread would otherwise get an arena of its own
// (up to eight per core), and each arena keeps its top pages and some pages of free space after
// a trim, which is more than an idle client's size once many tunnels ran. return_freed_memory()
// hands the free pages of every arena back (malloc_trim). That walks the whole heap, so it runs at most
// once per kMinTrimInterval, and always once no tunnel is left.
//
// Thread contract: keep_big_blocks_mapped and bound_arenas once at start, before any tunnel; return_freed_memory
// from any thread (serialised inside).
#pragma once
#include <chrono>
#include <cstddef>

namespace client {

constexpr std::chrono::milliseconds kMinTrimInterval{500};
constexpr size_t kBigBlock = size_t(1) << 20;
constexpr int kMaxArenas = 8;

void keep_big_blocks_mapped();
void bound_arenas();
// Called when a tunnel ended; tunnels_left counts the tunnels still running.
void return_freed_memory(size_t tunnels_left);

} // namespace client
