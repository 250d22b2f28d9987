// The memory front end through the library's exported interface: the plain
// C entry points, the shared single allocation and the per-thread meter, on
// a process-wide pool that each test sets up over a recording store.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// Nonzero on purpose: a byte that reads 0 was cleared by the pool, one that reads 0xCC came
// straight from the store.
const uint8_t kFresh = 0xCC;

// The header sits directly in front of the caller's bytes, so one step back in header units finds
// it. Works only for a non-null pointer the pool handed out.
MemBlockHeader *headerOf(void *p) { return reinterpret_cast<MemBlockHeader *>(p) - 1; }

// One record per store call. size is 0 for a free; ptr is the block handed over for 'r' and 'f',
// the new block for 'a', and stays null when the allocation was made to fail.
struct Call {
    char op;
    unsigned int size;
    unsigned int flags;
    void *ptr;
};
// The store callbacks are plain functions and cannot capture the fixture, so they reach the
// running test's vectors through globals that SetUp points anew.
std::vector<Call> *gCalls = nullptr;
// One-shot: the store allocation that fails sets it back to false, so the following one succeeds.
bool gFailNext = false;

void *storeAlloc(unsigned int size, unsigned int flags) {
    // Recorded before the failure check, so a refused attempt still shows up in count('a').
    gCalls->push_back({'a', size, flags, nullptr});
    if (gFailNext) {
        gFailNext = false;
        return nullptr;
    }
    void *b = std::malloc(size);
    std::memset(b, kFresh, size);
    gCalls->back().ptr = b;
    return b;
}
void *storeRealloc(void *ptr, unsigned int size, unsigned int flags) {
    // The old address is noted before std::realloc, which may move the block. Bytes gained by
    // growing are not filled with kFresh.
    gCalls->push_back({'r', size, flags, ptr});
    return std::realloc(ptr, size);
}
void storeFree(void *ptr, unsigned int flags) {
    gCalls->push_back({'f', 0, flags, ptr});
    std::free(ptr);
}

std::vector<std::string> *gEvents = nullptr;
// The asked size arrives as an integer carried in a pointer argument; it is turned back and
// appended to the text, giving for example "front.cpp (10) 64".
YULM_STATUS recordEvent(void *, unsigned int, void *text, void *size) {
    gEvents->push_back(std::string(static_cast<const char *>(text)) + " " +
                       std::to_string(reinterpret_cast<intptr_t>(size)));
    return STATUS_OK;
}

class FrontTest : public ::testing::Test {
protected:
    // Declared before host so that the vectors are destroyed after it. host is constructed before
    // SetUp runs, so its construction must not reach the recording store.
    std::vector<Call> calls;
    std::vector<std::string> events;
    testsupport::ProcessPool host{{storeAlloc, storeRealloc, storeFree}, recordEvent, testsupport::kAllMemoryTypes};
    MemPool &process = host.pool;

    void SetUp() override {
        gCalls = &calls;
        gEvents = &events;
        gFailNext = false;
    }
    // A separate function because a failing ASSERT leaves only the function it stands in; the
    // caller has to check HasFatalFailure itself.
    void claimAllSlotsAtOnce();
    int count(char op) const {
        return static_cast<int>(std::count_if(calls.begin(), calls.end(), [op](const Call &c) { return c.op == op; }));
    }
};

using testsupport::runStaggered;

TEST_F(FrontTest, EntryPointsForwardToTheProcessPoolWithFlagsZero) {
    unsigned char *a = static_cast<unsigned char *>(YULM_Memory_allocC(100, "f", 3));
    ASSERT_NE(a, nullptr);
    // The store sees the header too: 100 asked + 16 = 116.
    EXPECT_EQ(calls.back().size, 116u);
    EXPECT_EQ(calls.back().flags, 0u);
    EXPECT_EQ(a[0], kFresh);

    unsigned char *c = static_cast<unsigned char *>(YULM_Memory_callocC(100, "f", 4));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::count(c, c + 100, 0), 100);

    // realloc of null is alloc with the same size: not cleared.
    unsigned char *r = static_cast<unsigned char *>(YULM_Memory_reallocC(nullptr, 50, "f", 5));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(calls.back().op, 'a');
    EXPECT_EQ(calls.back().size, 66u);
    EXPECT_EQ(r[49], kFresh);
    r[0] = 42;
    r = static_cast<unsigned char *>(YULM_Memory_reallocC(r, 500, "f", 6));
    EXPECT_EQ(calls.back().op, 'r');
    EXPECT_EQ(calls.back().size, 516u);
    EXPECT_EQ(r[0], 42);
    // Index 0 holds the total in asked bytes, headers left out: 100 + 100 + 500 = 700.
    EXPECT_EQ(process.mCurrentAllocated[0].load(), 700u);

    YULM_Memory_freeC(a, "f", 7);
    YULM_Memory_freeC(c, "f", 8);
    YULM_Memory_freeC(r, "f", 9);
    EXPECT_EQ(calls.back().op, 'f');
    EXPECT_EQ(calls.back().flags, 0u);
    EXPECT_EQ(process.mCurrentAllocated[0].load(), 0u);

    gFailNext = true;
    EXPECT_EQ(YULM_Memory_allocC(64, "front.cpp", 10), nullptr);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "front.cpp (10) 64");
}

