// MemPool's core in callback and heap mode through the library's exported
// interface: what the user callbacks receive (header included, flags masked),
// the header and tallies, thread slots with real threads, the failure report
// to the host, init's arguments and alignment, and close's exact resets.
// Each test sets up its own process-wide pool behind YULM::gGlobal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recording_pool.h"
#include "staggered_threads.h"
#include "support.h"
#include "yulm_memory.h"
#include "yulm_os.h"

namespace {

using YULM::MemBlockHeader;
using YULM::MemPool;

const unsigned int kSecondary = YULM::MEMORY_TYPE_SECONDARY;
const uint8_t kFresh = 0xCC;  // what the recording store fills new bytes with
const int kGuard = 16;        // bytes past every block the store hands out, left kFresh

MemBlockHeader *headerOf(void *p) { return reinterpret_cast<MemBlockHeader *>(p) - 1; }

// A recording backing store for the pool under test: every call with its
// arguments and the header as it stood, blocks filled with kFresh and
// followed by a guard, and a switch that makes the next call fail.
struct Store {
    struct Call {
        char op;  // 'a' alloc, 'r' realloc, 'f' free
        unsigned int size;
        unsigned int flags;
        void *ptr;
        MemBlockHeader header;  // realloc and free: the header handed over
    };
    std::vector<Call> calls;
    bool failNext = false;
};
Store *gStore = nullptr;

void *storeAlloc(unsigned int size, unsigned int flags) {
    gStore->calls.push_back({'a', size, flags, nullptr, {}});
    if (gStore->failNext) {
        gStore->failNext = false;
        return nullptr;
    }
    void *b = std::malloc(size + kGuard);
    std::memset(b, kFresh, size + kGuard);
    gStore->calls.back().ptr = b;
    return b;
}

void *storeRealloc(void *ptr, unsigned int size, unsigned int flags) {
    gStore->calls.push_back({'r', size, flags, ptr, *static_cast<MemBlockHeader *>(ptr)});
    if (gStore->failNext) {
        gStore->failNext = false;
        return nullptr;
    }
    return std::realloc(ptr, size + kGuard);
}

void storeFree(void *ptr, unsigned int flags) {
    gStore->calls.push_back({'f', 0, flags, ptr, *static_cast<MemBlockHeader *>(ptr)});
    std::free(ptr);
}

struct Event {
    std::string text;
    intptr_t size;
};
std::vector<Event> *gEvents = nullptr;

YULM_STATUS recordEvent(void *first, unsigned int event, void *value1, void *value2) {
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(event, 1u);
    gEvents->push_back({static_cast<const char *>(value1), reinterpret_cast<intptr_t>(value2)});
    return STATUS_OK;
}

// The process-wide pool (default callbacks) and the pool under test on the
// recording store.
class PoolTest : public ::testing::Test {
protected:
    Store store;
    std::vector<Event> events;
    testsupport::ProcessPool host{recordEvent, testsupport::kAllMemoryTypes};
    YULM::Global &global = host.global;
    MemPool &process = host.pool;
    MemPool pool;

