// Which lock a pool holds, and for how long, through the library's exported
// interface: useOwnLock's line, its results and what each failure leaves;
// a held shared mutex holding up default pools and no own-lock pool; the
// clearing and the system's release done after the lock is left; own-lock
// pools used from many threads. This program interposes
// pthread_mutexattr_settype, to make a mutex fail, and the raw memory calls
// of the default callbacks, to see which lock their caller holds.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recording_pool.h"
#include "support.h"
#include "yulm_memory.h"
#include "yulm_os.h"

namespace {
std::atomic<bool> gFailMutexType{false};

// The lock whose holding the raw memory calls note, and what they saw: 1
// held, 0 not, -1 no call.
std::atomic<YULM_OS_CRITICALSECTION *> gWatched{nullptr};
std::atomic<int> gAllocHeld{-1}, gReallocHeld{-1}, gFreeHeld{-1};

bool heldByCaller(YULM_OS_CRITICALSECTION *crit) {
    const pthread_mutex_t *m = reinterpret_cast<const pthread_mutex_t *>(crit);
    return __atomic_load_n(&m->__data.__owner, __ATOMIC_RELAXED) == static_cast<int>(syscall(SYS_gettid));
}

void note(std::atomic<int> &seen) {
    if (YULM_OS_CRITICALSECTION *crit = gWatched.load()) seen = heldByCaller(crit) ? 1 : 0;
}

template <typename F>
F next(const char *name) {
    void *symbol = dlsym(RTLD_NEXT, name);
    if (!symbol) std::abort();
    return reinterpret_cast<F>(symbol);
}
}  // namespace

// Every mutex of the process is made through here; while gFailMutexType is
// set the recursive type cannot be set, as on an OS that lacks it.
extern "C" int pthread_mutexattr_settype(pthread_mutexattr_t *attr, int type) {
    static auto real = next<int (*)(pthread_mutexattr_t *, int)>("pthread_mutexattr_settype");
    if (gFailMutexType.load()) return EINVAL;
    return real(attr, type);
}

extern "C" void *YULM_OS_Memory_Alloc(int size) {
    static auto real = next<void *(*)(int)>("YULM_OS_Memory_Alloc");
    note(gAllocHeld);
    return real(size);
}
extern "C" void *YULM_OS_Memory_Realloc(void *ptr, int size) {
    static auto real = next<void *(*)(void *, int)>("YULM_OS_Memory_Realloc");
    note(gReallocHeld);
    return real(ptr, size);
}
extern "C" void YULM_OS_Memory_Free(void *ptr) {
    static auto real = next<void (*)(void *)>("YULM_OS_Memory_Free");
    note(gFreeHeld);
    real(ptr);
}

namespace {

using testsupport::CountingStore;
using testsupport::StoreCallbacks;
using testsupport::eventually;
using YULM::MemPool;

constexpr uintptr_t kLine = 64;

std::vector<std::string> *gEvents = nullptr;

YULM_STATUS recordEvent(void *, unsigned int, void *text, void *size) {
    if (gEvents)
        gEvents->push_back(std::string(static_cast<const char *>(text)) + " " +
                           std::to_string(reinterpret_cast<intptr_t>(size)));
    return STATUS_OK;
}

// A thread that must end: one that does not within 20 s ends the program, so
// a deadlock is a result and not a hang.
void joinOrDie(std::thread &t, const std::atomic<bool> &done, const char *what) {
    if (!eventually([&] { return done.load(); }, 20000)) {
        std::fprintf(stderr, "%s did not finish: deadlock\n", what);
        std::_Exit(3);
    }
    t.join();
}

// The pool's three store callbacks; all null: a heap pool's own heap.
void useStore(MemPool &pool, const StoreCallbacks &store) {
    pool.mAlloc = store.alloc;
    pool.mRealloc = store.realloc;
    pool.mFree = store.free;
}
constexpr StoreCallbacks kHeapStore{nullptr, nullptr, nullptr};
constexpr StoreCallbacks kDefaultStore{YULM::Memory_DefaultMalloc, YULM::Memory_DefaultRealloc,
                                       YULM::Memory_DefaultFree};

// A callback pool on store, given a lock of its own when own, after a first
// call has made its lock: the lock it keeps from here on.
::testing::AssertionResult ready(MemPool &pool, const StoreCallbacks &store, bool own) {
    useStore(pool, store);
    if (own && pool.useOwnLock() != STATUS_OK) return ::testing::AssertionFailure() << "no own lock";
    pool.free(pool.alloc(0, "t", 1), "t", 2);
    return ::testing::AssertionSuccess();
}

// A heap-mode pool over a buffer of its own.
struct HeapPool {
    std::vector<unsigned char> buffer;
    MemPool pool;
    explicit HeapPool(int bytes = 1 << 20) : buffer(static_cast<size_t>(bytes) + 256) {
        if (pool.init(buffer.data(), static_cast<int>(buffer.size()), 4096) != STATUS_OK) std::abort();
        useStore(pool, kHeapStore);
    }
    ~HeapPool() { pool.close(); }
};

// The process-wide pool on the counting store: every block it hands out is
// one the store counts, so "nothing stays allocated" is held() as before.
class LockTest : public ::testing::Test {
protected:
    std::vector<std::string> events;
    testsupport::ProcessPool host{testsupport::kCountingStore, recordEvent, testsupport::kAllMemoryTypes};
    MemPool &process = host.pool;

