// The front end on the process-wide pool (gGlobal->mMemPool): the plain C
// entry points, MemSingleton, LocalMemoryCounter, and the narrow
// allocate/free-by-site pair through which the OS layer draws its lock and
// semaphore objects. The entry points and classes need gGlobal set with a
// pool; the narrow pair answers null or does nothing without one.
#include "yulm_assert.h"
#include "yulm_memory.h"
#include "yulm_memory_internal.h"
#include "yulm_memory_process.h"

namespace YULM {

namespace {

// The front end's one precondition: a unit's create (or the host) has set
// gGlobal, and it names a pool.
inline MemPool *frontPool() {
    MemPool *pool = processPool();
    YULM_ASSERT(pool);
    return pool;
}

}  // namespace

void *processAlloc(int size, const AllocSite &site) {
    MemPool *pool = processPool();
    return pool ? pool->alloc(size, site.file, site.line, 0, false) : nullptr;
}

void processFree(void *block, const AllocSite &site) {
    if (MemPool *pool = processPool()) pool->free(block, site.file, site.line, 0);
}

void *MemSingleton::alloc(int size, const char *file, int line) {
    if (mRefCount == 0) mPointer = frontPool()->alloc(size, file, line, 0, false);
    ++mRefCount;
    return mPointer;
}

void MemSingleton::free(const char *file, int line) {
    if (mRefCount != 0 && --mRefCount != 0) return;
    if (mPointer) {
        frontPool()->free(mPointer, file, line, 0);
        mPointer = nullptr;
    }
}

LocalMemoryCounter::LocalMemoryCounter() {
    MemPool *pool = frontPool();
    mStartBytes = pool->mCurrentAllocated[memory_internal::threadSlot(pool)].load(std::memory_order_acquire);
}

int LocalMemoryCounter::getMemoryUsed() {
    MemPool *pool = frontPool();
    const unsigned int now = pool->mCurrentAllocated[memory_internal::threadSlot(pool)].load(std::memory_order_acquire);
    return static_cast<int>(now - mStartBytes);
}

}  // namespace YULM

extern "C" {

void *YULM_Memory_allocC(int size, const char *file, int line) {
    return YULM::frontPool()->alloc(size, file, line, 0, false);
}

void *YULM_Memory_callocC(int size, const char *file, int line) {
    return YULM::frontPool()->calloc(size, file, line, 0);
}

void *YULM_Memory_reallocC(void *ptr, int size, const char *file, int line) {
    return YULM::frontPool()->realloc(ptr, size, file, line, 0);
}

void YULM_Memory_freeC(void *ptr, const char *file, int line) { YULM::frontPool()->free(ptr, file, line, 0); }

}  // extern "C"