    void SetUp() override {
        gStore = &store;
        gEvents = &events;
        useStore(pool);
    }
    void TearDown() override {
        pool.close();
        gStore = nullptr;
        gEvents = nullptr;
    }
    static void useStore(MemPool &p) {
        p.mAlloc = storeAlloc;
        p.mRealloc = storeRealloc;
        p.mFree = storeFree;
    }
    unsigned int myId() {
        unsigned int id = 0;
        YULM_OS_Thread_GetCurrentID(&id);
        return id;
    }
};

using testsupport::runStaggered;

TEST_F(PoolTest, NewPoolStartsInCallbackModeAndServesAtOnce) {
    MemPool fresh;
    EXPECT_EQ(fresh.mAlloc, &YULM::Memory_DefaultMalloc);
    EXPECT_EQ(fresh.mRealloc, &YULM::Memory_DefaultRealloc);
    EXPECT_EQ(fresh.mFree, &YULM::Memory_DefaultFree);
    EXPECT_EQ(fresh.mBitmap, nullptr);
    EXPECT_EQ(fresh.mBase, nullptr);
    EXPECT_FALSE(fresh.mCustom);
    EXPECT_EQ(fresh.mHeap, nullptr);
    EXPECT_EQ(fresh.mCrit, nullptr);
    for (int i = 0; i < 33; ++i) EXPECT_EQ(fresh.mCurrentAllocated[i].load(), 0u) << i;
    for (int i = 0; i < 32; ++i) EXPECT_EQ(fresh.mThreadID[i].load(), 0u) << i;
    EXPECT_EQ(fresh.mSize | fresh.mNumBlocks | fresh.mBlocksUsed | fresh.mBlocksUsedMax | fresh.mPeakBlockBytes |
                  fresh.mPeakBlockWaste | fresh.mFirstFree | fresh.mBlockSize,
              0);
    EXPECT_EQ(fresh.mPeakAllocated | fresh.mPeakSecondary | fresh.mCurrentSecondary, 0u);

    char *p = static_cast<char *>(fresh.alloc(100, "t", 1));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(fresh.mCrit, &gMemoryCrit);  // the first call made the lock, with the memory flag
    std::memset(p, 0x5A, 100);
    EXPECT_EQ(fresh.getSize(p, "t", 2), 100);
    p = static_cast<char *>(fresh.realloc(p, 5000, "t", 3));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[99], 0x5A);
    EXPECT_EQ(fresh.mCurrentAllocated[0].load(), 5000u);
    fresh.free(p, "t", 4);
    EXPECT_EQ(fresh.mCurrentAllocated[0].load(), 0u);
    EXPECT_EQ(fresh.mPeakAllocated, 5000u);
    fresh.close();

    // The defaults forward to raw memory and ignore the flags.
    void *raw = YULM::Memory_DefaultMalloc(64, 0xFFFFFFFFu);
    ASSERT_NE(raw, nullptr);
    std::memset(raw, 1, 64);
    raw = YULM::Memory_DefaultRealloc(raw, 128, kSecondary);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(static_cast<char *>(raw)[63], 1);
    YULM::Memory_DefaultFree(raw, 7);
}

TEST_F(PoolTest, AllocHandsTheStoreTheHeaderAndBooksTheCaller) {
    global.mMemoryTypeMask = 0x0000FFFFu;
    char *p = static_cast<char *>(pool.alloc(100, "t", 1, 0x00010003u));
    ASSERT_EQ(store.calls.size(), 1u);
    EXPECT_EQ(store.calls[0].size, 116u);
    EXPECT_EQ(store.calls[0].flags, 0x0003u);
    EXPECT_EQ(p, static_cast<char *>(store.calls[0].ptr) + 16);
    EXPECT_EQ(pool.getSize(p, "t", 2), 100);

    const MemBlockHeader *h = headerOf(p);
    EXPECT_EQ(h->size, 100);
    EXPECT_EQ(h->numBlocks, 0);
    EXPECT_EQ(h->threadSlot, 1);
    EXPECT_EQ(pool.mThreadID[1].load(), myId());
    EXPECT_EQ(pool.mCurrentAllocated[0].load(), 100u);
    EXPECT_EQ(pool.mCurrentAllocated[1].load(), 100u);
    EXPECT_EQ(pool.mPeakAllocated, 100u);
    EXPECT_EQ(pool.mBlocksUsed, 0);
    EXPECT_EQ(pool.mBlocksUsedMax, 0);

    pool.free(p, "t", 3, 0x00020001u);
    ASSERT_EQ(store.calls.size(), 2u);
    EXPECT_EQ(store.calls[1].op, 'f');
    EXPECT_EQ(store.calls[1].ptr, h);
    EXPECT_EQ(store.calls[1].flags, 0x0001u);
    EXPECT_EQ(store.calls[1].header.threadSlot, 0);  // already released when the store sees it
    EXPECT_EQ(store.calls[1].header.size, 100);
    EXPECT_EQ(pool.mCurrentAllocated[0].load(), 0u);
    EXPECT_EQ(pool.mCurrentAllocated[1].load(), 0u);
    EXPECT_EQ(pool.mPeakAllocated, 100u);
    EXPECT_TRUE(events.empty());
}

