// Eight threads hammer the process-wide pool through the plain entry points
// with random sizes, every block patterned and checked before resize or free.
// Each thread's meter equals the bytes it holds at every check; at the end
// slots, total and store are back where they started. A second test passes
// blocks between threads. Loops shrink when YULM_SANITIZED is set.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "recording_pool.h"
#include "support.h"
#include "yulm_memory.h"
#include "yulm_os.h"

namespace {

// The process-wide pool on a store that counts the blocks it has out.
using Store = testsupport::CountingStore;
using ProcessPool = testsupport::ProcessPool;

int scaled(int n) { return testsupport::sanitized() ? n / 10 : n; }

struct Block {
    unsigned char *p;
    int size;
    unsigned char stamp;
};

void fill(Block &b) {
    for (int i = 0; i < b.size; ++i) b.p[i] = static_cast<unsigned char>(b.stamp + i);
}
bool intact(const Block &b, int upTo) {
    for (int i = 0; i < upTo; ++i)
        if (b.p[i] != static_cast<unsigned char>(b.stamp + i)) return false;
    return true;
}

int pickSize(testsupport::Rng &rng) {
    const uint32_t k = rng.below(100);
    if (k < 70) return static_cast<int>(rng.below(129));
    if (k < 95) return static_cast<int>(rng.below(4097));
    return static_cast<int>(rng.below(65537));
}

// What one thread saw; checked on the main thread after the join.
struct Outcome {
    unsigned int id = 0;
    int meterMismatches = 0, corrupt = 0, failed = 0;
    int finalMeter = -1;
};

void hammer(uint32_t seed, int ops, Outcome *out) {
    testsupport::Rng rng(seed);
    YULM_OS_Thread_GetCurrentID(&out->id);
    YULM::LocalMemoryCounter meter;
    std::vector<Block> live;
    long held = 0;
    unsigned char stamp = static_cast<unsigned char>(seed);
    for (int op = 0; op < ops; ++op) {
        const uint32_t kind = rng.below(10);
        if (kind < 4 || live.empty()) {
            const int size = pickSize(rng);
            const bool clear = kind == 0;
            void *p = clear ? YULM_Memory_callocC(size, "stress", op) : YULM_Memory_allocC(size, "stress", op);
            if (!p) {
                ++out->failed;
                continue;
            }
            Block b{static_cast<unsigned char *>(p), size, ++stamp};
            if (clear)
                for (int i = 0; i < size; ++i)
                    if (b.p[i]) ++out->corrupt;
            fill(b);
            live.push_back(b);
            held += size;
        } else if (kind < 7) {
            const size_t i = rng.below(static_cast<uint32_t>(live.size()));
            Block &b = live[i];
            if (!intact(b, b.size)) ++out->corrupt;
            const int size = pickSize(rng);
            void *p = YULM_Memory_reallocC(b.p, size, "stress", op);
            if (!p) {
                ++out->failed;
                continue;
            }
            b.p = static_cast<unsigned char *>(p);
            if (!intact(b, size < b.size ? size : b.size)) ++out->corrupt;
            held += size - b.size;
            b.size = size;
            fill(b);
        } else {
            const size_t i = rng.below(static_cast<uint32_t>(live.size()));
            if (!intact(live[i], live[i].size)) ++out->corrupt;
            held -= live[i].size;
            YULM_Memory_freeC(live[i].p, "stress", op);
            live[i] = live.back();
            live.pop_back();
        }
        if (op % 64 == 0 && meter.getMemoryUsed() != held) ++out->meterMismatches;
    }
    for (const Block &b : live) {
        if (!intact(b, b.size)) ++out->corrupt;
        YULM_Memory_freeC(b.p, "stress", 0);
    }
    out->finalMeter = meter.getMemoryUsed();
}

TEST(ProcessPoolStress, EightThreadsKeepExactMetersAndTallies) {
    ProcessPool process{testsupport::kCountingStore};
    const uint32_t seed = testsupport::seed(0x5EED0801u);
    const int ops = scaled(120000);
    YULM::MemPool &pool = process.pool;

    // The main thread holds a block across the run: its slot must keep it.
    void *mine = YULM_Memory_allocC(1000, "stress", __LINE__);
    ASSERT_NE(mine, nullptr);
    const unsigned int totalBefore = pool.mCurrentAllocated[0];
    const long storeBefore = Store::held();

    constexpr int kThreads = 8;
    Outcome outcome[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(hammer, seed + 977u * t, ops, &outcome[t]);
    for (std::thread &t : threads) t.join();

    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(outcome[t].corrupt, 0) << "block contents changed";
        EXPECT_EQ(outcome[t].failed, 0) << "the store never refuses";
        EXPECT_EQ(outcome[t].meterMismatches, 0) << "meter differs from the bytes held";
        EXPECT_EQ(outcome[t].finalMeter, 0);
        // The thread's own slot, found by its identity, is empty again.
        int slot = 0;
        for (int s = 1; s <= 31; ++s)
            if (pool.mThreadID[s] == outcome[t].id) slot = s;
        ASSERT_NE(slot, 0) << "thread got no slot of its own";
        EXPECT_EQ(pool.mCurrentAllocated[slot], 0u);
    }
    EXPECT_EQ(pool.mCurrentAllocated[0], totalBefore);
    EXPECT_EQ(pool.mCurrentAllocated[32], 0u);
    EXPECT_GE(pool.mPeakAllocated, totalBefore);
    EXPECT_EQ(Store::held(), storeBefore);
    EXPECT_EQ(pool.getSize(mine, "stress", __LINE__), 1000);
    YULM_Memory_freeC(mine, "stress", __LINE__);
    EXPECT_EQ(pool.mCurrentAllocated[0], 0u);
    EXPECT_EQ(Store::held(), 0);
}

// Blocks allocated on one thread and resized or freed on another move between
// the slots as the rules say; when everything is back, every slot is 0.
TEST(ProcessPoolStress, BlocksPassedBetweenThreadsLeaveEverySlotEmpty) {
    ProcessPool process{testsupport::kCountingStore};
    const uint32_t seed = testsupport::seed(0x5EED0802u);
    const int rounds = scaled(60000);
    YULM::MemPool &pool = process.pool;
    constexpr int kThreads = 4;
    constexpr int kRing = 64;
    // One single-producer, single-consumer ring per pair of neighbours.
    struct Ring {
        std::atomic<void *> slot[kRing];
        Ring() {
            for (auto &s : slot) s.store(nullptr);
        }
    };
    std::vector<Ring> rings(kThreads);
    std::atomic<int> corrupt{0};

    auto worker = [&](int t) {
        testsupport::Rng rng(seed + 31u * t);
        Ring &outbox = rings[t];
        Ring &inbox = rings[(t + kThreads - 1) % kThreads];
        int w = 0, r = 0;
        for (int i = 0; i < rounds; ++i) {
            // Send: a block with its size in its first word.
            if (!outbox.slot[w].load(std::memory_order_acquire)) {
                const int size = 4 + static_cast<int>(rng.below(200));
                int *p = static_cast<int *>(YULM_Memory_allocC(size, "pass", i));
                if (p) {
                    *p = size;
                    outbox.slot[w].store(p, std::memory_order_release);
                    w = (w + 1) % kRing;
                }
            }
            // Receive: resize it (it moves to this thread's slot) or free it.
            if (void *q = inbox.slot[r].exchange(nullptr, std::memory_order_acq_rel)) {
                r = (r + 1) % kRing;
                int *p = static_cast<int *>(q);
                if (pool.getSize(p, "pass", i) != *p) ++corrupt;
                if (rng.below(2)) {
                    p = static_cast<int *>(YULM_Memory_reallocC(p, *p + 8, "pass", i));
                    if (p) *p += 8;
                }
                if (p) YULM_Memory_freeC(p, "pass", i);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
    for (std::thread &t : threads) t.join();
    // Whatever is still in flight goes back from the main thread.
    for (Ring &ring : rings)
        for (auto &s : ring.slot)
            if (void *p = s.exchange(nullptr)) YULM_Memory_freeC(p, "pass", 0);

    EXPECT_EQ(corrupt.load(), 0);
    for (int s = 0; s <= 32; ++s) EXPECT_EQ(pool.mCurrentAllocated[s], 0u) << "slot " << s;
    EXPECT_EQ(Store::held(), 0);
}

}  // namespace
