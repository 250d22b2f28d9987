// The bitmap-mode pool's invariant checker, beside the heap kit's
// mspace_check: what must hold between two calls of a pool in bitmap mode,
// read from the pool's own fields. Header-only, so tests of the exported
// library and the fuzz targets run the same checker; nothing allocates.
// Call it only while no other thread uses the pool.
#ifndef YULM_MEMORY_BITMAP_CHECK_H
#define YULM_MEMORY_BITMAP_CHECK_H

#include <cstdint>

#include "yulm_memory.h"

namespace YULM {

// True iff the pool is in bitmap mode with a bitmap, its block count is a
// multiple of 4 and mSize its product with mBlockSize, the hint lies in
// -1 .. mNumBlocks with every block below it in use (every block, for -1),
// 0 <= mBlocksUsed <= mBlocksUsedMax, and mPeakBlockBytes is mBlocksUsedMax
// blocks. Else false, with *why (when given) naming the first broken rule;
// *why is null when all hold. Like mspace_check, it reads and never writes.
inline bool bitmapCheck(const MemPool &pool, const char **why = nullptr) {
    const char *problem = nullptr;
    const int n = pool.mNumBlocks;
    const int hint = pool.mFirstFree;
    if (!pool.mCustom || !pool.mBitmap) {
        problem = "not in bitmap mode";
    } else if (n < 0 || n % 4 != 0) {
        problem = "block count not a multiple of 4";
    } else if (static_cast<int64_t>(pool.mSize) != static_cast<int64_t>(n) * pool.mBlockSize) {
        problem = "mSize";
    } else if (hint < -1 || hint > n) {
        problem = "hint out of range";
    } else {
        const int below = hint == -1 ? n : hint;
        for (int k = 0; k < below && !problem; ++k)
            if (!((pool.mBitmap[k >> 3] >> (k & 7)) & 1))
                problem = hint == -1 ? "hint -1 while a block is free" : "a block below the hint is free";
    }
    if (!problem && (pool.mBlocksUsed < 0 || pool.mBlocksUsedMax < pool.mBlocksUsed))
        problem = "mBlocksUsed beyond its peak";
    if (!problem &&
        static_cast<int64_t>(pool.mPeakBlockBytes) != static_cast<int64_t>(pool.mBlocksUsedMax) * pool.mBlockSize)
        problem = "mPeakBlockBytes";
    if (why) *why = problem;
    return problem == nullptr;
}

}  // namespace YULM

#endif
