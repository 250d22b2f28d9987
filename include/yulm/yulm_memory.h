// The library's one allocator, MemPool, over three backing stores (user
// callbacks, the heap kit inside a caller buffer, a block bitmap over a caller
// range), with a 16-byte header per block and byte tallies per thread slot;
// and the front end on the process-wide pool (gGlobal->mMemPool): the plain
// entry points, MemSingleton and LocalMemoryCounter.
//
// Locking: alloc, realloc and free hold the pool's recursive lock across the
// store's call and the bookkeeping; each declaration says what runs inside.
// Callback and heap pools share the library's static mutex (gMemoryCrit)
// unless useOwnLock gave them one of their own; a bitmap pool has a mutex of
// its own when initCustom could make one (else it falls back to the shared
// one), always taken before the process-wide pool's.
//
// Memory-type flags: the pool reads bit 22 (MEMORY_TYPE_SECONDARY) alone,
// which books a block in the secondary tally instead of the total and the
// thread slots. alloc masks the flags with gGlobal->mMemoryTypeMask before it
// reads the bit (when its callback serves); free reads the bit as the caller
// passed it and masks only what it hands its callback; realloc ignores the
// bit and always books in the total and the resizing thread's slot.
#ifndef YULM_MEMORY_H
#define YULM_MEMORY_H

#include <atomic>
#include <cstddef>

#include "yulm_types.h"

// Declared names are the library's interface; the export list decides which leave it.
#pragma GCC visibility push(default)

struct YULM_OS_CRITICALSECTION;

// User callbacks deal in whole blocks, header included: outside bitmap mode
// the size is the caller's plus 16 and the pointer the header's address. The
// flags arrive masked with gGlobal->mMemoryTypeMask.
// [the calling thread, inside the pool's lock; may call into the same pool]
typedef void *(*YULM_MEMORY_ALLOC_CALLBACK)(unsigned int size, unsigned int memoryType);
// Null leaves the old block as it was. [same rule]
typedef void *(*YULM_MEMORY_REALLOC_CALLBACK)(void *ptr, unsigned int size, unsigned int memoryType);
// [same rule]
typedef void (*YULM_MEMORY_FREE_CALLBACK)(void *ptr, unsigned int memoryType);

namespace YULM {

enum : unsigned int {
    MEMORY_TYPE_SECONDARY = 0x00400000u,  // the one flag the pool reads: book in the secondary tally
    MEMPOOL_HEADER_SIZE = 16,
    MEMPOOL_THREAD_SLOTS = 31,           // slots 1..31; slot 32 is shared by the rest
    MEMPOOL_SHARED_SLOT = 32,
};

// Four words before every block (callback, heap mode) or a record of its own
// from the process-wide pool (bitmap mode: the caller's handle).
struct MemBlockHeader {
    int size;        // as asked, without the header
    int numBlocks;   // bitmap mode: blocks held; else 0
    int blockIndex;  // bitmap mode: first block held
    int threadSlot;  // 1..32 of the thread that allocated or last resized; 0 once released
};

// Default callbacks: forward to the OS layer's raw memory, ignoring the flags.
YULM_API void *Memory_DefaultMalloc(unsigned int size, unsigned int memoryType);
YULM_API void *Memory_DefaultRealloc(void *ptr, unsigned int size, unsigned int memoryType);
YULM_API void Memory_DefaultFree(void *ptr, unsigned int memoryType);

class YULM_API MemPool {
public:
    // Callback mode with the default callbacks; every other field zero, no
    // lock yet (the first alloc, realloc or free creates it).
    MemPool();

    // Heap mode over buffer (aligned up to 256, length taken down to a multiple
    // of blockSize). STATUS_OUT_OF_MEMORY iff buffer is null or length is 0
    // (nothing changes), or, after the pool has been closed, no usable length
    // remains (a negative length included: nothing is written) or the heap
    // kit refuses (callback mode); else the lock
    // creation's result, STATUS_OK. Requests reach the heap once the owner has
    // cleared the three callbacks.
    // [no other thread in this pool or any pool sharing its lock]
    YULM_STATUS init(void *buffer, int length, int blockSize);
    // Bitmap mode over a caller range of fixed-size blocks (block count the
    // ceiling of length / blockSize, cut to a multiple of 4); the range itself
    // is never touched. Results:
    //   STATUS_OUT_OF_MEMORY     length is 0: nothing changes;
    //   STATUS_INVALID_ARGUMENT  length negative or blockSize not positive:
    //                            nothing changes;
    //   STATUS_OUT_OF_MEMORY     the bitmap cannot be had from the process-wide
    //                            pool (reported there): callback mode, as
    //                            close leaves it;
    //   STATUS_OUT_OF_MEMORY     its own mutex cannot be made: the pool is in
    //                            bitmap mode all the same, and its first
    //                            alloc, realloc or free takes the shared static
    //                            mutex instead;
    //   STATUS_OK                bitmap mode with a mutex of its own.
    // Needs gGlobal's pool, which is never this one.
    // [no other thread in this pool]
    YULM_STATUS initCustom(void *start, int length, int blockSize);
    // Back to callback mode with the defaults; gives a bitmap and an own lock
    // back to the process-wide pool and frees the lock; releases no
    // outstanding block.
    // [no other thread in this pool or any pool sharing its lock]
    void close();

