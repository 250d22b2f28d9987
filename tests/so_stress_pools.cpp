// Two heap-mode and two bitmap-mode pools used at once from six threads, with
// checkpoints (bounded waits) where the main thread checks that no two runs
// overlap and each bitmap holds exactly the runs handed out. A bitmap pool's
// lock comes before the process-wide pool's, never after: the thread
// sanitizer's lock-order detector checks that in its build.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "recording_pool.h"
#include "support.h"
#include "yulm_heap.h"
#include "yulm_memory.h"

namespace {

// Puts allocators under concurrent load and compares their bookkeeping with records kept by the
// callers. Workers pick random operations on shared pools and note each block or run they hold in
// a private entry. After each phase they meet at a barrier, where the last to arrive reads all the
// entries while the others are parked. Once the workers have freed what they hold and been joined,
// the main thread compares the pools with baselines taken before the run. Pool setup must come
// before the workers, and teardown after the joins.
int scaled(int n) { return testsupport::sanitized() ? n / 10 : n; }

// Every thread waits here; the last to arrive runs the check. A wait that
// outlasts the bound marks the run failed instead of hanging it.
class Checkpoint {
public:
    // parties must equal the number of threads that call arrive in each round; with fewer callers
    // no round completes and each wait runs to its bound.
    explicit Checkpoint(int parties) : mParties(parties) {}
    template <class Check> bool arrive(Check check) {
        // The check runs with this lock held. Each earlier arrival released the same lock when it
        // began to wait, so what those threads wrote before arriving is visible to the check.
        std::unique_lock<std::mutex> hold(mLock);
        const long generation = mGeneration;
        if (++mArrived == mParties) {
            check();
            mArrived = 0;
            ++mGeneration;
            mWake.notify_all();
            return true;
        }
        // Waiting on the generation, not on mArrived, handles spurious wakeups and also a fast
        // thread that arrives for the next round before a slow one has woken. The result is false
        // if 60 seconds pass without a new generation.
        return mWake.wait_for(hold, std::chrono::seconds(60), [&] { return mGeneration != generation; });
    }

private:
    std::mutex mLock;
    std::condition_variable mWake;
    int mParties, mArrived = 0;
    long mGeneration = 0;
};

struct HeapBlock {
    unsigned char *p;
    int size;
    unsigned char stamp;
};

// index and blocks are copies of the header's fields, taken after each successful alloc or
// realloc, so the tagging and the checks work from what the caller was told.
struct BitmapRun {
    YULM::MemBlockHeader *h;
    int index, blocks;
};

constexpr int kThreads = 6;
// The range is 4096 * 64 = 262144 bytes per bitmap pool, and its bitmap takes 4096 / 8 = 512
// bytes.
constexpr int kBlockSize = 64;
constexpr int kBitmapBlocks = 4096;
constexpr int kHeapBytes = 2 << 20;

struct Pools {
    testsupport::ProcessPool host;  // first in, last out: every other pool goes before it
    YULM::MemPool &process = host.pool;
    std::vector<unsigned char> heapBuffer[2];
    std::vector<int> range[2];  // one word per block: the owner's tag, 0 when free
    YULM::MemPool heap[2], bitmap[2];
    // Free bytes of each heap before any allocation. A value left at 0 tells the test that init
    // failed, since a constructor cannot use ASSERT macros.
    size_t heapFree[2] = {};

