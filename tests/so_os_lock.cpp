// The OS layer's critical sections and thread identity, through the exported
// interface, over a process-wide pool whose recording callbacks count every
// block drawn and returned. Waits between threads are bounded, so a deadlock
// or a lock that fails to exclude shows as a failure, never as a hang.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "os_fixture.h"
#include "yulm_os.h"

namespace {

using Store = testsupport::CountingStore;

// ThreadSanitizer reports a deliberate unlock by a non-owner as an error of
// its own; under it those calls are left out.
#if defined(__SANITIZE_THREAD__)
constexpr bool kForeignUnlockChecked = false;
#else
constexpr bool kForeignUnlockChecked = true;
#endif

using testsupport::eventually;

// Joins a helper that finished; abandons one that is stuck (its state is
// shared-owned, so it outlives the test).
void finish(std::thread &t, const std::atomic<bool> &done) {
    if (eventually([&] { return done.load(); })) {
        t.join();
    } else {
        t.detach();
        ADD_FAILURE() << "helper thread did not finish";
    }
}

// The process-wide pool with counting callbacks and the host's events.
class OsLock : public testsupport::OsPooled {};

TEST_F(OsLock, PlainSectionIsOneBlockOfTheProcessPool) {
    YULM_OS_CRITICALSECTION *crit = nullptr;
    ASSERT_EQ(YULM_OS_CriticalSection_Create(&crit, false), STATUS_OK);
    ASSERT_NE(crit, nullptr);
    EXPECT_NE(crit, &gMemoryCrit);
    EXPECT_EQ(Store::allocs, 1);
    EXPECT_EQ(YULM_OS_CriticalSection_Enter(crit), STATUS_OK);
    EXPECT_EQ(YULM_OS_CriticalSection_Enter(crit), STATUS_OK);
    EXPECT_EQ(YULM_OS_CriticalSection_Leave(crit), STATUS_OK);
    EXPECT_EQ(YULM_OS_CriticalSection_Leave(crit), STATUS_OK);
    EXPECT_EQ(YULM_OS_CriticalSection_Free(crit), STATUS_OK);
    EXPECT_EQ(Store::frees, 1);
    EXPECT_TRUE(events().empty());
}

TEST_F(OsLock, MemoryFlagHandsOutTheStaticMutexAndAllocatesNothing) {
    for (YULM::Global *g : {&global, static_cast<YULM::Global *>(nullptr)}) {  // with and without a process pool
        YULM::gGlobal = g;
        YULM_OS_CRITICALSECTION *a = nullptr, *b = nullptr;
        ASSERT_EQ(YULM_OS_CriticalSection_Create(&a, true), STATUS_OK);
        ASSERT_EQ(YULM_OS_CriticalSection_Create(&b, true), STATUS_OK);
        EXPECT_EQ(a, &gMemoryCrit);
        EXPECT_EQ(b, &gMemoryCrit);
        EXPECT_EQ(YULM_OS_CriticalSection_Enter(a), STATUS_OK);
        EXPECT_EQ(YULM_OS_CriticalSection_Leave(b), STATUS_OK);  // one lock behind both handles
        EXPECT_EQ(YULM_OS_CriticalSection_Free(a), STATUS_OK);
        EXPECT_EQ(YULM_OS_CriticalSection_Free(b), STATUS_OK);
    }
    EXPECT_EQ(Store::allocs, 0);
    EXPECT_EQ(Store::frees, 0);
}

TEST_F(OsLock, FailedCreateLeavesTheSlotAndNoBlock) {
    EXPECT_EQ(YULM_OS_CriticalSection_Create(nullptr, false), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(YULM_OS_CriticalSection_Create(nullptr, true), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(Store::allocs, 0);

    YULM_OS_CRITICALSECTION *const sentinel = reinterpret_cast<YULM_OS_CRITICALSECTION *>(0x40);
    YULM_OS_CRITICALSECTION *crit = sentinel;
    Store::refuse = true;
    EXPECT_EQ(YULM_OS_CriticalSection_Create(&crit, false), STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(crit, sentinel);
    const std::vector<testsupport::Event> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, SYSTEM_EVENT_ALLOCATION_FAILED);
    EXPECT_EQ(ev[0].text, testsupport::siteText(YULM::sites::kCritical));
    Store::refuse = false;

    YULM::gGlobal = nullptr;  // no process pool to draw from
    EXPECT_EQ(YULM_OS_CriticalSection_Create(&crit, false), STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(crit, sentinel);
    EXPECT_EQ(Store::frees, 0);
}

TEST_F(OsLock, NullHandleIsRefused) {
    EXPECT_EQ(YULM_OS_CriticalSection_Free(nullptr), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(YULM_OS_CriticalSection_Enter(nullptr), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(YULM_OS_CriticalSection_Leave(nullptr), STATUS_INVALID_ARGUMENT);
}

// Main enters twice; a second thread's Leave fails and changes nothing, its
// Enter waits until main has left as often as it entered.
TEST_F(OsLock, RecursiveOwnerExcludesOthersUntilFullyLeft) {
    for (bool memoryFlag : {false, true}) {
        SCOPED_TRACE(memoryFlag ? "static mutex" : "pool mutex");
        YULM_OS_CRITICALSECTION *crit = nullptr;
        ASSERT_EQ(YULM_OS_CriticalSection_Create(&crit, memoryFlag), STATUS_OK);
        ASSERT_EQ(YULM_OS_CriticalSection_Enter(crit), STATUS_OK);
        ASSERT_EQ(YULM_OS_CriticalSection_Enter(crit), STATUS_OK);

        struct State {
            std::atomic<int> foreignLeave{-1};
            std::atomic<bool> got{false}, done{false};
        };
        auto st = std::make_shared<State>();
        std::thread other([st, crit] {
            st->foreignLeave = kForeignUnlockChecked ? YULM_OS_CriticalSection_Leave(crit) : STATUS_OUT_OF_MEMORY;
            if (YULM_OS_CriticalSection_Enter(crit) == STATUS_OK) {
                st->got = true;
                YULM_OS_CriticalSection_Leave(crit);
            }
            st->done = true;
        });
        ASSERT_TRUE(eventually([&] { return st->foreignLeave.load() != -1; }));
        EXPECT_EQ(st->foreignLeave, STATUS_OUT_OF_MEMORY);
        usleep(50000);
        EXPECT_FALSE(st->got) << "entered while the owner held it twice";
        EXPECT_EQ(YULM_OS_CriticalSection_Leave(crit), STATUS_OK);
        usleep(50000);
        EXPECT_FALSE(st->got) << "entered while the owner still held it once";
        EXPECT_EQ(YULM_OS_CriticalSection_Leave(crit), STATUS_OK);
        finish(other, st->done);
        EXPECT_TRUE(st->got);
        if (kForeignUnlockChecked) {
            EXPECT_EQ(YULM_OS_CriticalSection_Leave(crit), STATUS_OUT_OF_MEMORY) << "left more often than entered";
        }
        EXPECT_EQ(YULM_OS_CriticalSection_Free(crit), STATUS_OK);
    }
}

// Every callback- and heap-mode pool shares the static mutex. Setting up and
// closing another pool's lock while thread A is inside the shared one must
// leave A's hold intact: a third thread still waits for A, and A's leaves work.
TEST_F(OsLock, SettingUpAndClosingAnotherPoolLockKeepsAHeldStaticMutex) {
    struct State {
        std::atomic<int> phase{0};  // 1: A holds twice; 2: A may leave
        std::atomic<bool> aLeaving{false}, aDone{false}, bGot{false}, bSawALeaving{false}, bDone{false};
        std::atomic<int> aLeave1{-1}, aLeave2{-1};
    };
    auto st = std::make_shared<State>();
    std::thread a([st] {
        YULM_OS_CRITICALSECTION *mine = nullptr;
        YULM_OS_CriticalSection_Create(&mine, true);
        YULM_OS_CriticalSection_Enter(mine);
        YULM_OS_CriticalSection_Enter(mine);
        st->phase = 1;
        eventually([&] { return st->phase.load() == 2; }, 20000);
        st->aLeaving = true;
        st->aLeave1 = YULM_OS_CriticalSection_Leave(mine);
        st->aLeave2 = YULM_OS_CriticalSection_Leave(mine);
        st->aDone = true;
    });
    ASSERT_TRUE(eventually([&] { return st->phase.load() == 1; }));

    for (int round = 0; round < 2; ++round) {
        YULM_OS_CRITICALSECTION *second = nullptr;
        EXPECT_EQ(YULM_OS_CriticalSection_Create(&second, true), STATUS_OK);
        EXPECT_EQ(second, &gMemoryCrit);
        EXPECT_EQ(YULM_OS_CriticalSection_Free(second), STATUS_OK);
    }

    std::thread b([st] {
        if (YULM_OS_CriticalSection_Enter(&gMemoryCrit) == STATUS_OK) {
            st->bSawALeaving = st->aLeaving.load();
            st->bGot = true;
            YULM_OS_CriticalSection_Leave(&gMemoryCrit);
        }
        st->bDone = true;
    });
    usleep(100000);
    EXPECT_FALSE(st->bGot) << "the shared mutex was reset under its holder";
    st->phase = 2;
    finish(a, st->aDone);
    finish(b, st->bDone);
    EXPECT_EQ(st->aLeave1, STATUS_OK);
    EXPECT_EQ(st->aLeave2, STATUS_OK);
    EXPECT_TRUE(st->bGot);
    EXPECT_TRUE(st->bSawALeaving);
    EXPECT_EQ(Store::allocs, 0);
    EXPECT_EQ(Store::frees, 0);
}

// Live threads at once: each keeps one identity, none is 0, no two agree.
TEST(OsThreadId, StableNonZeroAndDistinctAmongLiveThreads) {
    const int kThreads = 24;
    std::vector<unsigned int> first(kThreads + 1), second(kThreads + 1);
    std::atomic<int> arrived{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            YULM_OS_Thread_GetCurrentID(&first[i]);
            ++arrived;
            eventually([&] { return release.load(); }, 20000);  // all alive together
            YULM_OS_Thread_GetCurrentID(&second[i]);
        });
    }
    EXPECT_EQ(YULM_OS_Thread_GetCurrentID(&first[kThreads]), STATUS_OK);
    EXPECT_TRUE(eventually([&] { return arrived.load() == kThreads; }));
    release = true;
    for (auto &t : threads) t.join();
    YULM_OS_Thread_GetCurrentID(&second[kThreads]);

    std::set<unsigned int> distinct;
    for (int i = 0; i <= kThreads; ++i) {
        EXPECT_NE(first[i], 0u) << i;
        EXPECT_EQ(first[i], second[i]) << i;
        distinct.insert(first[i]);
    }
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads + 1));
}

}  // namespace