    // Gives a callback- or heap-mode pool a recursive lock of its own in place
    // of the shared static mutex, so that its calls neither wait for nor hold
    // up any other pool's. The lock fills a cache line of its own, cut from a
    // 128-byte block of the process-wide pool; init, initCustom and close give
    // it back (call again after a new init). Results:
    //   STATUS_OK                the pool has a lock of its own: given now;
    //                            or already (a second call; a bitmap pool,
    //                            whatever its lock): nothing changes;
    //   STATUS_INVALID_ARGUMENT  gGlobal names no process-wide pool to draw
    //                            the lock from;
    //   STATUS_OUT_OF_MEMORY     the process-wide pool cannot give the block
    //                            (reported there), or the OS cannot make the
    //                            mutex;
    // on a failure the pool keeps the lock it had and nothing stays allocated.
    // The process-wide pool may take one too: it draws the line from itself.
    // [after init, before any other thread uses the pool; takes the
    // process-wide pool's lock]
    YULM_STATUS useOwnLock();

    // Null iff size is negative or the backing store cannot serve (both
    // reported to the host: event 1, "file (line)", the size asked), or the
    // lock can be neither made nor entered (not reported, nothing changes).
    // clear zeroes size bytes outside bitmap mode.
    // Inside the lock: the store's call (the callback, the heap kit's
    // malloc, or the bitmap's search and, for its handle, the process-wide
    // pool's alloc), the header and the tallies. After it is left: the
    // clearing and the failure report, so no pool sharing the lock waits
    // for work that grows with the size.
    // [any thread; takes the pool's lock; a bitmap pool also the process-wide pool's]
    void *alloc(int size, const char *file, int line, unsigned int memoryType = 0, bool clear = false);
    // alloc with clear set. [as alloc]
    void *calloc(int size, const char *file, int line, unsigned int memoryType = 0);
    // A null ptr is alloc(size, file, line, 0, false): the flags are dropped.
    // Else null iff alloc would give null for the same reasons; a failed
    // resize keeps the old block allocated, valid and counted. Nothing is
    // cleared. Inside the lock: the store's resize (the callback, the heap
    // kit's realloc, or the bitmap's searches), the header and the tallies;
    // a callback or heap resize that moves the block copies it there, in
    // time that grows with the size. After it: the failure report. [as alloc]
    void *realloc(void *ptr, int size, const char *file, int line, unsigned int memoryType = 0);
    // Releases a block of this pool; null does nothing, and so does a lock
    // that can be neither made nor entered. Inside the lock: the tallies and
    // the store's release (an owner's callback, the heap kit's free, or the
    // bitmap's clearing of its run). After it is left: the default
    // callback's release (the C library's free, which may give pages back
    // to the system in time that grows with the size), and a bitmap
    // handle's return to the process-wide pool.
    // [any thread; takes the pool's lock, then a bitmap pool the process-wide pool's]
    void free(void *ptr, const char *file, int line, unsigned int memoryType = 0);
    // The size asked for; 0 for null. [any thread; no lock]
    int getSize(void *ptr, const char *file, int line);
    // Bitmap mode: sets (value non-zero) or clears count blocks from index on,
    // keeping the first-free hint's invariant. The blocks lie inside the
    // bitmap. [pool lock held, or no other thread in the pool]
    void set(int index, int value, int count);

