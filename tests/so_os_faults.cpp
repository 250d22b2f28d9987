// The OS layer when a C-library call it makes fails or must not be made. This
// program defines pthread_mutexattr_settype, pthread_mutex_init and realloc
// itself: the library's references bind to these definitions, which pass every
// call on to the next one (the C library's, or a sanitizer's) unless a test
// has armed them, and count the realloc calls they see.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "recording_pool.h"
#include "yulm_memory.h"
#include "yulm_os.h"

namespace {

std::atomic<bool> gFailAttrType{false}, gFailMutexInit{false};
std::atomic<int> gReallocCalls{0};

template <class Fn> Fn next(const char *name) {
    void *p = dlsym(RTLD_NEXT, name);
    Fn fn;
    std::memcpy(&fn, &p, sizeof p);
    return fn;
}

using AttrTypeFn = int (*)(pthread_mutexattr_t *, int);
using MutexInitFn = int (*)(pthread_mutex_t *, const pthread_mutexattr_t *);
using ReallocFn = void *(*)(void *, size_t);
// Looked up before main: the loader itself may call realloc, which must not
// find this program still looking its own up.
AttrTypeFn gNextAttrType;
MutexInitFn gNextMutexInit;
ReallocFn gNextRealloc;
__attribute__((constructor(101))) void lookUpTheNextDefinitions() {
    gNextAttrType = next<AttrTypeFn>("pthread_mutexattr_settype");
    gNextMutexInit = next<MutexInitFn>("pthread_mutex_init");
    gNextRealloc = next<ReallocFn>("realloc");
}

}  // namespace

extern "C" {

int pthread_mutexattr_settype(pthread_mutexattr_t *attr, int type) {
    if (gFailAttrType) return EINVAL;
    if (!gNextAttrType) lookUpTheNextDefinitions();
    return gNextAttrType(attr, type);
}

int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr) {
    if (gFailMutexInit) return ENOMEM;
    if (!gNextMutexInit) lookUpTheNextDefinitions();
    return gNextMutexInit(mutex, attr);
}

void *realloc(void *ptr, size_t size) {
    ++gReallocCalls;
    if (!gNextRealloc) lookUpTheNextDefinitions();
    return gNextRealloc(ptr, size);
}

}  // extern "C"

namespace {

using Store = testsupport::CountingStore;

// Either failure of the mutex's set-up gives the pool's block back: the
// pool's tally and its store end where they began, and the slot is untouched.
TEST(OsFaults, FailedMutexSetUpLeavesNoPoolMemory) {
    struct Case { const char *what; std::atomic<bool> *fail; };
    const Case cases[] = {{"the recursive type", &gFailAttrType}, {"the initialisation", &gFailMutexInit}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Store::reset();
        testsupport::ProcessPool host{testsupport::kCountingStore};
        YULM_OS_CRITICALSECTION *const sentinel = reinterpret_cast<YULM_OS_CRITICALSECTION *>(0x40);
        YULM_OS_CRITICALSECTION *crit = sentinel;
        *c.fail = true;
        const YULM_STATUS st = YULM_OS_CriticalSection_Create(&crit, false);
        *c.fail = false;
        EXPECT_EQ(st, STATUS_OUT_OF_MEMORY);
        EXPECT_EQ(crit, sentinel);
        EXPECT_EQ(Store::allocs, 1) << "the mutex object was not drawn from the pool";
        EXPECT_EQ(host.pool.mCurrentAllocated[0].load(), 0u);
        EXPECT_EQ(Store::held(), 0);

        // The same pool, nothing armed: the block shows in the tally while held.
        ASSERT_EQ(YULM_OS_CriticalSection_Create(&crit, false), STATUS_OK);
        EXPECT_GT(host.pool.mCurrentAllocated[0].load(), 0u);
        EXPECT_EQ(YULM_OS_CriticalSection_Free(crit), STATUS_OK);
        EXPECT_EQ(host.pool.mCurrentAllocated[0].load(), 0u);
    }
}

// A negative size never reaches the C library, whose older versions may take
// the huge unsigned size it converts to; a valid one does, once.
TEST(OsFaults, NegativeReallocMakesNoCall) {
    gReallocCalls = 0;
    YULM_OS_Memory_Free(YULM_OS_Memory_Realloc(nullptr, 8));
    if (gReallocCalls.load() == 0) GTEST_SKIP() << "the library's realloc calls bypass this program here (valgrind)";
    char *p = static_cast<char *>(YULM_OS_Memory_Alloc(16));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "0123456789abcdef", 16);
    gReallocCalls = 0;
    for (int bad : {-1, -4096, INT_MIN}) {
        EXPECT_EQ(YULM_OS_Memory_Realloc(p, bad), nullptr) << bad;
    }
    EXPECT_EQ(gReallocCalls.load(), 0);
    EXPECT_EQ(std::memcmp(p, "0123456789abcdef", 16), 0);
    p = static_cast<char *>(YULM_OS_Memory_Realloc(p, 64));
    EXPECT_EQ(gReallocCalls.load(), 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, "0123456789abcdef", 16), 0);
    YULM_OS_Memory_Free(p);
}

}  // namespace
