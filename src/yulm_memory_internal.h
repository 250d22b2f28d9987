// Internals shared by the memory pool's own sources, its white-box tests and
// its benchmarks: the bitmap primitives and the bitmap-mode steps that alloc,
// realloc and free run under the pool's lock. Nothing here is exported from
// the plug-in library (hidden visibility); the static objects reach it.
#ifndef YULM_MEMORY_INTERNAL_H
#define YULM_MEMORY_INTERNAL_H

#include "yulm_memory.h"

namespace YULM {
namespace memory_internal {

extern const char kMemoryFile[];  // "../src/yulm_memory", the pool's own source tag

// Block k is bit k % 8 of byte k / 8; a set bit is a block in use.
// Sets or clears blocks start .. start + count - 1 (nothing for count <= 0),
// touching single bits only at the two ends. The range lies inside the bitmap.
void bitmapFill(unsigned char *bitmap, int start, int count, bool value);

// First fit: the lowest p >= start with p + n <= limit whose blocks
// p .. p + n - 1 are all clear; -1 when there is none or start is negative.
// n == 0 gives start itself (for any start >= 0), a negative n gives -1.
// Reads only bits below limit.
int bitmapFirstFit(const unsigned char *bitmap, int start, int n, int limit);

// Blocks of blockSize bytes that size bytes take: the ceiling, truncated
// toward zero for negative sizes as integer division does.
int bitmapBlocksFor(int size, int blockSize);

// [pool lock held] The bitmap side of alloc: finds and marks a run for size
// bytes and draws a handle from the process-wide pool. Null (bitmap as
// before) when no run fits or no handle can be had; else the handle with
// blockIndex set and *blocks the run's length.
MemBlockHeader *bitmapAllocLocked(MemPool *pool, int size, int *blocks);

// [pool lock held] The bitmap side of realloc: in place, else first fit from
// the hint, else false with the old run marked again and the handle as it
// was. On success *blocks is the new run's length and blockIndex its start.
bool bitmapResizeLocked(MemPool *pool, MemBlockHeader *handle, int size, int *blocks);

// Frees thread slots 1..31 and zeroes entries 0..31 of the byte counters (the
// shared slot 32 keeps its count). For set-up and close, which run while no
// other thread uses the pool.
inline void clearSlotTable(MemPool *pool) {
    for (int i = 0; i < 32; ++i) {
        pool->mCurrentAllocated[i].store(0, std::memory_order_relaxed);
        pool->mThreadID[i].store(0, std::memory_order_relaxed);
    }
}

}  // namespace memory_internal
}  // namespace YULM

#endif