    // Fields, in this order, public: owners set the callbacks directly and the
    // per-thread meter reads the counters. Counters read without the lock are
    // atomics of the plain layout.
    unsigned char *mBitmap;
    void *mBase;
    bool mCustom;
    bool mOwnLock;  // mCrit is the line useOwnLock drew; in what was padding, so nothing moves
    int mSize;
    int mNumBlocks;
    int mBlocksUsed;
    int mBlocksUsedMax;
    std::atomic<unsigned int> mCurrentAllocated[33];  // 0 total; 1..31 per slot; 32 shared
    std::atomic<unsigned int> mThreadID[32];          // 1..31: owner identity, 0 free
    unsigned int mPeakAllocated;
    unsigned int mPeakSecondary;
    unsigned int mCurrentSecondary;
    int mPeakBlockBytes;
    int mPeakBlockWaste;
    int mFirstFree;  // bitmap mode: every block below is used; -1 none free
    YULM_MEMORY_ALLOC_CALLBACK mAlloc;
    YULM_MEMORY_REALLOC_CALLBACK mRealloc;
    YULM_MEMORY_FREE_CALLBACK mFree;
    void *mHeap;
    YULM_OS_CRITICALSECTION *mCrit;
    int mBlockSize;
};

static_assert(sizeof(std::atomic<unsigned int>) == 4 && std::atomic<unsigned int>::is_always_lock_free,
              "counters keep the plain word layout");

#if defined(__i386__)
static_assert(sizeof(MemBlockHeader) == 16, "MemBlockHeader size");
static_assert(offsetof(MemPool, mBitmap) == 0, "mBitmap");
static_assert(offsetof(MemPool, mBase) == 4, "mBase");
static_assert(offsetof(MemPool, mCustom) == 8, "mCustom");
static_assert(offsetof(MemPool, mOwnLock) == 9, "mOwnLock");
static_assert(offsetof(MemPool, mSize) == 12, "mSize");
static_assert(offsetof(MemPool, mNumBlocks) == 16, "mNumBlocks");
static_assert(offsetof(MemPool, mBlocksUsed) == 20, "mBlocksUsed");
static_assert(offsetof(MemPool, mBlocksUsedMax) == 24, "mBlocksUsedMax");
static_assert(offsetof(MemPool, mCurrentAllocated) == 28, "mCurrentAllocated");
static_assert(offsetof(MemPool, mThreadID) == 160, "mThreadID");
static_assert(offsetof(MemPool, mPeakAllocated) == 288, "mPeakAllocated");
static_assert(offsetof(MemPool, mPeakSecondary) == 292, "mPeakSecondary");
static_assert(offsetof(MemPool, mCurrentSecondary) == 296, "mCurrentSecondary");
static_assert(offsetof(MemPool, mPeakBlockBytes) == 300, "mPeakBlockBytes");
static_assert(offsetof(MemPool, mPeakBlockWaste) == 304, "mPeakBlockWaste");
static_assert(offsetof(MemPool, mFirstFree) == 308, "mFirstFree");
static_assert(offsetof(MemPool, mAlloc) == 312, "mAlloc");
static_assert(offsetof(MemPool, mRealloc) == 316, "mRealloc");
static_assert(offsetof(MemPool, mFree) == 320, "mFree");
static_assert(offsetof(MemPool, mHeap) == 324, "mHeap");
static_assert(offsetof(MemPool, mCrit) == 328, "mCrit");
static_assert(offsetof(MemPool, mBlockSize) == 332, "mBlockSize");
static_assert(sizeof(MemPool) == 336, "MemPool size");
#endif

// One allocation shared by reference count; lives in zero-filled storage.
// [no lock: users keep alloc and free on one object apart]
class YULM_API MemSingleton {
public:
    void *alloc(int size, const char *file, int line);  // first holder allocates
    void free(const char *file, int line);              // last holder releases

    void *mPointer;
    int mRefCount;
};

// Bytes the calling thread has taken from the process-wide pool since made:
// its own allocations and resizes, less releases (by any thread) of blocks
// booked in its slot; bit-22 blocks never count. May claim a thread slot.
// [the thread that made it; no lock: reads the pool's counters atomically]
class YULM_API LocalMemoryCounter {
public:
    LocalMemoryCounter();
    int getMemoryUsed();  // modulo 2^32: a fall reads as negative

    unsigned int mStartBytes;
};

}  // namespace YULM

extern "C" {
// The process-wide pool (gGlobal->mMemPool, which must be set) with flags 0;
// results as MemPool's. [any thread; takes that pool's lock]
YULM_API void *YULM_Memory_allocC(int size, const char *file, int line);
YULM_API void *YULM_Memory_callocC(int size, const char *file, int line);
YULM_API void *YULM_Memory_reallocC(void *ptr, int size, const char *file, int line);
YULM_API void YULM_Memory_freeC(void *ptr, const char *file, int line);
}

#pragma GCC visibility pop

#endif
