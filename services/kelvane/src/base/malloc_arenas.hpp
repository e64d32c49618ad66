// The C library's allocator gives every thread that allocates an arena of its own, up to eight
// per core. The runtime has a few dozen threads (workers, shards, the blocking pool) that mostly
// wait, so most of those arenas hold a few hundred KiB of pages each for nothing; with 50
// services that was about a third of the orchestrator's resident memory.
//
//   int main() { kelvane::base::limit_malloc_arenas(); ... }   // before any thread starts
//
// Two arenas keep the allocations of concurrent requests from all queuing on one lock. An
// explicit setting wins: with GLIBC_TUNABLES naming glibc.malloc.arena_max, nothing is changed.
#pragma once

namespace kelvane::base {

void limit_malloc_arenas();

}  // namespace kelvane::base