// alloc masks the flags before it reads bit 22; free reads bit 22 as the
// caller passed it and masks only what goes to the store.
TEST_F(PoolTest, SecondaryTallyFollowsTheMaskingOrder) {
    struct Case {
        unsigned int flags, mask;
        unsigned int storeFlags;      // what alloc and free hand the store
        unsigned int primary, secondary;          // after alloc
        unsigned int primaryAfter, secondaryAfter;  // after free with the same flags
    } cases[] = {
        {0, 0xFFFFFFFFu, 0, 100, 0, 0, 0},
        {kSecondary, 0xFFFFFFFFu, kSecondary, 0, 100, 0, 0},
        {kSecondary | 5, kSecondary, kSecondary, 0, 100, 0, 0},
        // Masked away at alloc: booked as primary, yet free takes it out of the secondary tally.
        {kSecondary, 0, 0, 100, 0, 100, 0u - 100u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << std::hex << c.flags << " mask " << c.mask);
        pool.close();
        useStore(pool);
        pool.mCurrentSecondary = 0;
        pool.mPeakSecondary = 0;
        store.calls.clear();
        global.mMemoryTypeMask = c.mask;
        void *p = pool.alloc(100, "t", 1, c.flags);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(store.calls.back().flags, c.storeFlags);
        EXPECT_EQ(pool.mCurrentAllocated[0].load(), c.primary);
        EXPECT_EQ(pool.mCurrentAllocated[1].load(), c.primary);
        EXPECT_EQ(pool.mCurrentSecondary, c.secondary);
        EXPECT_EQ(pool.mPeakSecondary, c.secondary);
        EXPECT_EQ(pool.mPeakAllocated, c.primary);
        pool.free(p, "t", 2, c.flags);
        EXPECT_EQ(store.calls.back().flags, c.storeFlags);
        EXPECT_EQ(pool.mCurrentAllocated[0].load(), c.primaryAfter);
        EXPECT_EQ(pool.mCurrentSecondary, c.secondaryAfter);
    }
}

TEST_F(PoolTest, CallocClearsExactlyTheAskedSize) {
    for (int size : {0, 1, 15, 100, 4097}) {
        SCOPED_TRACE(size);
        store.calls.clear();
        unsigned char *p = static_cast<unsigned char *>(pool.calloc(size, "t", 1, 0));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(store.calls[0].size, static_cast<unsigned int>(size) + 16u);
        int wrong = 0;
        for (int i = 0; i < size; ++i) wrong += p[i] != 0;
        EXPECT_EQ(wrong, 0);
        for (int i = 0; i < kGuard; ++i) EXPECT_EQ(p[size + i], kFresh) << "guard byte " << i;
        // blockIndex is not written outside bitmap mode, and the header is not cleared.
        uint32_t blockIndexWord;
        std::memcpy(&blockIndexWord, &headerOf(p)->blockIndex, 4);
        EXPECT_EQ(blockIndexWord, 0xCCCCCCCCu);
        pool.free(p, "t", 2);
    }
    // A plain alloc clears nothing.
    unsigned char *q = static_cast<unsigned char *>(pool.alloc(8, "t", 3));
    EXPECT_EQ(q[0], kFresh);
    EXPECT_EQ(q[7], kFresh);
    pool.free(q, "t", 4);
}

TEST_F(PoolTest, ReallocOfNullIsAPlainAlloc) {
    unsigned char *p = static_cast<unsigned char *>(pool.realloc(nullptr, 40, "t", 1, kSecondary | 1));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(store.calls.size(), 1u);
    EXPECT_EQ(store.calls[0].op, 'a');
    EXPECT_EQ(store.calls[0].size, 56u);
    EXPECT_EQ(store.calls[0].flags, 0u);  // the flags are not passed on
    EXPECT_EQ(pool.mCurrentAllocated[0].load(), 40u);
    EXPECT_EQ(pool.mCurrentSecondary, 0u);
    EXPECT_EQ(p[39], kFresh);  // not cleared
    pool.free(p, "t", 2);
}