    void SetUp() override {
        CountingStore::reset();
        gEvents = &events;
    }
    void TearDown() override {
        gEvents = nullptr;
        gFailMutexType = false;
    }
    unsigned int processBytes() const { return process.mCurrentAllocated[0].load(); }
};

// Serves a few calls of every kind; false if any fails or loses content.
bool serves(MemPool &pool) {
    char *a = static_cast<char *>(pool.alloc(100, "t", 1));
    char *b = static_cast<char *>(pool.calloc(300, "t", 2));
    if (!a || !b || b[0] != 0 || b[299] != 0) return false;
    std::memcpy(a, "kept", 5);
    a = static_cast<char *>(pool.realloc(a, 5000, "t", 3));
    const bool ok = a && std::strcmp(a, "kept") == 0;
    pool.free(a, "t", 4);
    pool.free(b, "t", 5);
    return ok && pool.mCurrentAllocated[0].load() == 0;
}

TEST_F(LockTest, OwnLockIsALineOfTheProcessPoolUntilClose) {
    struct Kind {
        const char *what;
        bool heap;
        bool used;  // a first call has made the shared lock already
    } kinds[] = {{"callback, fresh", false, false}, {"callback, used", false, true}, {"heap", true, true}};
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.what);
        std::vector<unsigned char> buffer(1 << 18);
        MemPool pool;
        if (k.heap) {
            ASSERT_EQ(pool.init(buffer.data(), static_cast<int>(buffer.size()), 4096), STATUS_OK);
            useStore(pool, kHeapStore);
        }
        if (k.used) pool.free(pool.alloc(8, "t", 1), "t", 2);
        EXPECT_EQ(pool.mCrit, k.used ? &gMemoryCrit : nullptr);
        const long held = CountingStore::held();
        const unsigned int bytes = processBytes();

        ASSERT_EQ(pool.useOwnLock(), STATUS_OK);
        YULM_OS_CRITICALSECTION *own = pool.mCrit;
        ASSERT_NE(own, nullptr);
        EXPECT_NE(own, &gMemoryCrit);
        EXPECT_TRUE(pool.mOwnLock);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(own) % kLine, 0u) << "the lock starts a line";
        EXPECT_EQ(CountingStore::held(), held + 1);
        EXPECT_EQ(processBytes(), bytes + 128u);
        EXPECT_TRUE(events.empty());

        // A second call changes nothing.
        EXPECT_EQ(pool.useOwnLock(), STATUS_OK);
        EXPECT_EQ(pool.mCrit, own);
        EXPECT_EQ(CountingStore::held(), held + 1);

        EXPECT_TRUE(serves(pool));
        EXPECT_EQ(pool.mCrit, own);

        // Another pool's lock is on a line of its own.
        MemPool other;
        ASSERT_EQ(other.useOwnLock(), STATUS_OK);
        EXPECT_NE(reinterpret_cast<uintptr_t>(other.mCrit) / kLine, reinterpret_cast<uintptr_t>(own) / kLine);
        other.close();

        // A new init gives it back and takes the shared mutex again; so does close.
        if (k.heap) {
            ASSERT_EQ(pool.init(buffer.data(), static_cast<int>(buffer.size()), 4096), STATUS_OK);
            EXPECT_EQ(pool.mCrit, &gMemoryCrit);
            EXPECT_FALSE(pool.mOwnLock);
            EXPECT_EQ(CountingStore::held(), held);
            ASSERT_EQ(pool.useOwnLock(), STATUS_OK);
        }
        pool.close();
        EXPECT_EQ(pool.mCrit, nullptr);
        EXPECT_FALSE(pool.mOwnLock);
        EXPECT_EQ(CountingStore::held(), held);
        EXPECT_EQ(processBytes(), bytes);
        pool.free(pool.alloc(8, "t", 3), "t", 4);
        EXPECT_EQ(pool.mCrit, &gMemoryCrit);
        pool.close();
    }
}

