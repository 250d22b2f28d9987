// MemPool's core: lock, header, tallies, thread slots and the failure report,
// and the steps of callback and heap mode (bitmap mode's live in
// yulm_memory_bitmap.cpp; the front end on the process-wide pool in
// yulm_memory_front.cpp). Relies on the OS layer's critical sections and
// thread identity, bound inside the library, the heap kit, and gGlobal.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "yulm_alloc_sites.h"
#include "yulm_assert.h"
#include "yulm_heap.h"
#include "yulm_memory.h"
#include "yulm_memory_internal.h"
#include "yulm_memory_process.h"
#include "yulm_os.h"
#include "yulm_os_prim.h"

namespace YULM {

using namespace memory_internal;

namespace {

// The pool's lock, created on first use. Two threads may make a pool's very
// first calls together: each creates into a local handle and only one
// publishes. Every lazy creation carries the memory flag, which hands out
// the static mutex each time, so a losing creator normally has nothing to
// undo; a different handle (an OS layer that allocated one) is freed.
__attribute__((noinline)) YULM_OS_CRITICALSECTION *createLock(MemPool *pool) {
    YULM_OS_CRITICALSECTION *made = nullptr;
    if (YULM_OS_CriticalSection_Create(&made, true) != STATUS_OK || !made) return nullptr;
    YULM_OS_CRITICALSECTION *seen = nullptr;
    if (__atomic_compare_exchange_n(&pool->mCrit, &seen, made, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return made;
    if (made != seen && made != &gMemoryCrit) YULM_OS_CriticalSection_Free(made);
    return seen;
}

// Null when the lock can neither be had nor entered. A lock that cannot be
// entered is treated like one that cannot be made: running the steps
// unguarded and then failing to leave is worse. The round trip is the mutex
// call itself: the handle is never null here, so the exported functions'
// check is not repeated.
inline __attribute__((always_inline)) YULM_OS_CRITICALSECTION *enterPool(MemPool *pool) {
    YULM_OS_CRITICALSECTION *crit = __atomic_load_n(&pool->mCrit, __ATOMIC_ACQUIRE);
    if (__builtin_expect(!crit, 0)) {
        crit = createLock(pool);
        if (!crit) return nullptr;
    }
    if (__builtin_expect(os::enterCritical(crit) != STATUS_OK, 0)) return nullptr;
    return crit;
}

inline __attribute__((always_inline)) void leavePool(YULM_OS_CRITICALSECTION *crit) { os::leaveCritical(crit); }

// A pool's own lock: one cache line cut from a block of the process-wide
// pool, so that no other pool's lock, nor any block, shares the line the
// lock's owner writes on every call. The line also says where it came from,
// as close gives it back whatever gGlobal names by then.
constexpr uintptr_t kCacheLine = 64;
constexpr int kOwnLockBlock = 2 * static_cast<int>(kCacheLine);  // holds a whole aligned line wherever it starts

struct OwnLock {
    YULM_OS_CRITICALSECTION crit;  // first: the pool's handle is the line's address
    void *block;                   // the process-wide pool's block the line lies in
    MemPool *from;                 // that pool
};
static_assert(sizeof(OwnLock) <= kCacheLine, "an own lock fits its line");

OwnLock *ownLockOf(YULM_OS_CRITICALSECTION *crit) { return reinterpret_cast<OwnLock *>(crit); }

// Unmakes the pool's own lock and gives its block back. The pool is left
// without a lock: when it is the process-wide pool itself, that release
// makes the shared one lazily, which the caller then frees.
void releaseOwnLock(MemPool *pool) {
    OwnLock *own = ownLockOf(__atomic_exchange_n(&pool->mCrit, nullptr, __ATOMIC_ACQ_REL));
    pool->mOwnLock = false;
    void *block = own->block;
    MemPool *from = own->from;
    os::destroyCritical(&own->crit);
    from->free(block, sites::kOwnLockRelease.file, sites::kOwnLockRelease.line, 0);
}

inline unsigned int maskedFlags(unsigned int memoryType) {
    const Global *g = gGlobal;
    return g ? memoryType & g->mMemoryTypeMask : memoryType;
}

__attribute__((noinline, cold)) void reportFailure(const char *file, int line, int size) {
    const Global *g = gGlobal;
    if (!g || !g->mSystemCallback) return;
    char text[256];
    std::snprintf(text, sizeof text, "%s (%d)", file, line);
    g->mSystemCallback(nullptr, SYSTEM_EVENT_ALLOCATION_FAILED, text,
                       reinterpret_cast<void *>(static_cast<intptr_t>(size)));
}

// [pool lock held] Adds delta (mod 2^32) to a counter. Every writer of a
// pool's counters holds the pool's lock, but for the one zeroing store of a
// slot claim, which comes before any booking into that slot; so a plain load
// and store loses nothing, and the unlocked meter still reads whole values.
inline void addLocked(std::atomic<unsigned int> &counter, unsigned int delta) {
    counter.store(counter.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

// [pool lock held] Books size bytes into the total and the slot, raising the peak.
void bookBytesLocked(MemPool *pool, int slot, int size) {
    YULM_ASSERT(slot >= 1 && slot <= static_cast<int>(MEMPOOL_SHARED_SLOT));
    const unsigned int bytes = static_cast<unsigned int>(size);
    addLocked(pool->mCurrentAllocated[0], bytes);
    addLocked(pool->mCurrentAllocated[slot], bytes);
    const unsigned int total = pool->mCurrentAllocated[0].load(std::memory_order_relaxed);
    if (total > pool->mPeakAllocated) pool->mPeakAllocated = total;
}

// [pool lock held]
void unbookBytesLocked(MemPool *pool, int slot, int size) {
    const unsigned int bytes = 0u - static_cast<unsigned int>(size);
    addLocked(pool->mCurrentAllocated[0], bytes);
    addLocked(pool->mCurrentAllocated[slot], bytes);
}

// [pool lock held] The secondary tally of blocks whose flags carry bit 22.
void bookSecondaryLocked(MemPool *pool, int size) {
    pool->mCurrentSecondary += static_cast<unsigned int>(size);
    if (pool->mCurrentSecondary > pool->mPeakSecondary) pool->mPeakSecondary = pool->mCurrentSecondary;
}

// [pool lock held] The block figures; taken after the byte peak has moved.
void bookBlocksLocked(MemPool *pool, int blocks) {
    pool->mBlocksUsed += blocks;
    if (pool->mBlocksUsed > pool->mBlocksUsedMax) {
        pool->mBlocksUsedMax = pool->mBlocksUsed;
        pool->mPeakBlockBytes = static_cast<int>(static_cast<unsigned int>(pool->mBlocksUsedMax) *
                                                 static_cast<unsigned int>(pool->mBlockSize));
        pool->mPeakBlockWaste =
            static_cast<int>(static_cast<unsigned int>(pool->mPeakBlockBytes) - pool->mPeakAllocated);
    }
}

// [pool lock held] Fills in a header the store has just given out: the size
// asked for, the run's length in bitmap mode, the calling thread's slot.
inline __attribute__((always_inline)) int stampHeaderLocked(MemPool *pool, MemBlockHeader *header, int size, int blocks) {
    const int slot = threadSlot(pool);
    header->size = size;
    header->numBlocks = pool->mCustom ? blocks : 0;
    header->threadSlot = slot;
    return slot;
}

}  // namespace

void *Memory_DefaultMalloc(unsigned int size, unsigned int) {
    return YULM_OS_Memory_Alloc(static_cast<int>(size));
}

void *Memory_DefaultRealloc(void *ptr, unsigned int size, unsigned int) {
    return YULM_OS_Memory_Realloc(ptr, static_cast<int>(size));
}

void Memory_DefaultFree(void *ptr, unsigned int) { YULM_OS_Memory_Free(ptr); }

MemPool::MemPool()
    : mBitmap(nullptr), mBase(nullptr), mCustom(false), mOwnLock(false), mSize(0), mNumBlocks(0), mBlocksUsed(0),
      mBlocksUsedMax(0), mPeakAllocated(0), mPeakSecondary(0), mCurrentSecondary(0), mPeakBlockBytes(0),
      mPeakBlockWaste(0), mFirstFree(0), mAlloc(Memory_DefaultMalloc), mRealloc(Memory_DefaultRealloc),
      mFree(Memory_DefaultFree), mHeap(nullptr), mCrit(nullptr), mBlockSize(0) {
    for (auto &c : mCurrentAllocated) c.store(0, std::memory_order_relaxed);
    for (auto &t : mThreadID) t.store(0, std::memory_order_relaxed);
}

YULM_STATUS MemPool::init(void *buffer, int length, int blockSize) {
    if (!buffer || length == 0) return STATUS_OUT_OF_MEMORY;
    const uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
    const uintptr_t base = (start + 255u) & ~static_cast<uintptr_t>(255u);
    close();
    // In 64 bits: in 32, a length near INT_MIN less the alignment step wraps
    // to a positive one, and the heap would be laid far past the buffer. Nor
    // may the mask (a negative block size's is positive) make room out of a
    // length that ends before the aligned base.
    const int64_t rest = static_cast<int64_t>(length) - static_cast<int64_t>(base - start);
    const int64_t usable = rest & -static_cast<int64_t>(blockSize);
    if (usable <= 0 || usable > rest) return STATUS_OUT_OF_MEMORY;
    void *heap = create_mspace_with_base(reinterpret_cast<void *>(base), static_cast<size_t>(usable), 0);
    if (!heap) return STATUS_OUT_OF_MEMORY;
    mHeap = heap;
    mBlocksUsed = 0;
    mBlocksUsedMax = 0;
    mPeakAllocated = 0;
    mPeakSecondary = 0;
    mCurrentSecondary = 0;
    mPeakBlockBytes = 0;
    mPeakBlockWaste = 0;
    mFirstFree = 0;
    clearSlotTable(this);
    YULM_OS_CRITICALSECTION *crit = nullptr;
    const YULM_STATUS status = YULM_OS_CriticalSection_Create(&crit, true);
    if (status == STATUS_OK) __atomic_store_n(&mCrit, crit, __ATOMIC_RELEASE);
    return status;
}

void MemPool::close() {
    // First, while the callbacks still name the store that served the pool:
    // the process-wide pool's own lock lies in that very store.
    if (mOwnLock) releaseOwnLock(this);
    if (mCustom && mBitmap) {
        MemPool *process = processPool();
        YULM_ASSERT(process);
        process->free(mBitmap, sites::kBitmapRelease.file, sites::kBitmapRelease.line, 0);
    }
    mBitmap = nullptr;
    mBase = nullptr;
    mSize = 0;
    mNumBlocks = 0;
    mBlocksUsed = 0;
    mBlocksUsedMax = 0;
    mPeakAllocated = 0;
    clearSlotTable(this);
    mAlloc = Memory_DefaultMalloc;
    mRealloc = Memory_DefaultRealloc;
    mFree = Memory_DefaultFree;
    mCustom = false;
    YULM_OS_CRITICALSECTION *crit = __atomic_exchange_n(&mCrit, nullptr, __ATOMIC_ACQ_REL);
    if (crit) YULM_OS_CriticalSection_Free(crit);
}

void *MemPool::alloc(int size, const char *file, int line, unsigned int memoryType, bool clear) {
    YULM_OS_CRITICALSECTION *crit = enterPool(this);
    if (!crit) return nullptr;
    YULM_ASSERT(lockHeld(this));
    void *block = nullptr;
    int blocks = 0;
    // A negative size cannot be met: the header alone would overrun the
    // block the store hands out.
    if (size >= 0) {
        switch (storeFor(this, reinterpret_cast<const void *>(mAlloc))) {
        case Store::Callback:
            // Masked before bit 22 is read below: the secondary tally books
            // what the callback was told.
            memoryType = maskedFlags(memoryType);
            block = mAlloc(requestFor(this, size), memoryType);
            break;
        case Store::Heap: block = mspace_malloc(mHeap, requestFor(this, size)); break;
        case Store::Bitmap: block = bitmapAllocLocked(this, size, &blocks); break;
        }
    }
    if (!block) {
        leavePool(crit);
        reportFailure(file, line, size);
        return nullptr;
    }
    MemBlockHeader *header = static_cast<MemBlockHeader *>(block);
    const int slot = stampHeaderLocked(this, header, size, blocks);
    if (memoryType & MEMORY_TYPE_SECONDARY) {
        bookSecondaryLocked(this, size);
    } else {
        bookBytesLocked(this, slot, size);
    }
    bookBlocksLocked(this, header->numBlocks);
    void *result = payloadOf(this, header);
    const bool clearIt = clear && !mCustom;
    leavePool(crit);
    // The block is the caller's alone by now. Cleared inside the lock, it
    // would hold up every pool that shares the lock for as long as a
    // megabyte takes to write (and, fresh from the system, to fault in).
    if (clearIt) std::memset(result, 0, static_cast<size_t>(size));
    return result;
}

void *MemPool::calloc(int size, const char *file, int line, unsigned int memoryType) {
    return alloc(size, file, line, memoryType, true);
}

void *MemPool::realloc(void *ptr, int size, const char *file, int line, unsigned int memoryType) {
    if (!ptr) return alloc(size, file, line, 0, false);
    YULM_OS_CRITICALSECTION *crit = enterPool(this);
    if (!crit) return nullptr;
    YULM_ASSERT(lockHeld(this));
    MemBlockHeader *old = headerOf(this, ptr);
    const int oldSize = old->size;
    const int oldBlocks = old->numBlocks;
    const int oldSlot = old->threadSlot;
    void *block = nullptr;
    int blocks = 0;
    if (size >= 0) {
        switch (storeFor(this, reinterpret_cast<const void *>(mRealloc))) {
        case Store::Callback: block = mRealloc(old, requestFor(this, size), maskedFlags(memoryType)); break;
        case Store::Heap: block = mspace_realloc(mHeap, old, requestFor(this, size)); break;
        case Store::Bitmap: block = bitmapResizeLocked(this, old, size, &blocks) ? old : nullptr; break;
        }
    }
    if (!block) {
        leavePool(crit);
        reportFailure(file, line, size);
        return nullptr;
    }
    // Bit 22 plays no part here: a resized block is always booked in the
    // pool total and the resizing thread's slot.
    unbookBytesLocked(this, oldSlot, oldSize);
    mBlocksUsed -= oldBlocks;
    MemBlockHeader *header = static_cast<MemBlockHeader *>(block);
    const int slot = stampHeaderLocked(this, header, size, blocks);
    bookBytesLocked(this, slot, size);
    bookBlocksLocked(this, header->numBlocks);
    void *result = payloadOf(this, header);
    leavePool(crit);
    return result;
}

void MemPool::free(void *ptr, const char *file, int line, unsigned int memoryType) {
    if (!ptr) return;
    YULM_OS_CRITICALSECTION *crit = enterPool(this);
    if (!crit) return;
    YULM_ASSERT(lockHeld(this));
    MemBlockHeader *header = headerOf(this, ptr);
    // Bit 22 as the caller passed it: free unbooks where the caller says the
    // block was booked, and masks only what it hands the callback.
    if (memoryType & MEMORY_TYPE_SECONDARY) {
        mCurrentSecondary -= static_cast<unsigned int>(header->size);
    } else {
        unbookBytesLocked(this, header->threadSlot, header->size);
    }
    mBlocksUsed -= header->numBlocks;
    header->threadSlot = 0;
    const YULM_MEMORY_FREE_CALLBACK release = mFree;
    const Store store = storeFor(this, reinterpret_cast<const void *>(release));
    // The library's own release is the C library's free, safe on any thread,
    // and giving a large block's pages back to the system takes time that
    // grows with the size: it runs once the lock is left. An owner's
    // callback runs inside, as the pool promises.
    const bool afterLeaving = store == Store::Callback && release == Memory_DefaultFree;
    const unsigned int flags = store == Store::Callback ? maskedFlags(memoryType) : 0;
    switch (store) {
    case Store::Callback:
        if (!afterLeaving) release(header, flags);
        break;
    case Store::Heap: mspace_free(mHeap, header); break;
    case Store::Bitmap: bitmapReleaseLocked(this, header); break;
    }
    leavePool(crit);
    if (afterLeaving) Memory_DefaultFree(header, flags);
    // After leaving: a bitmap pool's lock is never taken inside the
    // process-wide pool's, and the handle's release takes that one.
    if (store == Store::Bitmap) processPool()->free(header, file, line, 0);
}

YULM_STATUS MemPool::useOwnLock() {
    if (mCustom || mOwnLock) return STATUS_OK;
    MemPool *process = processPool();
    if (!process) return STATUS_INVALID_ARGUMENT;
    void *block = process->alloc(kOwnLockBlock, sites::kOwnLock.file, sites::kOwnLock.line, 0, false);
    if (!block) return STATUS_OUT_OF_MEMORY;
    OwnLock *own = reinterpret_cast<OwnLock *>((reinterpret_cast<uintptr_t>(block) + kCacheLine - 1) &
                                               ~(kCacheLine - 1));
    if (os::initCritical(&own->crit) != STATUS_OK) {
        process->free(block, sites::kOwnLockRelease.file, sites::kOwnLockRelease.line, 0);
        return STATUS_OUT_OF_MEMORY;
    }
    own->block = block;
    own->from = process;
    YULM_OS_CRITICALSECTION *old = __atomic_exchange_n(&mCrit, &own->crit, __ATOMIC_ACQ_REL);
    mOwnLock = true;
    // The lock it had goes as close would free it: the shared mutex is only
    // let go, a drawn one goes back to the process-wide pool.
    if (old) YULM_OS_CriticalSection_Free(old);
    return STATUS_OK;
}

int MemPool::getSize(void *ptr, const char *, int) {
    if (!ptr) return 0;
    return headerOf(this, ptr)->size;
}

}  // namespace YULM