// The block moves to the slot of the thread that resizes; realloc books in
// the primary tally whatever the flags.
TEST_F(PoolTest, ReallocRebooksIntoTheResizingThreadsSlot) {
    global.mMemoryTypeMask = 0xFFu;
    char *p = static_cast<char *>(pool.alloc(100, "t", 1));
    std::memcpy(p, "content", 8);
    char *q = nullptr;
    std::thread other([&] { q = static_cast<char *>(pool.realloc(p, 200, "t", 2, kSecondary | 0x3u)); });
    other.join();
    ASSERT_NE(q, nullptr);
    const Store::Call &r = store.calls.back();
    EXPECT_EQ(r.op, 'r');
    EXPECT_EQ(r.ptr, static_cast<void *>(headerOf(p)));
    EXPECT_EQ(r.size, 216u);
    EXPECT_EQ(r.flags, 0x3u);
    EXPECT_EQ(r.header.size, 100);
    EXPECT_EQ(r.header.threadSlot, 1);
    EXPECT_STREQ(q, "content");
    EXPECT_EQ(headerOf(q)->size, 200);
    EXPECT_EQ(headerOf(q)->threadSlot, 2);
    EXPECT_EQ(pool.mCurrentAllocated[0].load(), 200u);
    EXPECT_EQ(pool.mCurrentAllocated[1].load(), 0u);
    EXPECT_EQ(pool.mCurrentAllocated[2].load(), 200u);
    EXPECT_EQ(pool.mCurrentSecondary, 0u);
    EXPECT_EQ(pool.mPeakAllocated, 200u);

    q = static_cast<char *>(pool.realloc(q, 50, "t", 3));
    EXPECT_EQ(headerOf(q)->threadSlot, 1);
    EXPECT_EQ(pool.mCurrentAllocated[1].load(), 50u);
    EXPECT_EQ(pool.mCurrentAllocated[2].load(), 0u);
    EXPECT_EQ(pool.mPeakAllocated, 200u);
    pool.free(q, "t", 4);
}

TEST_F(PoolTest, FailedReallocKeepsTheOldBlockAndTheTallies) {
    char *p = static_cast<char *>(pool.alloc(100, "t", 1));
    std::memcpy(p, "kept", 5);
    store.failNext = true;
    EXPECT_EQ(pool.realloc(p, 300, "r.cpp", 9), nullptr);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "r.cpp (9)");
    EXPECT_EQ(events[0].size, 300);
    EXPECT_STREQ(p, "kept");
    EXPECT_EQ(headerOf(p)->size, 100);
    EXPECT_EQ(headerOf(p)->threadSlot, 1);
    EXPECT_EQ(pool.getSize(p, "t", 2), 100);
    EXPECT_EQ(pool.mCurrentAllocated[0].load(), 100u);
    EXPECT_EQ(pool.mCurrentAllocated[1].load(), 100u);
    EXPECT_EQ(pool.mPeakAllocated, 100u);
    pool.free(p, "t", 3);
    EXPECT_EQ(pool.mCurrentAllocated[0].load(), 0u);
}