// A bitmap pool's lock is its own already (or, after a failed set-up, the
// shared one): the call leaves it as it is.
TEST_F(LockTest, BitmapPoolKeepsTheLockItHas) {
    std::vector<unsigned char> range(64 * 256);
    for (int failMutex = 0; failMutex < 2; ++failMutex) {
        SCOPED_TRACE(failMutex ? "set up without a mutex" : "set up with its own mutex");
        MemPool pool;
        gFailMutexType = failMutex != 0;
        EXPECT_EQ(pool.initCustom(range.data(), static_cast<int>(range.size()), 256),
                  failMutex ? STATUS_OUT_OF_MEMORY : STATUS_OK);
        gFailMutexType = false;
        YULM_OS_CRITICALSECTION *crit = pool.mCrit;
        const long held = CountingStore::held();
        EXPECT_EQ(pool.useOwnLock(), STATUS_OK);
        EXPECT_EQ(pool.mCrit, crit);
        EXPECT_FALSE(pool.mOwnLock);
        EXPECT_EQ(CountingStore::held(), held);
        pool.close();
    }
}

TEST_F(LockTest, FailuresLeaveTheLockItHadAndNothingAllocated) {
    YULM::Global noPool{};
    struct Case {
        const char *what;
        std::function<void()> arrange, undo;
        YULM_STATUS status;
        std::vector<std::string> events;
    } cases[] = {
        {"no Global", [] { YULM::gGlobal = nullptr; }, [&] { YULM::gGlobal = &host.global; },
         STATUS_INVALID_ARGUMENT, {}},
        {"a Global without a pool", [&] { YULM::gGlobal = &noPool; }, [&] { YULM::gGlobal = &host.global; },
         STATUS_INVALID_ARGUMENT, {}},
        {"the process pool cannot give the line", [] { CountingStore::refuse = true; },
         [] { CountingStore::refuse = false; }, STATUS_OUT_OF_MEMORY,
         {"../src/yulm_memory (291) 128"}},  // the text the host is told, as a literal
        {"the mutex cannot be made", [] { gFailMutexType = true; }, [] { gFailMutexType = false; },
         STATUS_OUT_OF_MEMORY, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HeapPool heap;
        ASSERT_EQ(heap.pool.mCrit, &gMemoryCrit);
        const long held = CountingStore::held();
        const unsigned int bytes = processBytes();
        events.clear();
        c.arrange();
        const YULM_STATUS status = heap.pool.useOwnLock();
        c.undo();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(heap.pool.mCrit, &gMemoryCrit);
        EXPECT_FALSE(heap.pool.mOwnLock);
        EXPECT_EQ(CountingStore::held(), held);
        EXPECT_EQ(processBytes(), bytes);
        EXPECT_EQ(events, c.events);
        EXPECT_TRUE(serves(heap.pool));
        // And it can still have one once the cause is gone.
        EXPECT_EQ(heap.pool.useOwnLock(), STATUS_OK);
        EXPECT_NE(heap.pool.mCrit, &gMemoryCrit);
    }
}

// The process-wide pool draws its own line from itself, and close gives the
// line back to its store before the callbacks are reset.
TEST_F(LockTest, ProcessPoolTakesItsLineFromItself) {
    ASSERT_EQ(process.useOwnLock(), STATUS_OK);
    EXPECT_NE(process.mCrit, &gMemoryCrit);
    EXPECT_EQ(CountingStore::held(), 1);
    void *p = YULM_Memory_allocC(64, "t", 1);
    ASSERT_NE(p, nullptr);
    YULM_Memory_freeC(p, "t", 2);
    process.close();
    EXPECT_EQ(process.mCrit, nullptr);
    EXPECT_FALSE(process.mOwnLock);
    EXPECT_EQ(CountingStore::held(), 0);
}

// While another thread holds the shared mutex, a default pool waits and an
// own-lock pool of either kind does not.
TEST_F(LockTest, HeldSharedMutexHoldsUpDefaultPoolsOnly) {
    HeapPool sharedHeap, ownHeap;
    MemPool ownCallback;
    ASSERT_EQ(ownHeap.pool.useOwnLock(), STATUS_OK);
    ASSERT_EQ(ownCallback.useOwnLock(), STATUS_OK);

    std::atomic<bool> holding{false}, release{false}, holderDone{false};
    std::thread holder([&] {
        YULM_OS_CriticalSection_Enter(&gMemoryCrit);
        holding = true;
        eventually([&] { return release.load(); }, 20000);
        YULM_OS_CriticalSection_Leave(&gMemoryCrit);
        holderDone = true;
    });
    ASSERT_TRUE(eventually([&] { return holding.load(); }, 20000));

    struct Worker {
        explicit Worker(MemPool *p) : pool(p) {}
        MemPool *pool;
        std::atomic<bool> done{false};
        std::thread thread;
    };
    Worker workers[] = {Worker(&ownHeap.pool), Worker(&ownCallback), Worker(&sharedHeap.pool)};
    for (Worker &w : workers) {
        w.thread = std::thread([&w] {
            void *p = w.pool->calloc(256, "t", 1);
            w.pool->free(p, "t", 2);
            w.done = true;
        });
    }
    EXPECT_TRUE(eventually([&] { return workers[0].done.load(); }, 10000)) << "own-lock heap pool waited";
    EXPECT_TRUE(eventually([&] { return workers[1].done.load(); }, 10000)) << "own-lock callback pool waited";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(workers[2].done.load()) << "a default pool ran while the shared mutex was held";
    release = true;
    joinOrDie(holder, holderDone, "holder");
    for (Worker &w : workers) joinOrDie(w.thread, w.done, "worker");
    ownCallback.close();
}

// A store whose blocks put the header at the end of a writable page and the
// caller's bytes on a protected page after it: the first write to those bytes
// traps, and notes whether the writing thread then held the pool's lock.
struct Trap {
    char *map = nullptr;
    size_t page = 0;
    YULM_OS_CRITICALSECTION *lock = nullptr;
    volatile sig_atomic_t faults = 0;
    volatile sig_atomic_t lockHeld = -1;
};
Trap gTrap;

void onTrap(int, siginfo_t *info, void *) {
    char *at = static_cast<char *>(info->si_addr);
    if (at < gTrap.map + gTrap.page || at >= gTrap.map + 2 * gTrap.page) {
        signal(SIGSEGV, SIG_DFL);  // not ours: fault again, and die of it
        return;
    }
    if (gTrap.faults++ == 0) gTrap.lockHeld = heldByCaller(gTrap.lock);
    mprotect(gTrap.map + gTrap.page, gTrap.page, PROT_READ | PROT_WRITE);
}

void *trapAlloc(unsigned int size, unsigned int) {
    if (size > gTrap.page + YULM::MEMPOOL_HEADER_SIZE) return nullptr;
    return gTrap.map + gTrap.page - YULM::MEMPOOL_HEADER_SIZE;
}
void *trapRealloc(void *, unsigned int, unsigned int) { return nullptr; }
void trapFree(void *, unsigned int) {}

TEST_F(LockTest, ClearingRunsAfterTheLockIsLeft) {
    gTrap.page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, 2 * gTrap.page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    gTrap.map = static_cast<char *>(map);
    struct sigaction trap {}, saved {};
    trap.sa_sigaction = onTrap;
    trap.sa_flags = SA_SIGINFO;
    sigemptyset(&trap.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &trap, &saved), 0);
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "own lock" : "shared lock");
        MemPool pool;
        ASSERT_TRUE(ready(pool, {trapAlloc, trapRealloc, trapFree}, own));
        gTrap.lock = pool.mCrit;
        ASSERT_EQ(mprotect(gTrap.map + gTrap.page, gTrap.page, PROT_NONE), 0);
        gTrap.faults = 0;
        gTrap.lockHeld = -1;
        const int size = static_cast<int>(gTrap.page) / 2;
        unsigned char *p = static_cast<unsigned char *>(pool.calloc(size, "t", 3));
        ASSERT_EQ(p, reinterpret_cast<unsigned char *>(gTrap.map + gTrap.page));
        EXPECT_EQ(gTrap.faults, 1);
        EXPECT_EQ(gTrap.lockHeld, 0) << "cleared while holding the pool's lock";
        int nonZero = 0;
        for (int i = 0; i < size; ++i) nonZero += p[i] != 0;
        EXPECT_EQ(nonZero, 0);
        EXPECT_EQ(pool.mCurrentAllocated[0].load(), static_cast<unsigned int>(size));
        pool.free(p, "t", 4);
        pool.close();
    }
    sigaction(SIGSEGV, &saved, nullptr);
    munmap(map, 2 * gTrap.page);
}

