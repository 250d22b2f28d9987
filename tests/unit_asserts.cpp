// The checking builds' assertions fire: a broken precondition and a broken
// lock rule each end the program with the condition named, while the same
// calls made correctly pass. Skipped where YULM_ASSERT compiles to nothing
// (the product builds, and valgrind runs those).
#include <gtest/gtest.h>

#include <vector>

#include "recording_pool.h"
#include "yulm_memory.h"
#include "yulm_memory_internal.h"

namespace {

using namespace YULM::memory_internal;

class Asserts : public ::testing::Test {
protected:
    void SetUp() override {
#if !defined(YULM_ASSERTS)
        GTEST_SKIP() << "YULM_ASSERT is compiled out of this build";
#endif
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_EQ(pool.initCustom(range.data(), static_cast<int>(range.size()), 64), STATUS_OK);
    }
    void TearDown() override { pool.close(); }

    testsupport::ProcessPool process;
    std::vector<unsigned char> range = std::vector<unsigned char>(64 * 64);
    YULM::MemPool pool;
};

TEST_F(Asserts, BitmapStepsNeedThePoolLock) {
    int blocks = 0;
    EXPECT_DEATH(bitmapAllocLocked(&pool, 64, &blocks), "assertion failed: lockHeld");
    // Through alloc, which holds the lock, the same step passes.
    void *handle = pool.alloc(64, "t", 1);
    ASSERT_NE(handle, nullptr);
    pool.free(handle, "t", 2);
}

TEST_F(Asserts, SetStaysInsideTheBitmap) {
    const struct {
        int index, count;
    } outside[] = {{-1, 1}, {60, 5}, {64, 1}};
    for (const auto &c : outside)
        EXPECT_DEATH(pool.set(c.index, 1, c.count), "assertion failed") << c.index << "+" << c.count;
    pool.set(60, 1, 4);
    pool.set(60, 0, 4);
    EXPECT_EQ(pool.mFirstFree, 0);
}

}  // namespace
