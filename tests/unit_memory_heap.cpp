// MemPool in heap mode, white-box: a random trace of alloc, calloc, realloc
// and free on a pool over the heap kit, checked after every step against a
// model of the live blocks (contents, alignment, bounds, sizes, tallies and
// failure reports) and by the heap's own invariant checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support.h"
#include "yulm_heap.h"
#include "yulm_heap_check.h"
#include "yulm_memory.h"

namespace {

using YULM::MemPool;

// Grows over the whole trace and is compared with expectedReports after each step, so a missing or
// doubled report fails at the step that caused it.
int gReports = 0;
YULM_STATUS countReport(void *, unsigned int event, void *, void *) {
    EXPECT_EQ(event, 1u);
    ++gReports;
    return STATUS_OK;
}

// One block the model believes is allocated. size is the size asked for, and tag selects the
// pattern its bytes must hold.
struct Live {
    unsigned char *ptr;
    int size;
    uint8_t tag;
};

// The sum wraps modulo 256, and since 7 is odd a block's pattern repeats only every 256 bytes. Tag
// 1 gives 1, 8, 15, so contents moved by a single byte no longer match.
uint8_t patternByte(uint8_t tag, int i) { return static_cast<uint8_t>(tag + i * 7); }

void fill(const Live &b) {
    for (int i = 0; i < b.size; ++i) b.ptr[i] = patternByte(b.tag, i);
}

// The first byte of b (up to n) that lost its pattern, or -1.
int damaged(const Live &b, int n) {
    // n is separate from b.size so that a realloc can check just the part that had to survive.
    // With n at 0 the result is -1.
    for (int i = 0; i < n; ++i)
        if (b.ptr[i] != patternByte(b.tag, i)) return i;
    return -1;
}

TEST(HeapModePool, RandomTraceKeepsContentsTalliesAndTheHeapSound) {
    const uint32_t seed = testsupport::seed(0x4EA9u);
    testsupport::Rng rng(seed);
    const int steps = testsupport::sanitized() ? 3000 : 20000;

    YULM::Global global{};
    MemPool process;
    global.mMemPool = &process;
    global.mMemoryTypeMask = 0xFFFFFFFFu;
    global.mSystemCallback = countReport;
    YULM::gGlobal = &global;

    const int length = 256 * 1024 + 77;
    std::vector<unsigned char> buffer(static_cast<size_t>(length));
    MemPool pool;
    ASSERT_EQ(pool.init(buffer.data(), length, 4096), STATUS_OK);
    pool.mAlloc = nullptr;
    pool.mRealloc = nullptr;
    pool.mFree = nullptr;
    const uintptr_t lo = reinterpret_cast<uintptr_t>(buffer.data());
    const uintptr_t hi = lo + static_cast<uintptr_t>(length);

    std::vector<Live> live;
    unsigned int bytes = 0, peak = 0;
    int expectedReports = 0;
    uint8_t nextTag = 1;
    auto randomSize = [&]() {
        // About 70% of sizes are 0 to 512, 27% are 0 to 7999 and 3% are 30000 to 229999. Zero is a
        // legal request here, and a null result for it needs a report like any other.
        const uint32_t r = rng.below(100);
        if (r < 70) return static_cast<int>(rng.below(513));
        if (r < 97) return static_cast<int>(rng.below(8000));
        return 30000 + static_cast<int>(rng.below(200000));  // often more than is left
    };
    for (int step = 0; step < steps; ++step) {
        const uint32_t op = rng.below(100);
        std::string what;
        // An empty list forces an allocation whatever op is, so the other branches always have a
        // block to pick.
        if (live.empty() || op < 40) {
            const int size = randomSize();
            const bool cleared = rng.below(4) == 0;
            what = (cleared ? "calloc " : "alloc ") + std::to_string(size);
            unsigned char *p = static_cast<unsigned char *>(cleared ? pool.calloc(size, "h", 1, 0) : pool.alloc(size, "h", 2));
            if (!p) {
                ++expectedReports;
            } else {
                if (cleared) {
                    // Must run before fill overwrites the block with its pattern.
                    ASSERT_EQ(std::count(p, p + size, 0), size) << what;
                }
                live.push_back({p, size, nextTag++});
                fill(live.back());
                bytes += static_cast<unsigned int>(size);
            }
        } else if (op < 70) {
            Live &b = live[rng.below(static_cast<uint32_t>(live.size()))];
            const int size = randomSize();
            what = "realloc " + std::to_string(b.size) + " to " + std::to_string(size);
            unsigned char *p = static_cast<unsigned char *>(pool.realloc(b.ptr, size, "h", 3));
            if (!p) {
                ++expectedReports;
                // A failed realloc must leave the old block as it was, so its entry and the byte
                // tally stay unchanged.
                ASSERT_EQ(damaged(b, b.size), -1) << what << ": the kept block lost its contents";
            } else {
                const int kept = std::min(b.size, size);
                // The new address is checked against the old tag over the shorter of the two
                // sizes: 100 to 40 and 40 to 100 both check 40 bytes.
                const Live moved{p, kept, b.tag};
                ASSERT_EQ(damaged(moved, kept), -1) << what;
                // Shrinking relies on unsigned wraparound: 100 to 40 adds 2^32 - 60, which takes
                // off 60. This has to come before b is overwritten with the new size.
                bytes += static_cast<unsigned int>(size - b.size);
                b = {p, size, b.tag};
                fill(b);
            }
        } else {
            const size_t i = rng.below(static_cast<uint32_t>(live.size()));
            what = "free " + std::to_string(live[i].size);
            ASSERT_EQ(damaged(live[i], live[i].size), -1) << what;
            bytes -= static_cast<unsigned int>(live[i].size);
            pool.free(live[i].ptr, "h", 4);
            live.erase(live.begin() + static_cast<long>(i));
        }
        // Sampled only after the step, so a realloc that counted its old and new blocks together,
        // even briefly, would push the pool's peak above this one.
        peak = std::max(peak, bytes);
        SCOPED_TRACE(testing::Message() << "step " << step << ": " << what << ", seed " << seed);
        const char *why = nullptr;
        ASSERT_TRUE(YULM::mspace_check(pool.mHeap, &why)) << (why ? why : "");
        ASSERT_EQ(gReports, expectedReports);
        // Both tallies must equal the sum of requested sizes, with no rounding or header bytes
        // included.
        ASSERT_EQ(pool.mCurrentAllocated[0].load(), bytes);
        ASSERT_EQ(pool.mCurrentAllocated[1].load(), bytes);
        ASSERT_EQ(pool.mPeakAllocated, peak);
        ASSERT_EQ(pool.mBlocksUsed, 0);
        for (const Live &b : live) {
            const uintptr_t a = reinterpret_cast<uintptr_t>(b.ptr);
            ASSERT_EQ(a % 8, 0u);
            // Besides the block itself, the 16 bytes in front of it must lie inside the buffer.
            ASSERT_TRUE(a - 16 >= lo && a + static_cast<uintptr_t>(b.size) <= hi) << "block outside the buffer";
            ASSERT_EQ(pool.getSize(b.ptr, "h", 5), b.size);
        }
    }
    EXPECT_GT(expectedReports, 0) << "the trace never filled the heap";
    for (const Live &b : live) pool.free(b.ptr, "h", 6);
    EXPECT_EQ(pool.mCurrentAllocated[0].load(), 0u);
    pool.close();
    process.close();
    // global and process are locals, so the pointer is cleared once both pools are closed and
    // before they go out of scope.
    YULM::gGlobal = nullptr;
}

}  // namespace
