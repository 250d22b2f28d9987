// MemPool's core: lock, header, tallies, thread slots and the failure report
// over callback and heap mode (the bitmap steps live beside it), and the
// front end on the process-wide pool: the plain C entry points, MemSingleton
// and LocalMemoryCounter. Relies on the OS layer's critical sections and
// thread identity, the heap kit, and gGlobal being set before first use.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "yulm_heap.h"
#include "yulm_memory.h"
#include "yulm_memory_internal.h"
#include "yulm_os.h"

namespace YULM {

namespace memory_internal {
const char kMemoryFile[] = "../src/yulm_memory";
}

namespace {

using memory_internal::kMemoryFile;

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

inline __attribute__((always_inline)) YULM_OS_CRITICALSECTION *enterPool(MemPool *pool) {
    YULM_OS_CRITICALSECTION *crit = __atomic_load_n(&pool->mCrit, __ATOMIC_ACQUIRE);
    if (__builtin_expect(!crit, 0)) {
        crit = createLock(pool);
        if (!crit) return nullptr;
    }
    // A lock that cannot be entered is treated like one that cannot be made:
    // running the steps unguarded and then failing to leave is worse.
    if (YULM_OS_CriticalSection_Enter(crit) != STATUS_OK) return nullptr;
    return crit;
}

inline unsigned int maskedFlags(unsigned int memoryType) {
    const Global *g = gGlobal;
    return g ? memoryType & g->mMemoryTypeMask : memoryType;
}

// Slots 1..31 belong to the first threads that ask; 32 is shared by the rest.
// The per-thread meter runs this without the pool's lock, so a free slot is
// claimed by compare-and-exchange: an unlocked claim and a locked one can
// never both take it. Bytes are booked into a slot only by its owner (and
// taken out only for blocks the owner booked), all after the owner's claim,
// so zeroing the counter right after the claim loses nothing.
inline __attribute__((always_inline)) int threadSlot(MemPool *pool) {
    unsigned int id = 0;
    YULM_OS_Thread_GetCurrentID(&id);
    for (int slot = 1; slot <= static_cast<int>(MEMPOOL_THREAD_SLOTS); ++slot) {
        unsigned int owner = pool->mThreadID[slot].load(std::memory_order_acquire);
        if (owner == 0) {
            if (pool->mThreadID[slot].compare_exchange_strong(owner, id, std::memory_order_acq_rel)) {
                pool->mCurrentAllocated[slot].store(0, std::memory_order_release);
                return slot;
            }
        }
        if (owner == id) return slot;
    }
    return static_cast<int>(MEMPOOL_SHARED_SLOT);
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
    const unsigned int bytes = static_cast<unsigned int>(size);
    addLocked(pool->mCurrentAllocated[0], bytes);
    addLocked(pool->mCurrentAllocated[slot], bytes);
    const unsigned int total = pool->mCurrentAllocated[0].load(std::memory_order_relaxed);
    if (total > pool->mPeakAllocated) pool->mPeakAllocated = total;
}

void unbookBytesLocked(MemPool *pool, int slot, int size) {
    const unsigned int bytes = 0u - static_cast<unsigned int>(size);
    addLocked(pool->mCurrentAllocated[0], bytes);
    addLocked(pool->mCurrentAllocated[slot], bytes);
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

MemPool *processPool() { return gGlobal->mMemPool; }

}  // namespace

void *Memory_DefaultMalloc(unsigned int size, unsigned int) {
    return YULM_OS_Memory_Alloc(static_cast<int>(size));
}

void *Memory_DefaultRealloc(void *ptr, unsigned int size, unsigned int) {
    return YULM_OS_Memory_Realloc(ptr, static_cast<int>(size));
}

void Memory_DefaultFree(void *ptr, unsigned int) { YULM_OS_Memory_Free(ptr); }

MemPool::MemPool()
    : mBitmap(nullptr), mBase(nullptr), mCustom(false), mSize(0), mNumBlocks(0), mBlocksUsed(0),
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
    const unsigned int rest = static_cast<unsigned int>(length) - static_cast<unsigned int>(base - start);
    const int usable = static_cast<int>(rest & (0u - static_cast<unsigned int>(blockSize)));
    if (usable <= 0) return STATUS_OUT_OF_MEMORY;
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
    memory_internal::clearSlotTable(this);
    YULM_OS_CRITICALSECTION *crit = nullptr;
    const YULM_STATUS status = YULM_OS_CriticalSection_Create(&crit, true);
    if (status == STATUS_OK) __atomic_store_n(&mCrit, crit, __ATOMIC_RELEASE);
    return status;
}

void MemPool::close() {
    if (mCustom && mBitmap) processPool()->free(mBitmap, kMemoryFile, 333, 0);
    mBitmap = nullptr;
    mBase = nullptr;
    mSize = 0;
    mNumBlocks = 0;
    mBlocksUsed = 0;
    mBlocksUsedMax = 0;
    mPeakAllocated = 0;
    memory_internal::clearSlotTable(this);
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
    const bool bitmap = mCustom;
    const unsigned int request = static_cast<unsigned int>(size) + (bitmap ? 0u : MEMPOOL_HEADER_SIZE);
    void *block = nullptr;
    int blocks = 0;
    // A negative size cannot be met: the header alone would overrun the
    // block the store hands out.
    if (size < 0) {
        block = nullptr;
    } else if (mAlloc) {
        memoryType = maskedFlags(memoryType);
        block = mAlloc(request, memoryType);
    } else if (!bitmap) {
        block = mspace_malloc(mHeap, request);
    } else {
        block = memory_internal::bitmapAllocLocked(this, size, &blocks);
    }
    if (!block) {
        YULM_OS_CriticalSection_Leave(crit);
        reportFailure(file, line, size);
        return nullptr;
    }
    MemBlockHeader *header = static_cast<MemBlockHeader *>(block);
    const int slot = threadSlot(this);
    header->size = size;
    header->numBlocks = bitmap ? blocks : 0;
    header->threadSlot = slot;
    if (memoryType & MEMORY_TYPE_SECONDARY) {
        mCurrentSecondary += static_cast<unsigned int>(size);
        if (mCurrentSecondary > mPeakSecondary) mPeakSecondary = mCurrentSecondary;
    } else {
        bookBytesLocked(this, slot, size);
    }
    bookBlocksLocked(this, header->numBlocks);
    void *result = bitmap ? block : static_cast<void *>(static_cast<char *>(block) + MEMPOOL_HEADER_SIZE);
    if (clear && !bitmap) std::memset(result, 0, static_cast<size_t>(size));
    YULM_OS_CriticalSection_Leave(crit);
    return result;
}

void *MemPool::calloc(int size, const char *file, int line, unsigned int memoryType) {
    return alloc(size, file, line, memoryType, true);
}

void *MemPool::realloc(void *ptr, int size, const char *file, int line, unsigned int memoryType) {
    if (!ptr) return alloc(size, file, line, 0, false);
    YULM_OS_CRITICALSECTION *crit = enterPool(this);
    if (!crit) return nullptr;
    const bool bitmap = mCustom;
    MemBlockHeader *old = bitmap ? static_cast<MemBlockHeader *>(ptr)
                                 : reinterpret_cast<MemBlockHeader *>(static_cast<char *>(ptr) - MEMPOOL_HEADER_SIZE);
    const unsigned int request = static_cast<unsigned int>(size) + (bitmap ? 0u : MEMPOOL_HEADER_SIZE);
    const int oldSize = old->size;
    const int oldBlocks = old->numBlocks;
    const int oldSlot = old->threadSlot;
    void *block = nullptr;
    int blocks = 0;
    if (size < 0) {
        block = nullptr;
    } else if (mRealloc) {
        block = mRealloc(old, request, maskedFlags(memoryType));
    } else if (!bitmap) {
        block = mspace_realloc(mHeap, old, request);
    } else if (memory_internal::bitmapResizeLocked(this, old, size, &blocks)) {
        block = old;
    }
    if (!block) {
        YULM_OS_CriticalSection_Leave(crit);
        reportFailure(file, line, size);
        return nullptr;
    }
    unbookBytesLocked(this, oldSlot, oldSize);
    mBlocksUsed -= oldBlocks;
    MemBlockHeader *header = static_cast<MemBlockHeader *>(block);
    const int slot = threadSlot(this);
    header->size = size;
    header->numBlocks = bitmap ? blocks : 0;
    header->threadSlot = slot;
    bookBytesLocked(this, slot, size);
    bookBlocksLocked(this, header->numBlocks);
    void *result = bitmap ? block : static_cast<void *>(static_cast<char *>(block) + MEMPOOL_HEADER_SIZE);
    YULM_OS_CriticalSection_Leave(crit);
    return result;
}

void MemPool::free(void *ptr, const char *file, int line, unsigned int memoryType) {
    if (!ptr) return;
    YULM_OS_CRITICALSECTION *crit = enterPool(this);
    if (!crit) return;
    const bool bitmap = mCustom;
    MemBlockHeader *header = bitmap ? static_cast<MemBlockHeader *>(ptr)
                                    : reinterpret_cast<MemBlockHeader *>(static_cast<char *>(ptr) - MEMPOOL_HEADER_SIZE);
    if (memoryType & MEMORY_TYPE_SECONDARY) {
        mCurrentSecondary -= static_cast<unsigned int>(header->size);
    } else {
        unbookBytesLocked(this, header->threadSlot, header->size);
    }
    mBlocksUsed -= header->numBlocks;
    header->threadSlot = 0;
    bool releaseHandle = false;
    if (mFree) {
        mFree(header, maskedFlags(memoryType));
    } else if (!bitmap) {
        mspace_free(mHeap, header);
    } else {
        set(header->blockIndex, 0, header->numBlocks);
        releaseHandle = true;
    }
    YULM_OS_CriticalSection_Leave(crit);
    // After leaving: a bitmap pool's lock is never taken inside the
    // process-wide pool's, and the handle's release takes that one.
    if (releaseHandle) processPool()->free(header, file, line, 0);
}

int MemPool::getSize(void *ptr, const char *, int) {
    if (!ptr) return 0;
    const MemBlockHeader *header =
        mCustom ? static_cast<const MemBlockHeader *>(ptr)
                : reinterpret_cast<const MemBlockHeader *>(static_cast<char *>(ptr) - MEMPOOL_HEADER_SIZE);
    return header->size;
}

void *MemSingleton::alloc(int size, const char *file, int line) {
    if (mRefCount == 0) mPointer = processPool()->alloc(size, file, line, 0, false);
    ++mRefCount;
    return mPointer;
}

void MemSingleton::free(const char *file, int line) {
    if (mRefCount != 0 && --mRefCount != 0) return;
    if (mPointer) {
        processPool()->free(mPointer, file, line, 0);
        mPointer = nullptr;
    }
}

LocalMemoryCounter::LocalMemoryCounter() {
    MemPool *pool = processPool();
    mStartBytes = pool->mCurrentAllocated[threadSlot(pool)].load(std::memory_order_acquire);
}

int LocalMemoryCounter::getMemoryUsed() {
    MemPool *pool = processPool();
    const unsigned int now = pool->mCurrentAllocated[threadSlot(pool)].load(std::memory_order_acquire);
    return static_cast<int>(now - mStartBytes);
}

}  // namespace YULM

extern "C" {

void *YULM_Memory_allocC(int size, const char *file, int line) {
    return YULM::gGlobal->mMemPool->alloc(size, file, line, 0, false);
}

void *YULM_Memory_callocC(int size, const char *file, int line) {
    return YULM::gGlobal->mMemPool->calloc(size, file, line, 0);
}

void *YULM_Memory_reallocC(void *ptr, int size, const char *file, int line) {
    return YULM::gGlobal->mMemPool->realloc(ptr, size, file, line, 0);
}

void YULM_Memory_freeC(void *ptr, const char *file, int line) {
    YULM::gGlobal->mMemPool->free(ptr, file, line, 0);
}

}  // extern "C"