TEST_F(PoolTest, FailedAllocIsReportedWithFileLineAndAskedSize) {
    const std::string longName(300, 'x');
    struct Case {
        std::string file;
        int line;
        int size;
        std::string text;
    } cases[] = {
        {"a", 7, 64, "a (7)"},
        {"../src/deep/name.cpp", -3, 0, "../src/deep/name.cpp (-3)"},
        {longName, 12, 1 << 30, longName.substr(0, 255)},  // 256 bytes, terminator included
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 30));
        events.clear();
        store.failNext = true;
        EXPECT_EQ(pool.alloc(c.size, c.file.c_str(), c.line), nullptr);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].text, c.text);
        EXPECT_EQ(events[0].size, c.size);
        EXPECT_EQ(pool.mCurrentAllocated[0].load(), 0u);
        EXPECT_EQ(pool.mPeakAllocated, 0u);
    }
    // A negative size cannot be met: reported, and the store is not asked.
    events.clear();
    store.calls.clear();
    EXPECT_EQ(pool.alloc(-5, "neg", 1), nullptr);
    EXPECT_TRUE(store.calls.empty());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].size, -5);
    // Without a system callback the failure is silent.
    global.mSystemCallback = nullptr;
    events.clear();
    store.failNext = true;
    EXPECT_EQ(pool.alloc(64, "a", 7), nullptr);
    EXPECT_TRUE(events.empty());
}

TEST_F(PoolTest, NullPointerFreeAndGetSizeDoNothing) {
    pool.free(nullptr, "t", 1);
    EXPECT_EQ(pool.getSize(nullptr, "t", 2), 0);
    EXPECT_TRUE(store.calls.empty());
}

// Slots 1..31 go to the first 31 threads in order; every later thread books
// into the shared slot 32, at every call.
TEST_F(PoolTest, ThirtyOneThreadSlotsThenTheSharedSlot) {
    const int threads = 34;
    std::vector<int> first(threads), second(threads);
    std::vector<unsigned int> ids(threads);
    std::vector<void *> blocks;
    std::mutex blocksLock;
    for (int i = 1; i <= 31; ++i) pool.mCurrentAllocated[i] = 1000u;  // stale: a claim starts its slot at 0
    runStaggered(threads, [&](int k) {
        YULM_OS_Thread_GetCurrentID(&ids[k]);
        void *a = pool.alloc(10, "t", 1);
        void *b = pool.alloc(1, "t", 2);
        first[k] = headerOf(a)->threadSlot;
        second[k] = headerOf(b)->threadSlot;
        std::lock_guard<std::mutex> lock(blocksLock);
        blocks.push_back(a);
        blocks.push_back(b);
    });
    for (int k = 0; k < threads; ++k) {
        const int expect = k < 31 ? k + 1 : 32;
        EXPECT_EQ(first[k], expect) << "thread " << k;
        EXPECT_EQ(second[k], expect) << "thread " << k;
        if (k < 31) {
            EXPECT_EQ(pool.mThreadID[k + 1].load(), ids[k]);
            EXPECT_EQ(pool.mCurrentAllocated[k + 1].load(), 11u);
        }
    }
    EXPECT_EQ(pool.mCurrentAllocated[32].load(), 3u * 11u);
    EXPECT_EQ(pool.mCurrentAllocated[0].load(), static_cast<unsigned int>(threads) * 11u);
    for (void *b : blocks) pool.free(b, "t", 3);  // any thread may release
    for (int i = 0; i < 33; ++i) EXPECT_EQ(pool.mCurrentAllocated[i].load(), 0u) << i;
}

// Two threads making a fresh pool's very first calls at once: one lock.
TEST_F(PoolTest, FirstCallsRacingCreateOneLock) {
    const int rounds = testsupport::sanitized() ? 20 : 200;
    for (int round = 0; round < rounds; ++round) {
        MemPool fresh;
        std::atomic<int> ready{0};
        void *got[2] = {nullptr, nullptr};
        auto body = [&](int k) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            got[k] = fresh.alloc(32, "t", 1);
        };
        std::thread a(body, 0), b(body, 1);
        a.join();
        b.join();
        ASSERT_NE(got[0], nullptr);
        ASSERT_NE(got[1], nullptr);
        EXPECT_EQ(fresh.mCrit, &gMemoryCrit);
        EXPECT_EQ(fresh.mCurrentAllocated[0].load(), 64u);
        fresh.free(got[0], "t", 2);
        fresh.free(got[1], "t", 3);
        fresh.close();
    }
}

