// Internals shared by the memory pool's own sources, its white-box tests and
// its benchmarks: where a block's header lies, the thread-slot lookup, the
// bitmap primitives and the steps of each backing store that alloc, realloc
// and free run under the pool's lock. Nothing here is exported from the
// plug-in library (hidden visibility); the static objects reach it.
#ifndef YULM_MEMORY_INTERNAL_H
#define YULM_MEMORY_INTERNAL_H

#include "yulm_assert.h"
#include "yulm_memory.h"
#include "yulm_os_prim.h"

namespace YULM {
namespace memory_internal {

// --- Headers. In callback and heap mode the header is the first 16 bytes of
// the stored block and the caller's pointer lies just past it; in bitmap mode
// the handle record is header and caller's pointer at once.

inline MemBlockHeader *headerOf(const MemPool *pool, void *payload) {
    return pool->mCustom ? static_cast<MemBlockHeader *>(payload)
                         : reinterpret_cast<MemBlockHeader *>(static_cast<char *>(payload) - MEMPOOL_HEADER_SIZE);
}

inline void *payloadOf(const MemPool *pool, MemBlockHeader *header) {
    return pool->mCustom ? static_cast<void *>(header)
                         : static_cast<void *>(reinterpret_cast<char *>(header) + MEMPOOL_HEADER_SIZE);
}

// What the store is asked for: the header travels with the block except in
// bitmap mode, whose handle is a record of its own. Modulo 2^32, as the
// callbacks' unsigned size.
inline unsigned int requestFor(const MemPool *pool, int size) {
    return static_cast<unsigned int>(size) + (pool->mCustom ? 0u : static_cast<unsigned int>(MEMPOOL_HEADER_SIZE));
}

// --- The backing store that serves an operation: its own callback when the
// owner set one (in every mode), else the heap kit, else the bitmap.
enum class Store { Callback, Heap, Bitmap };

inline Store storeFor(const MemPool *pool, const void *callback) {
    return callback ? Store::Callback : !pool->mCustom ? Store::Heap : Store::Bitmap;
}

// --- Thread slots. Slots 1..31 belong to the first threads that ask; 32 is
// shared by the rest. The per-thread meter runs this without the pool's lock,
// so a free slot is claimed by compare-and-exchange: an unlocked claim and a
// locked one can never both take it. Bytes are booked into a slot only by its
// owner (and taken out only for blocks the owner booked), all after the
// owner's claim, so zeroing the counter right after the claim loses nothing.
inline __attribute__((always_inline)) int threadSlot(MemPool *pool) {
    const unsigned int id = os::currentThreadId();
    for (int slot = 1; slot <= static_cast<int>(MEMPOOL_THREAD_SLOTS); ++slot) {
        unsigned int owner = pool->mThreadID[slot].load(std::memory_order_acquire);
        if (owner == id) return slot;
        if (owner == 0) {
            if (pool->mThreadID[slot].compare_exchange_strong(owner, id, std::memory_order_acq_rel)) {
                pool->mCurrentAllocated[slot].store(0, std::memory_order_release);
                return slot;
            }
            if (owner == id) return slot;
        }
    }
    return static_cast<int>(MEMPOOL_SHARED_SLOT);
}

// Frees thread slots 1..31 and zeroes entries 0..31 of the byte counters (the
// shared slot 32 keeps its count). For set-up and close, which run while no
// other thread uses the pool.
inline void clearSlotTable(MemPool *pool) {
    for (int i = 0; i < 32; ++i) {
        pool->mCurrentAllocated[i].store(0, std::memory_order_relaxed);
        pool->mThreadID[i].store(0, std::memory_order_relaxed);
    }
}

// True iff the calling thread holds the pool's lock; for assertions. The lock
// pointer is read as the lazy creation publishes it.
inline bool lockHeld(const MemPool *pool) {
    return os::criticalHeldByCaller(__atomic_load_n(&pool->mCrit, __ATOMIC_ACQUIRE));
}

// --- Bitmap mode.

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

// [pool lock held] The bitmap side of free: clears the handle's run. The
// handle itself goes back to the process-wide pool after the lock is left.
void bitmapReleaseLocked(MemPool *pool, MemBlockHeader *handle);

}  // namespace memory_internal
}  // namespace YULM

#endif