TEST_F(FrontTest, SingletonAllocatesOnceAndReleasesWithTheLastHolder) {
    static YULM::MemSingleton shared;  // zero-filled storage, as its users keep it
    EXPECT_EQ(shared.mPointer, nullptr);
    EXPECT_EQ(shared.mRefCount, 0);

    void *first = shared.alloc(64, "s", 1);
    void *again = shared.alloc(999, "s", 2);  // later sizes do not count
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(again, first);
    EXPECT_EQ(shared.mRefCount, 2);
    EXPECT_EQ(count('a'), 1);
    // Sized by the first holder alone: 64 + 16 = 80, with the later 999 ignored.
    EXPECT_EQ(calls[0].size, 80u);

    shared.free("s", 3);
    EXPECT_EQ(count('f'), 0);
    shared.free("s", 4);
    ASSERT_EQ(count('f'), 1);
    EXPECT_EQ(calls.back().ptr, static_cast<void *>(headerOf(first)));
    EXPECT_EQ(shared.mPointer, nullptr);
    EXPECT_EQ(shared.mRefCount, 0);

    shared.free("s", 5);  // nothing held: nothing happens
    EXPECT_EQ(count('f'), 1);
    EXPECT_EQ(shared.mRefCount, 0);
}

// A first allocation that fails leaves every later holder with null and no
// new attempt, until the count is back at 0.
TEST_F(FrontTest, SingletonWhoseFirstAllocationFailedRetriesOnlyWhenEmpty) {
    YULM::MemSingleton shared{};
    gFailNext = true;
    EXPECT_EQ(shared.alloc(32, "s", 1), nullptr);
    EXPECT_EQ(shared.alloc(32, "s", 2), nullptr);
    // Holders count even when they were given null, so two frees are needed before the next alloc
    // tries again.
    EXPECT_EQ(shared.mRefCount, 2);
    EXPECT_EQ(count('a'), 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "s (1) 32");
    shared.free("s", 3);
    shared.free("s", 4);
    EXPECT_EQ(count('f'), 0);
    void *p = shared.alloc(32, "s", 5);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(count('a'), 2);
    shared.free("s", 6);
    EXPECT_EQ(count('f'), 1);
}

TEST_F(FrontTest, MeterFollowsTheCallingThreadsBytes) {
    void *before = YULM_Memory_allocC(30, "m", 1);
    // The meter takes its baseline here, so the 30 bytes already booked read as 0 and their later
    // release reads as -30.
    YULM::LocalMemoryCounter meter;
    EXPECT_EQ(meter.getMemoryUsed(), 0);
    void *p = YULM_Memory_allocC(100, "m", 2);
    EXPECT_EQ(meter.getMemoryUsed(), 100);
    p = YULM_Memory_reallocC(p, 160, "m", 3);
    EXPECT_EQ(meter.getMemoryUsed(), 160);
    YULM_Memory_freeC(p, "m", 4);
    EXPECT_EQ(meter.getMemoryUsed(), 0);
    YULM_Memory_freeC(before, "m", 5);  // booked before the meter: a fall
    EXPECT_EQ(meter.getMemoryUsed(), -30);

    // Blocks flagged secondary never count.
    void *s = process.alloc(100, "m", 6, YULM::MEMORY_TYPE_SECONDARY);
    EXPECT_EQ(meter.getMemoryUsed(), -30);
    EXPECT_EQ(process.mCurrentSecondary, 100u);
    process.free(s, "m", 7, YULM::MEMORY_TYPE_SECONDARY);
    EXPECT_EQ(meter.getMemoryUsed(), -30);

    // Another thread's allocations do not move it; its release of a block
    // booked in this thread's slot does.
    void *mine = YULM_Memory_allocC(8, "m", 8);
    std::thread other([&] {
        void *theirs = YULM_Memory_allocC(500, "m", 9);
        YULM_Memory_freeC(mine, "m", 10);
        YULM_Memory_freeC(theirs, "m", 11);
    });
    // Net effect on this thread's slot: +8 for mine, -8 when the other thread frees it, so the
    // reading returns to -30. The 500 bytes were booked elsewhere.
    other.join();
    EXPECT_EQ(meter.getMemoryUsed(), -30);
}