// Fields close resets, and the ones it must leave alone.
TEST_F(PoolTest, CloseResetsExactlyItsFields) {
    MemPool p;
    unsigned char notABitmap[4];
    p.mBitmap = notABitmap;  // not in bitmap mode: close must not release it
    p.mBase = notABitmap;
    p.mCustom = false;
    p.mSize = 11;
    p.mNumBlocks = 12;
    p.mBlocksUsed = 13;
    p.mBlocksUsedMax = 14;
    for (int i = 0; i < 33; ++i) p.mCurrentAllocated[i] = 100u + i;
    for (int i = 0; i < 32; ++i) p.mThreadID[i] = 200u + i;
    p.mPeakAllocated = 15;
    p.mPeakSecondary = 16;
    p.mCurrentSecondary = 17;
    p.mPeakBlockBytes = 18;
    p.mPeakBlockWaste = 19;
    p.mFirstFree = 20;
    useStore(p);
    int heapStandIn = 0;
    p.mHeap = &heapStandIn;
    p.mBlockSize = 21;
    ASSERT_EQ(YULM_OS_CriticalSection_Create(&p.mCrit, false), STATUS_OK);  // drawn from the process pool
    const unsigned int processBefore = process.mCurrentAllocated[0].load();
    ASSERT_GT(processBefore, 0u);

    p.close();
    EXPECT_EQ(p.mBitmap, nullptr);
    EXPECT_EQ(p.mBase, nullptr);
    EXPECT_EQ(p.mSize, 0);
    EXPECT_EQ(p.mNumBlocks, 0);
    EXPECT_EQ(p.mBlocksUsed, 0);
    EXPECT_EQ(p.mBlocksUsedMax, 0);
    EXPECT_EQ(p.mPeakAllocated, 0u);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(p.mCurrentAllocated[i].load(), 0u) << i;
        EXPECT_EQ(p.mThreadID[i].load(), 0u) << i;
    }
    EXPECT_EQ(p.mAlloc, &YULM::Memory_DefaultMalloc);
    EXPECT_EQ(p.mRealloc, &YULM::Memory_DefaultRealloc);
    EXPECT_EQ(p.mFree, &YULM::Memory_DefaultFree);
    EXPECT_FALSE(p.mCustom);
    EXPECT_EQ(p.mCrit, nullptr);
    EXPECT_LT(process.mCurrentAllocated[0].load(), processBefore);  // the lock went back
    // Kept:
    EXPECT_EQ(p.mCurrentAllocated[32].load(), 132u);
    EXPECT_EQ(p.mPeakSecondary, 16u);
    EXPECT_EQ(p.mCurrentSecondary, 17u);
    EXPECT_EQ(p.mPeakBlockBytes, 18);
    EXPECT_EQ(p.mPeakBlockWaste, 19);
    EXPECT_EQ(p.mFirstFree, 20);
    EXPECT_EQ(p.mHeap, &heapStandIn);
    EXPECT_EQ(p.mBlockSize, 21);
    EXPECT_TRUE(store.calls.empty());
}

// A buffer 16 bytes past a multiple of 256, with room for the heap and
// guard bytes around it.
struct Arena {
    std::vector<unsigned char> storage;
    unsigned char *buffer;
    explicit Arena(int length) : storage(static_cast<size_t>(length) + 512, 0xEE) {
        uintptr_t a = (reinterpret_cast<uintptr_t>(storage.data()) + 255) & ~uintptr_t(255);
        buffer = reinterpret_cast<unsigned char *>(a + 16);
    }
};

