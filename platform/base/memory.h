#pragma once

// Memory that the allocator keeps after a burst of work. A program that decodes pictures on
// every core keeps, without this, the peak of each thread's burst in that thread's own
// arena long after the burst has ended: glibc gives each thread an arena (up to eight per
// core), and raises its threshold for mapping a block on its own to the largest block
// freed so far (up to 32 MiB), so that decoded pictures land in the arenas and stay there
// as free space.
//
// `bound_allocator` is called once, before the program starts its threads: at most
// `arenas` arenas, and a fixed mapping threshold, so that large blocks are mapped on their
// own and given back when freed (MALLOC_ARENA_MAX and MALLOC_MMAP_THRESHOLD_ in the
// environment win over these). `release_memory_soon` is thread-safe and cheap: once no
// call has come for `quiet`, a thread of its own hands the free memory of every arena back
// to the system. Both do nothing where the allocator has no such controls.

#include <chrono>
#include <cstddef>

namespace base {

inline constexpr int kAllocatorArenas = 4;
inline constexpr std::size_t kAllocatorMapThreshold = 1 << 20;
inline constexpr std::chrono::milliseconds kReleaseQuiet{2000};

void bound_allocator(int arenas = kAllocatorArenas,
                     std::size_t map_threshold = kAllocatorMapThreshold);

void release_memory_soon(std::chrono::milliseconds quiet = kReleaseQuiet);

// How many times the free memory has been handed back so far (for tests and logs).
std::size_t memory_releases();

}  // namespace base