// The default callbacks' allocation and resize run inside the pool's lock,
// their release after it; an owner's callbacks run inside, all three.
std::atomic<int> gOwnerAllocHeld{-1}, gOwnerReallocHeld{-1}, gOwnerFreeHeld{-1};
void *ownerAlloc(unsigned int size, unsigned int) {
    note(gOwnerAllocHeld);
    return std::malloc(size);
}
void *ownerRealloc(void *ptr, unsigned int size, unsigned int) {
    note(gOwnerReallocHeld);
    return std::realloc(ptr, size);
}
void ownerFree(void *ptr, unsigned int) {
    note(gOwnerFreeHeld);
    std::free(ptr);
}

TEST_F(LockTest, OnlyTheSystemsReleaseRunsOutsideTheLock) {
    for (bool own : {false, true}) {
        for (bool owners : {false, true}) {
            SCOPED_TRACE(testing::Message() << (own ? "own lock, " : "shared lock, ")
                                            << (owners ? "owner's callbacks" : "default callbacks"));
            MemPool pool;
            ASSERT_TRUE(ready(pool, owners ? StoreCallbacks{ownerAlloc, ownerRealloc, ownerFree} : kDefaultStore, own));
            for (auto *seen : {&gAllocHeld, &gReallocHeld, &gFreeHeld, &gOwnerAllocHeld, &gOwnerReallocHeld,
                               &gOwnerFreeHeld})
                *seen = -1;
            gWatched = pool.mCrit;
            void *p = pool.alloc(1 << 20, "t", 3);
            p = pool.realloc(p, 2 << 20, "t", 4);
            ASSERT_NE(p, nullptr);
            pool.free(p, "t", 5);
            gWatched = nullptr;
            EXPECT_EQ((owners ? gOwnerAllocHeld : gAllocHeld).load(), 1);
            EXPECT_EQ((owners ? gOwnerReallocHeld : gReallocHeld).load(), 1);
            EXPECT_EQ((owners ? gOwnerFreeHeld : gFreeHeld).load(), owners ? 1 : 0);
            EXPECT_EQ(pool.mCurrentAllocated[0].load(), 0u);
            pool.close();
        }
    }
}