TEST_F(PoolTest, InitRejectsNullBufferAndZeroLengthLeavingThePool) {
    Arena arena(8192);
    pool.mCurrentAllocated[0] = 5;
    pool.mThreadID[3] = 7;
    pool.mBlockSize = 9;
    EXPECT_EQ(pool.init(nullptr, 8192, 256), STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(pool.init(arena.buffer, 0, 256), STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(pool.mAlloc, &storeAlloc);  // not closed
    EXPECT_EQ(pool.mCurrentAllocated[0].load(), 5u);
    EXPECT_EQ(pool.mThreadID[3].load(), 7u);
    EXPECT_EQ(pool.mHeap, nullptr);
    pool.mCurrentAllocated[0] = 0;

    // No usable length after the alignment step, or too little for a heap:
    // refused after the close, with not a byte written in or around the
    // buffer. Negative lengths must not wrap into room that is not there.
    struct Case {
        int length, blockSize;
    } refused[] = {{200, 256},         {240, 16},          {240 + 16, 16}, {8192, 0},
                   {INT_MIN + 1024, 4096}, {INT_MIN, 4096}, {INT_MIN, 16},  {-1, 16},
                   {200, -4096}};
    for (const Case &c : refused) {
        SCOPED_TRACE(testing::Message() << c.length << "/" << c.blockSize);
        useStore(pool);
        EXPECT_EQ(pool.init(arena.buffer, c.length, c.blockSize), STATUS_OUT_OF_MEMORY);
        EXPECT_EQ(pool.mAlloc, &YULM::Memory_DefaultMalloc);
        EXPECT_EQ(pool.mCrit, nullptr);
        EXPECT_EQ(pool.mHeap, nullptr);
        const size_t written = arena.storage.size() - static_cast<size_t>(std::count(
                                                          arena.storage.begin(), arena.storage.end(), 0xEE));
        EXPECT_EQ(written, 0u);
    }
}

TEST_F(PoolTest, InitPlacesTheHeapOnTheNext256ByteBoundary) {
    const int usable = 3 * 4096;
    const int length = 240 + usable + 100;  // the last 100 bytes are cut by the 4096 granule
    Arena arena(length);
    unsigned char *base = arena.buffer + 240;
    pool.mBlockSize = 77;
    pool.mCurrentAllocated[32] = 5;
    pool.mPeakSecondary = 9;
    pool.mCurrentSecondary = 9;
    pool.mPeakBlockWaste = 3;
    pool.mFirstFree = 4;
    ASSERT_EQ(pool.init(arena.buffer, length, 4096), STATUS_OK);
    EXPECT_NE(pool.mHeap, nullptr);
    EXPECT_EQ(pool.mCrit, &gMemoryCrit);
    EXPECT_EQ(pool.mBlockSize, 77);  // init does not store it
    EXPECT_EQ(pool.mCurrentAllocated[32].load(), 5u);
    EXPECT_EQ(pool.mPeakSecondary | pool.mCurrentSecondary, 0u);
    EXPECT_EQ(pool.mPeakBlockWaste | pool.mFirstFree, 0);
    // Still the default callbacks until the owner clears them.
    EXPECT_EQ(pool.mAlloc, &YULM::Memory_DefaultMalloc);
    void *outside = pool.alloc(16, "t", 1);
    EXPECT_TRUE(static_cast<unsigned char *>(outside) < arena.buffer ||
                static_cast<unsigned char *>(outside) >= arena.buffer + length);
    pool.free(outside, "t", 2);

    pool.mAlloc = nullptr;
    pool.mRealloc = nullptr;
    pool.mFree = nullptr;
    std::vector<unsigned char *> blocks;
    for (;;) {
        unsigned char *p = static_cast<unsigned char *>(pool.alloc(200, "t", 3));
        if (!p) break;
        EXPECT_GE(p - 16, base);
        EXPECT_LE(p + 200, base + usable);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        std::memset(p, 0x11, 200);
        blocks.push_back(p);
    }
    EXPECT_GT(blocks.size(), 20u);
    EXPECT_EQ(events.size(), 1u);  // the one that found no room
    EXPECT_EQ(pool.mCurrentAllocated[0].load(), 200u * blocks.size());
    for (unsigned char *q = arena.buffer; q < base; ++q) ASSERT_EQ(*q, 0xEE) << "before the heap";
    for (unsigned char *q = base + usable; q < arena.buffer + length + 100; ++q)
        ASSERT_EQ(*q, 0xEE) << "past the usable length";
    for (unsigned char *p : blocks) pool.free(p, "t", 4);
    EXPECT_EQ(pool.mCurrentAllocated[0].load(), 0u);
}

}  // namespace