// Meters claim slots without allocating; once 31 threads hold all slots, a
// new thread's meter reads the shared slot 32, which every slotless thread
// books into.
TEST_F(FrontTest, MeterOfASlotlessThreadReadsTheSharedSlot) {
    // 31 threads fill the slots, one creates the shared meter, and two allocate without a slot of
    // their own.
    const int threads = 34;
    std::vector<unsigned int> ids(threads);
    YULM::LocalMemoryCounter *shared = nullptr;
    std::vector<int> readings;
    // shared and readings are used without a lock, which relies on the bodies running one after
    // another in order of k.
    runStaggered(threads, [&](int k) {
        YULM_OS_Thread_GetCurrentID(&ids[k]);
        if (k < 31) {
            YULM::LocalMemoryCounter claim;
            (void)claim;
        } else if (k == 31) {
            // On the heap because it must outlive this thread's body; the next two threads read
            // through it.
            shared = new YULM::LocalMemoryCounter;
        } else if (k == 32) {
            void *p = YULM_Memory_allocC(100, "m", 1);
            readings.push_back(shared->getMemoryUsed());
            YULM_Memory_freeC(p, "m", 2);
            readings.push_back(shared->getMemoryUsed());
        } else {
            void *p = YULM_Memory_allocC(7, "m", 3);
            EXPECT_EQ(headerOf(p)->threadSlot, 32);
            readings.push_back(shared->getMemoryUsed());
            YULM_Memory_freeC(p, "m", 4);
        }
    });
    EXPECT_EQ(count('a'), 2);  // the meters' claims allocated nothing
    for (int k = 0; k < 31; ++k) EXPECT_EQ(process.mThreadID[k + 1].load(), ids[k]) << k;
    EXPECT_EQ(readings, (std::vector<int>{100, 0, 7}));
    delete shared;
}

// Meters and allocations claiming slots at the same moment: every thread
// ends in a slot of its own, none spills into the shared slot.
TEST_F(FrontTest, ConcurrentClaimsNeverShareASlot) {
    const int rounds = testsupport::sanitized() ? 3 : 30;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        // close empties the thread slots for the new round but also puts the default callbacks
        // back, so the store has to be installed again.
        process.close();
        process.mAlloc = storeAlloc;
        process.mRealloc = storeRealloc;
        process.mFree = storeFree;
        claimAllSlotsAtOnce();
        if (HasFatalFailure()) return;
    }
}

void FrontTest::claimAllSlotsAtOnce() {
    const int threads = 31;
    std::vector<unsigned int> ids(threads);
    std::vector<int> slots(threads), used(threads);
    std::vector<void *> blocks(threads);
    // arrived holds every thread back until all 31 are running, so that their first claims
    // collide.
    std::atomic<int> arrived{0}, finished{0};
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; ++k) {
        // k is copied because the loop changes it; the rest is captured by reference and stays
        // valid until the joins below.
        pool.emplace_back([&, k] {
            YULM_OS_Thread_GetCurrentID(&ids[k]);
            arrived.fetch_add(1);
            while (arrived.load() < threads) std::this_thread::yield();
            // Odd threads claim their slot through a meter, even ones through an allocation, so
            // both routes race each other.
            if (k % 2) {
                YULM::LocalMemoryCounter meter;
                blocks[k] = YULM_Memory_allocC(100 + k, "c", 1);
                used[k] = meter.getMemoryUsed();
            } else {
                blocks[k] = YULM_Memory_allocC(100 + k, "c", 2);
                YULM::LocalMemoryCounter meter;
                void *more = YULM_Memory_allocC(50, "c", 3);
                // The first block predates this meter, so only the 50 bytes of more are seen.
                used[k] = meter.getMemoryUsed();
                YULM_Memory_freeC(more, "c", 4);
            }
            slots[k] = headerOf(blocks[k])->threadSlot;
            // A thread that ended early could have its ID reused by a later one, which would then
            // match a slot already claimed.
            finished.fetch_add(1);
            while (finished.load() < threads) std::this_thread::yield();  // identities stay distinct
        });
    }
    for (auto &t : pool) t.join();
    // 33 entries so that slot numbers 0 to 32 index it directly.
    std::vector<int> seen(33, 0);
    for (int k = 0; k < threads; ++k) {
        SCOPED_TRACE(k);
        ASSERT_GE(slots[k], 1);
        ASSERT_LE(slots[k], 31);
        EXPECT_EQ(process.mThreadID[slots[k]].load(), ids[k]);
        // Two threads in one slot would bring its count to 2.
        EXPECT_EQ(++seen[slots[k]], 1);
        EXPECT_EQ(used[k], k % 2 ? 100 + k : 50);
        // more has been freed, so thread k leaves 100 + k bytes: 103 for k = 3.
        EXPECT_EQ(process.mCurrentAllocated[slots[k]].load(), static_cast<unsigned int>(100 + k));
    }
    EXPECT_EQ(process.mCurrentAllocated[32].load(), 0u);
    // Done before the next round's close replaces storeFree with the default callback.
    for (void *b : blocks) YULM_Memory_freeC(b, "c", 5);
}

}  // namespace