// Two own-lock heap pools, every thread on both, blocks freed by other
// threads than their makers: contents and tallies come out exact, and the
// thread sanitizer sees every heap access ordered by the pools' own locks.
TEST_F(LockTest, TwoOwnLockPoolsFromManyThreads) {
    HeapPool pools[2];
    for (HeapPool &h : pools) ASSERT_EQ(h.pool.useOwnLock(), STATUS_OK);
    const int threads = 8;
    const int rounds = testsupport::sanitized() ? 300 : 3000;
    struct Block {
        unsigned char *p;
        int size, pool;
        unsigned char mark;
    };
    std::mutex exchangeLock;
    std::vector<Block> exchange;
    std::atomic<int> bad{0};
    auto release = [&](const Block &b) {
        for (int i = 0; i < b.size; ++i)
            if (b.p[i] != b.mark) {
                ++bad;
                break;
            }
        pools[b.pool].pool.free(b.p, "t", 2);
    };
    std::vector<std::thread> workers;
    const uint32_t seed = testsupport::seed(0x0A11C0C5u);
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            testsupport::Rng rng(seed + static_cast<uint32_t>(t));
            for (int r = 0; r < rounds; ++r) {
                const int which = static_cast<int>(rng.below(2));
                const int size = 1 + static_cast<int>(rng.below(600));
                const bool clear = rng.below(4) == 0;
                unsigned char *p = static_cast<unsigned char *>(pools[which].pool.alloc(size, "t", 1, 0, clear));
                if (!p) {
                    ++bad;
                    continue;
                }
                if (clear && p[size - 1] != 0) ++bad;
                const unsigned char mark = static_cast<unsigned char>(t * 31 + r);
                std::memset(p, mark, static_cast<size_t>(size));
                Block theirs{nullptr, 0, 0, 0};
                {
                    std::lock_guard<std::mutex> lock(exchangeLock);
                    exchange.push_back({p, size, which, mark});
                    if (exchange.size() > 16) {
                        const size_t k = rng.below(static_cast<uint32_t>(exchange.size()));
                        theirs = exchange[k];
                        exchange[k] = exchange.back();
                        exchange.pop_back();
                    }
                }
                if (theirs.p) release(theirs);
            }
        });
    }
    for (std::thread &w : workers) w.join();
    for (const Block &b : exchange) release(b);
    EXPECT_EQ(bad.load(), 0);
    for (HeapPool &h : pools)
        for (int i = 0; i < 33; ++i) EXPECT_EQ(h.pool.mCurrentAllocated[i].load(), 0u) << i;
}

}  // namespace
