// The library's one allocator, MemPool, over three backing stores (user
// callbacks, the heap kit inside a caller buffer, a block bitmap over a caller
// range), with a 16-byte header per block and byte tallies per thread slot;
// and the front end on the process-wide pool (gGlobal->mMemPool): the plain
// entry points, MemSingleton and LocalMemoryCounter.
//
// Locking: alloc, realloc and free hold the pool's recursive lock from first to
// last step. Callback and heap pools share the library's static mutex; a
// bitmap pool has its own, always taken before the process-wide pool's.
#ifndef YULM_MEMORY_H
#define YULM_MEMORY_H

#include <atomic>
#include <cstddef>

#include "yulm_types.h"

// Declared names are the library's interface; the export list decides which leave it.
#pragma GCC visibility push(default)

struct YULM_OS_CRITICALSECTION;

// User callbacks deal in whole blocks, header included.
typedef void *(*YULM_MEMORY_ALLOC_CALLBACK)(unsigned int size, unsigned int memoryType);
typedef void *(*YULM_MEMORY_REALLOC_CALLBACK)(void *ptr, unsigned int size, unsigned int memoryType);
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
void *Memory_DefaultMalloc(unsigned int size, unsigned int memoryType);
void *Memory_DefaultRealloc(void *ptr, unsigned int size, unsigned int memoryType);
void Memory_DefaultFree(void *ptr, unsigned int memoryType);

class MemPool {
public:
    // Callback mode with the default callbacks; every other field zero.
    MemPool();

    // Heap mode over buffer (aligned up to 256, length taken down to a multiple
    // of blockSize). STATUS_OUT_OF_MEMORY iff buffer is null, length is 0, no
    // usable length remains or the heap kit refuses; else the lock creation's.
    // Requests reach the heap once the owner has cleared the three callbacks.
    YULM_STATUS init(void *buffer, int length, int blockSize);
    // Bitmap mode over a caller range of fixed-size blocks.
    YULM_STATUS initCustom(void *start, int length, int blockSize);
    // Back to callback mode with the defaults; releases no outstanding block.
    void close();

    // Null on failure (reported to the host with file and line). [any thread]
    void *alloc(int size, const char *file, int line, unsigned int memoryType = 0, bool clear = false);
    void *calloc(int size, const char *file, int line, unsigned int memoryType = 0);
    // A failed resize keeps the old block allocated, valid and counted.
    void *realloc(void *ptr, int size, const char *file, int line, unsigned int memoryType = 0);
    void free(void *ptr, const char *file, int line, unsigned int memoryType = 0);
    // The size asked for. Takes no lock.
    int getSize(void *ptr, const char *file, int line);
    // Bitmap mode: sets (value non-zero) or clears count blocks from index on,
    // keeping the first-free hint's invariant.
    void set(int index, int value, int count);

    // Fields, in this order, public: owners set the callbacks directly and the
    // per-thread meter reads the counters. Counters read without the lock are
    // atomics of the plain layout.
    unsigned char *mBitmap;
    void *mBase;
    bool mCustom;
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
class MemSingleton {
public:
    void *alloc(int size, const char *file, int line);  // first holder allocates
    void free(const char *file, int line);              // last holder releases

    void *mPointer;
    int mRefCount;
};

// Bytes the calling thread has taken from the process-wide pool since made.
class LocalMemoryCounter {
public:
    LocalMemoryCounter();
    int getMemoryUsed();  // modulo 2^32: a fall reads as negative

    unsigned int mStartBytes;
};

}  // namespace YULM

extern "C" {
// The process-wide pool with flags 0.
void *YULM_Memory_allocC(int size, const char *file, int line);
void *YULM_Memory_callocC(int size, const char *file, int line);
void *YULM_Memory_reallocC(void *ptr, int size, const char *file, int line);
void YULM_Memory_freeC(void *ptr, const char *file, int line);
}

#pragma GCC visibility pop

#endif
