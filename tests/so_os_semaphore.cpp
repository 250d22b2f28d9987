// The OS layer's semaphores through the exported interface, the same on every
// platform: one block of the process-wide pool each, failures that leave the
// slot and no block, and a count that lets exactly one wait through per
// signal. Every wait on the waiting thread is a bounded poll.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "os_fixture.h"
#include "yulm_os.h"

namespace {

using testsupport::eventually;
using testsupport::Event;
using testsupport::OsPooled;

using Store = testsupport::CountingStore;

TEST_F(OsPooled, SemaphoreIsOneBlockOfTheProcessPool) {
    YULM_OS_SEMAPHORE *sema = nullptr;
    ASSERT_EQ(YULM_OS_Semaphore_Create(&sema), STATUS_OK);
    ASSERT_NE(sema, nullptr);
    EXPECT_EQ(Store::allocs, 1);
    EXPECT_EQ(YULM_OS_Semaphore_Free(sema), STATUS_OK);
    EXPECT_EQ(Store::frees, 1);
    EXPECT_TRUE(events().empty());
}

TEST_F(OsPooled, SemaphoreFailuresLeaveTheSlotAndNoBlock) {
    EXPECT_EQ(YULM_OS_Semaphore_Create(nullptr), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(Store::allocs, 0);
    YULM_OS_SEMAPHORE *const sentinel = reinterpret_cast<YULM_OS_SEMAPHORE *>(0x40);
    YULM_OS_SEMAPHORE *sema = sentinel;
    Store::refuse = true;
    EXPECT_EQ(YULM_OS_Semaphore_Create(&sema), STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(sema, sentinel);
    const std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, SYSTEM_EVENT_ALLOCATION_FAILED);
    EXPECT_EQ(ev[0].text, testsupport::siteText(YULM::sites::kSemaphore));
    Store::refuse = false;
    YULM::gGlobal = nullptr;  // no process pool to draw from
    EXPECT_EQ(YULM_OS_Semaphore_Create(&sema), STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(sema, sentinel);

    EXPECT_EQ(YULM_OS_Semaphore_Wait(nullptr), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(YULM_OS_Semaphore_Signal(nullptr, false), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(YULM_OS_Semaphore_Free(nullptr), STATUS_OK);
    EXPECT_EQ(Store::frees, 0);
}

// The count starts at 0 and each signal, whatever its flag, lets exactly one
// wait through, whether the wait came first or the signal did.
TEST_F(OsPooled, SemaphoreCountsSignalsAgainstWaits) {
    YULM_OS_SEMAPHORE *sema = nullptr;
    ASSERT_EQ(YULM_OS_Semaphore_Create(&sema), STATUS_OK);
    struct State {
        std::atomic<int> passed{0}, failed{0};
    };
    auto st = std::make_shared<State>();
    std::thread waiter([st, sema] {
        for (int i = 0; i < 4; ++i) {
            if (YULM_OS_Semaphore_Wait(sema) == STATUS_OK)
                ++st->passed;
            else
                ++st->failed;
        }
    });
    usleep(50000);
    EXPECT_EQ(st->passed, 0) << "a new semaphore let a wait through";
    EXPECT_EQ(YULM_OS_Semaphore_Signal(sema, false), STATUS_OK);
    EXPECT_TRUE(eventually([&] { return st->passed.load() == 1; }));
    EXPECT_EQ(YULM_OS_Semaphore_Signal(sema, true), STATUS_OK);
    EXPECT_EQ(YULM_OS_Semaphore_Signal(sema, false), STATUS_OK);
    EXPECT_TRUE(eventually([&] { return st->passed.load() == 3; }));
    usleep(50000);
    EXPECT_EQ(st->passed, 3) << "two signals let more than two waits through";
    EXPECT_EQ(YULM_OS_Semaphore_Signal(sema, true), STATUS_OK);
    if (eventually([&] { return st->passed.load() == 4; })) {
        waiter.join();
        EXPECT_EQ(YULM_OS_Semaphore_Free(sema), STATUS_OK);
    } else {
        waiter.detach();  // still waiting: the semaphore must stay alive
        ADD_FAILURE() << "the last wait was not let through";
    }
    EXPECT_EQ(st->failed, 0);
}

}  // namespace
