// The process-wide pool for tests of the exported interface: a Global record
// and its MemPool behind YULM::gGlobal for the object's lifetime, closed and
// the previous record put back when it goes. The store callbacks are the
// test's choice (CountingStore, or the pool's defaults); the event callback
// and the type mask too. Declare it after whatever its callbacks write into.
#ifndef YULM_TEST_RECORDING_POOL_H
#define YULM_TEST_RECORDING_POOL_H

#include <atomic>
#include <cstdlib>

#include "yulm_memory.h"
#include "yulm_types.h"

namespace testsupport {

// Store callbacks over malloc that count the blocks they hand out and take
// back, and refuse every allocation while refuse is set. Safe from any thread.
struct CountingStore {
    static inline std::atomic<int> allocs{0}, frees{0};
    static inline std::atomic<bool> refuse{false};

    static void reset() {
        allocs = 0;
        frees = 0;
        refuse = false;
    }
    // Blocks handed out and not yet back.
    static long held() { return long(allocs.load()) - long(frees.load()); }

    static void *alloc(unsigned int size, unsigned int) {
        if (refuse) return nullptr;
        void *p = std::malloc(size);
        if (p) ++allocs;
        return p;
    }
    static void *realloc(void *ptr, unsigned int size, unsigned int) { return std::realloc(ptr, size); }
    static void free(void *ptr, unsigned int) {
        ++frees;
        std::free(ptr);
    }
};

struct StoreCallbacks {
    YULM_MEMORY_ALLOC_CALLBACK alloc;
    YULM_MEMORY_REALLOC_CALLBACK realloc;
    YULM_MEMORY_FREE_CALLBACK free;
};
inline constexpr StoreCallbacks kCountingStore{CountingStore::alloc, CountingStore::realloc, CountingStore::free};

// Every flag reaches the store as the caller passed it.
constexpr unsigned int kAllMemoryTypes = 0xFFFFFFFFu;

class ProcessPool {
public:
    YULM::Global global{};
    YULM::MemPool pool;

    // The pool's default callbacks.
    explicit ProcessPool(YULM_SYSTEM_CALLBACK events = nullptr, unsigned int typeMask = 0) : mSaved(YULM::gGlobal) {
        global.mMemPool = &pool;
        global.mSystemCallback = events;
        global.mMemoryTypeMask = typeMask;
        YULM::gGlobal = &global;
    }
    explicit ProcessPool(const StoreCallbacks &store, YULM_SYSTEM_CALLBACK events = nullptr, unsigned int typeMask = 0)
        : ProcessPool(events, typeMask) {
        pool.mAlloc = store.alloc;
        pool.mRealloc = store.realloc;
        pool.mFree = store.free;
    }
    ~ProcessPool() {
        pool.close();
        YULM::gGlobal = mSaved;
    }
    ProcessPool(const ProcessPool &) = delete;
    ProcessPool &operator=(const ProcessPool &) = delete;

private:
    YULM::Global *mSaved;
};

}  // namespace testsupport

#endif