    Pools() {
        for (int i = 0; i < 2; ++i) {
            heapBuffer[i].resize(kHeapBytes);
            if (heap[i].init(heapBuffer[i].data(), kHeapBytes, 8) == STATUS_OK) {
                heap[i].mAlloc = nullptr;
                heap[i].mRealloc = nullptr;
                heap[i].mFree = nullptr;
                heapFree[i] = YULM::mspace_mallinfo(heap[i].mHeap).fordblks;
            }
            range[i].assign(kBitmapBlocks * (kBlockSize / sizeof(int)), 0);
        }
    }
    // Runs before the members are destroyed, so the pools close while their buffers and the
    // process-wide pool still exist.
    ~Pools() {
        for (int i = 0; i < 2; ++i) {
            heap[i].close();
            bitmap[i].close();
        }
    }
    // First word of a block: with 64-byte blocks and 4-byte ints, index 3 gives word 48, byte
    // offset 192.
    int *blockWord(int pool, int index) { return &range[pool][size_t(index) * (kBlockSize / sizeof(int))]; }
};

// Each worker changes only its own entry, without a lock. Others read it only at a checkpoint or
// after the join.
struct Thread {
    std::vector<HeapBlock> heapBlocks[2];
    std::vector<BitmapRun> runs[2];
    int corrupt = 0, overlap = 0;
};

TEST(PoolsStress, HeapAndBitmapPoolsFromSixThreads) {
    Pools pools;
    for (int i = 0; i < 2; ++i) {
        ASSERT_NE(pools.heapFree[i], 0u) << "heap pool " << i << " set up";
        ASSERT_EQ(pools.bitmap[i].initCustom(pools.range[i].data(), kBitmapBlocks * kBlockSize, kBlockSize), STATUS_OK);
    }
    // Read after both initCustom calls, so anything they draw from the process-wide pool counts on
    // both sides of the final comparison.
    const unsigned int processBefore = pools.process.mCurrentAllocated[0];
    const uint32_t seed = testsupport::seed(0x5EED0401u);
    const int phases = 4;
    const int opsPerPhase = scaled(20000);
    Thread threads[kThreads];
    Checkpoint checkpoint(kThreads);
    std::atomic<int> stalls{0};
    std::vector<std::string> problems;  // written only by the checking thread

    // Runs of all threads: disjoint, and exactly the set bits of the bitmap.
    auto checkBitmaps = [&] {
        for (int b = 0; b < 2; ++b) {
            // Rebuilds ownership from the callers' records alone: 0 is free, t + 1 is thread t. A
            // block that already has an owner when a run claims it was handed out twice.
            std::vector<int> owner(kBitmapBlocks, 0);
            for (int t = 0; t < kThreads; ++t)
                for (const BitmapRun &r : threads[t].runs[b])
                    for (int k = r.index; k < r.index + r.blocks; ++k) {
                        if (owner[size_t(k)]) problems.push_back("two runs share a block");
                        owner[size_t(k)] = t + 1;
                    }
            // Bits are stored lowest first: block 10 is bit 2 of byte 1.
            const unsigned char *bits = pools.bitmap[b].mBitmap;
            for (int k = 0; k < kBitmapBlocks; ++k)
                if (bool((bits[k >> 3] >> (k & 7)) & 1) != bool(owner[size_t(k)]))
                    problems.push_back("bitmap differs from the runs handed out");
            // A negative hint stands for a full range, so then every block must have an owner.
            // Otherwise only blocks below the hint must, and a hint of 0 demands nothing.
            const int hint = pools.bitmap[b].mFirstFree;
            for (int k = 0; k < (hint < 0 ? kBitmapBlocks : hint); ++k)
                if (!owner[size_t(k)]) problems.push_back("a free block below the hint");
        }
    };

    auto worker = [&](int t) {
        testsupport::Rng rng(seed + 7919u * t);
        Thread &me = threads[t];
        // Starts at 1 because 0 marks a free block.
        const int tag = t + 1;
        unsigned char stamp = static_cast<unsigned char>(t * 40);
        for (int phase = 0; phase < phases; ++phase) {
            for (int op = 0; op < opsPerPhase; ++op) {
                const int which = static_cast<int>(rng.below(2));
                const uint32_t kind = rng.below(10);
                if (rng.below(2)) {  // a heap pool
                    YULM::MemPool &pool = pools.heap[which];
                    std::vector<HeapBlock> &blocks = me.heapBlocks[which];
                    // Kinds 0 to 3 allocate, 4 to 6 resize and 7 to 9 free. Allocations outnumber
                    // frees, so the pools tend to fill up and refusals occur too.
                    if (kind < 4 || blocks.empty()) {
                        // Seven times in eight the size is below 256, otherwise below 16384; 0 is
                        // possible.
                        const int size = static_cast<int>(rng.below(rng.below(8) ? 256 : 16384));
                        void *p = pool.alloc(size, "pools", op);
                        if (!p) continue;  // the heap may be full
                        HeapBlock b{static_cast<unsigned char *>(p), size, ++stamp};
                        std::memset(b.p, b.stamp, size_t(size));
                        blocks.push_back(b);
                    } else {
                        const size_t i = rng.below(static_cast<uint32_t>(blocks.size()));
                        HeapBlock &b = blocks[i];
                        for (int k = 0; k < b.size; ++k)
                            if (b.p[k] != b.stamp) {
                                ++me.corrupt;
                                break;
                            }
                        if (kind < 7) {
                            const int size = static_cast<int>(rng.below(2048));
                            void *p = pool.realloc(b.p, size, "pools", op);
                            // On refusal the record keeps the old pointer and size, so the old
                            // block is still checked and freed later.
                            if (!p) continue;
                            b.p = static_cast<unsigned char *>(p);
                            b.size = size;
                            std::memset(b.p, b.stamp, size_t(size));
                        } else {
                            pool.free(b.p, "pools", op);
                            // Fills the gap with the last entry; the order of the list does not
                            // matter.
                            blocks[i] = blocks.back();
                            blocks.pop_back();
                        }
                    }
                } else {  // a bitmap pool: the tag goes into every block of the run
                    YULM::MemPool &pool = pools.bitmap[which];
                    std::vector<BitmapRun> &runs = me.runs[which];
                    auto tagRun = [&](const BitmapRun &r, int value) {
                        for (int k = r.index; k < r.index + r.blocks; ++k) *pools.blockWord(which, k) = value;
                    };
                    auto runIntact = [&](const BitmapRun &r) {
                        for (int k = r.index; k < r.index + r.blocks; ++k)
                            if (*pools.blockWord(which, k) != tag) return false;
                        return true;
                    };
                    if (kind < 4 || runs.empty()) {
                        // Asks for 1 to 512 bytes, which is at most 8 blocks. What comes back is a
                        // header describing the run, not the address of its memory.
                        void *h = pool.alloc(static_cast<int>(1 + rng.below(8 * kBlockSize)), "pools", op);
                        if (!h) continue;  // the range may be full
                        YULM::MemBlockHeader *hd = static_cast<YULM::MemBlockHeader *>(h);
                        BitmapRun r{hd, hd->blockIndex, hd->numBlocks};
                        tagRun(r, tag);
                        runs.push_back(r);
                    } else {
                        const size_t i = rng.below(static_cast<uint32_t>(runs.size()));
                        BitmapRun &r = runs[i];
                        // Had another thread been given one of these blocks, its tag would have
                        // replaced ours.
                        if (!runIntact(r)) ++me.overlap;
                        if (kind < 7) {
                            // Must come before realloc: once the old blocks are released another
                            // thread may tag them, and clearing them afterwards would wipe its
                            // tag.
                            tagRun(r, 0);  // the caller moves contents; here it re-tags
                            // The result is only tested; the new position is read from the same
                            // header. If refused, index and blocks are unchanged and the old run
                            // gets its tag back.
                            if (pool.realloc(r.h, static_cast<int>(1 + rng.below(8 * kBlockSize)), "pools", op)) {
                                r.index = r.h->blockIndex;
                                r.blocks = r.h->numBlocks;
                            }
                            tagRun(r, tag);
                        } else {
                            // Cleared while the run is still ours, for the same reason as before a
                            // resize.
                            tagRun(r, 0);
                            pool.free(r.h, "pools", op);
                            runs[i] = runs.back();
                            runs.pop_back();
                        }
                    }
                }
            }
            // The check sees the runs still held at the end of a phase, before the final frees
            // below.
            if (!checkpoint.arrive(checkBitmaps)) ++stalls;
        }
        for (int b = 0; b < 2; ++b) {
            for (const HeapBlock &hb : me.heapBlocks[b]) pools.heap[b].free(hb.p, "pools", 0);
            for (const BitmapRun &r : me.runs[b]) pools.bitmap[b].free(r.h, "pools", 0);
        }
    };

    std::vector<std::thread> running;
    for (int t = 0; t < kThreads; ++t) running.emplace_back(worker, t);
    for (std::thread &t : running) t.join();

    EXPECT_EQ(stalls.load(), 0) << "a thread waited past the bound at a checkpoint";
    for (const std::string &p : problems) ADD_FAILURE() << p;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(threads[t].corrupt, 0) << "heap block contents changed, thread " << t;
        EXPECT_EQ(threads[t].overlap, 0) << "a run was written by another thread, thread " << t;
    }
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pools.heap[i].mCurrentAllocated[0], 0u);
        // Equal free bytes show that the blocks and their overhead have all been returned to the
        // heap.
        EXPECT_EQ(YULM::mspace_mallinfo(pools.heap[i].mHeap).fordblks, pools.heapFree[i]) << "heap whole again";
        EXPECT_EQ(pools.bitmap[i].mCurrentAllocated[0], 0u);
        EXPECT_EQ(pools.bitmap[i].mBlocksUsed, 0);
        EXPECT_EQ(pools.bitmap[i].mFirstFree, 0);
        for (int k = 0; k < kBitmapBlocks / 8; ++k) EXPECT_EQ(pools.bitmap[i].mBitmap[k], 0) << "byte " << k;
    }
    // Compared while the bitmap pools are still open, so their closing cannot hide a handle that
    // was not returned.
    EXPECT_EQ(pools.process.mCurrentAllocated[0], processBefore) << "every handle back in the process-wide pool";
}

}  // namespace
