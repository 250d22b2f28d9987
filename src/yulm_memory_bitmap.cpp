// Bitmap mode of MemPool: a caller's range cut into fixed-size blocks, one
// bit per block, runs handed out first fit from a first-free hint whose
// invariant is that every block below it is in use (-1: none free). Searches
// give the lowest fitting run, found a 32-bit word at a time. The bitmap,
// the lock and the handles come from the process-wide pool (gGlobal).
#include <cstdint>
#include <cstring>

#include "yulm_alloc_sites.h"
#include "yulm_assert.h"
#include "yulm_memory.h"
#include "yulm_memory_internal.h"
#include "yulm_memory_process.h"
#include "yulm_os.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "bitmap words are read as little-endian bytes");

namespace YULM {
namespace memory_internal {

namespace {

// Word w of the bitmap (blocks 32w .. 32w + 31) with every bit at or beyond
// bound read as in use. Bytes beyond bound are never read, so the word may
// straddle the bitmap's end. Needs 32w < bound.
inline uint32_t usedWord(const unsigned char *bitmap, int w, int bound) {
    uint32_t v;
    if (w < (bound >> 5)) {  // wholly below bound
        std::memcpy(&v, bitmap + 4 * w, 4);
        return v;
    }
    const int bits = bound - w * 32;
    v = 0;
    for (int b = 0; b * 8 < bits; ++b) v |= static_cast<uint32_t>(bitmap[4 * w + b]) << (8 * b);
    return v | (~0u << bits);
}

// First clear block in [i, bound), or bound.
inline int findClear(const unsigned char *bitmap, int i, int bound) {
    if (i >= bound) return bound;
    int w = i >> 5;
    uint32_t free = ~usedWord(bitmap, w, bound) & (~0u << (i & 31));
    while (!free) {
        if (static_cast<int64_t>(++w) * 32 >= bound) return bound;
        free = ~usedWord(bitmap, w, bound);
    }
    return w * 32 + __builtin_ctz(free);
}

inline bool blockUsed(const unsigned char *bitmap, int k) { return (bitmap[k >> 3] >> (k & 7)) & 1; }

// [pool lock held] The handle record from the process-wide pool, which must
// be set: bitmap mode draws its bitmap from it too.
MemBlockHeader *takeHandleLocked(int size) {
    MemPool *process = processPool();
    YULM_ASSERT(process);
    return static_cast<MemBlockHeader *>(
        process->alloc(size, sites::kBitmapHandle.file, sites::kBitmapHandle.line, 0, false));
}

}  // namespace

void bitmapFill(unsigned char *bitmap, int start, int count, bool value) {
    if (count <= 0) return;
    YULM_ASSERT(bitmap && start >= 0);
    const int end = start + count;
    int i = start;
    // Head: the bits before the first whole byte, one mask.
    if (i & 7) {
        const int stop = (end < ((i | 7) + 1)) ? end : ((i | 7) + 1);
        const unsigned int mask = ((1u << (stop - i)) - 1u) << (i & 7);
        unsigned char &b = bitmap[i >> 3];
        b = static_cast<unsigned char>(value ? (b | mask) : (b & ~mask));
        i = stop;
    }
    const int bytes = (end - i) >> 3;
    if (bytes > 0) {
        std::memset(bitmap + (i >> 3), value ? 0xFF : 0x00, static_cast<size_t>(bytes));
        i += bytes * 8;
    }
    if (i < end) {
        const unsigned int mask = (1u << (end - i)) - 1u;
        unsigned char &b = bitmap[i >> 3];
        b = static_cast<unsigned char>(value ? (b | mask) : (b & ~mask));
    }
}

int bitmapFirstFit(const unsigned char *bitmap, int start, int n, int limit) {
    if (start < 0 || n < 0) return -1;
    if (n == 0) return start;
    if (start >= limit || static_cast<int64_t>(start) + n > limit) return -1;
    if (n == 1) {
        const int p = findClear(bitmap, start, limit);
        return p < limit ? p : -1;
    }
    // One word at a time, carrying the free run that reaches the top of the
    // previous word. In a word, that run first takes the free blocks at the
    // bottom; then runs wholly inside the word (where a run of n may begin
    // is the free mask ANDed with itself shifted, log n times); then the
    // free blocks at the top start the next carry. This order visits
    // candidate starts from low to high, so the first hit is the lowest.
    const int lastWord = (limit - 1) >> 5;
    int w = start >> 5;
    uint32_t free = ~usedWord(bitmap, w, limit) & (~0u << (start & 31));
    int run = 0;
    for (;;) {
        const int base = w * 32;
        if (free == ~0u) {
            run += 32;
            if (run >= n) return base + 32 - run;
        } else if (free != 0) {
            if (run + __builtin_ctz(~free) >= n) return base - run;
            if (n <= 32) {
                uint32_t begins = free;
                for (int len = 1; len < n;) {
                    const int step = len < n - len ? len : n - len;
                    begins &= begins >> step;
                    len += step;
                }
                if (begins) return base + __builtin_ctz(begins);
            }
            run = __builtin_clz(~free);
        } else {
            run = 0;
        }
        if (++w > lastWord) return -1;
        free = ~usedWord(bitmap, w, limit);
    }
}

int bitmapBlocksFor(int size, int blockSize) {
    return static_cast<int>((static_cast<int64_t>(size) + blockSize - 1) / blockSize);
}

MemBlockHeader *bitmapAllocLocked(MemPool *pool, int size, int *blocks) {
    YULM_ASSERT(lockHeld(pool));
    const int n = bitmapBlocksFor(size, pool->mBlockSize);
    const int start = bitmapFirstFit(pool->mBitmap, pool->mFirstFree, n, pool->mNumBlocks);
    if (start < 0) return nullptr;
    pool->set(start, 1, n);
    // Taken while this pool's lock is held: a bitmap pool's lock always
    // comes before the process-wide pool's.
    MemBlockHeader *handle = takeHandleLocked(MEMPOOL_HEADER_SIZE);
    if (!handle) {
        pool->set(start, 0, n);
        return nullptr;
    }
    handle->blockIndex = start;
    *blocks = n;
    return handle;
}

bool bitmapResizeLocked(MemPool *pool, MemBlockHeader *handle, int size, int *blocks) {
    YULM_ASSERT(lockHeld(pool));
    const int n = bitmapBlocksFor(size, pool->mBlockSize);
    const int oldIndex = handle->blockIndex;
    const int oldCount = handle->numBlocks;
    pool->set(oldIndex, 0, oldCount);
    const int64_t end = static_cast<int64_t>(oldIndex) + n;
    const int limit = end < pool->mNumBlocks ? static_cast<int>(end) : pool->mNumBlocks;
    if (bitmapFirstFit(pool->mBitmap, oldIndex, n, limit) >= 0) {
        pool->set(oldIndex, 1, n);
        *blocks = n;
        return true;
    }
    const int start = bitmapFirstFit(pool->mBitmap, pool->mFirstFree, n, pool->mNumBlocks);
    if (start >= 0) {
        pool->set(start, 1, n);
        handle->blockIndex = start;
        *blocks = n;
        return true;
    }
    pool->set(oldIndex, 1, oldCount);
    return false;
}

void bitmapReleaseLocked(MemPool *pool, MemBlockHeader *handle) {
    YULM_ASSERT(lockHeld(pool));
    pool->set(handle->blockIndex, 0, handle->numBlocks);
}

}  // namespace memory_internal

void MemPool::set(int index, int value, int count) {
    YULM_ASSERT(count <= 0 || (index >= 0 && static_cast<int64_t>(index) + count <= mNumBlocks));
    memory_internal::bitmapFill(mBitmap, index, count, value != 0);
    if (value) {
        if (index == mFirstFree) mFirstFree = index + count;
        const int hint = mFirstFree;
        if (hint >= 0 && hint < mNumBlocks && !memory_internal::blockUsed(mBitmap, hint)) return;
        if (hint < 0 || hint >= mNumBlocks) {
            mFirstFree = -1;
            return;
        }
        const int next = memory_internal::findClear(mBitmap, hint, mNumBlocks);
        mFirstFree = next < mNumBlocks ? next : -1;
    } else if (mFirstFree == -1 || mFirstFree > index) {
        mFirstFree = index;
    }
}

YULM_STATUS MemPool::initCustom(void *start, int length, int blockSize) {
    if (length == 0) return STATUS_OUT_OF_MEMORY;
    // The geometry below divides by the block size and sizes the bitmap by
    // the length: neither can be negative or (the block size) zero.
    if (length < 0 || blockSize <= 0) return STATUS_INVALID_ARGUMENT;
    close();
    const int blocks = static_cast<int>(((static_cast<int64_t>(length) + blockSize - 1) / blockSize) & ~int64_t(3));
    const int bytes = static_cast<int>((static_cast<int64_t>(blocks) + 7) / 8);
    MemPool *process = processPool();
    YULM_ASSERT(process);
    unsigned char *bitmap =
        static_cast<unsigned char *>(process->alloc(bytes, sites::kBitmap.file, sites::kBitmap.line, 0, false));
    if (!bitmap) return STATUS_OUT_OF_MEMORY;  // still in callback mode, as close left it
    mNumBlocks = blocks;
    mSize = static_cast<int>(static_cast<int64_t>(blocks) * blockSize);
    mBlockSize = blockSize;
    mBitmap = bitmap;
    mBase = start;
    set(0, 0, blocks);
    mBlocksUsed = 0;
    mBlocksUsedMax = 0;
    mPeakAllocated = 0;
    mPeakBlockBytes = 0;
    mPeakBlockWaste = 0;
    mCustom = true;
    mFirstFree = 0;
    memory_internal::clearSlotTable(this);
    mAlloc = nullptr;
    mRealloc = nullptr;
    mFree = nullptr;
    // A mutex of its own, drawn from the process-wide pool; if that fails the
    // first alloc, realloc or free creates the lock lazily.
    YULM_OS_CRITICALSECTION *crit = nullptr;
    const YULM_STATUS status = YULM_OS_CriticalSection_Create(&crit, false);
    if (status == STATUS_OK) __atomic_store_n(&mCrit, crit, __ATOMIC_RELEASE);
    return status;
}

}  // namespace YULM
