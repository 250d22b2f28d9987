// MemPool in bitmap mode through the library's exported interface: geometry,
// the first-free hint, runs, resizes, set, handles drawn from the process-wide
// pool and the lock order, and a random trace checked step by step against
// the bit-by-bit model. Every step runs the pool's invariant checker.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include "yulm_os_critical.h"
#else
#include <pthread.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bitmap_model.h"
#include "support.h"
#include "yulm_memory.h"
#include "yulm_os.h"

namespace {

using YULM::MemBlockHeader;
using YULM::MemPool;

const uint8_t kFill = 0xA5;  // what fresh process-pool bytes hold: the bits past the last block keep it
using testsupport::siteText;

// The process-wide pool: fresh blocks filled with kFill, a countdown that
// fails the n-th next allocation, and a probe that notes whether a given
// lock is held by the calling thread at each allocation and release.
struct Process {
    YULM::Global global{};
    MemPool pool;
    int failIn = -1;
    int allocs = 0, frees = 0;
    unsigned int lastSize = 0;
    std::vector<std::string> events;
    YULM_OS_CRITICALSECTION *probe = nullptr;
    std::vector<bool> heldAtAlloc, heldAtFree;
};
Process *gProc = nullptr;

// Whether anyone holds the lock, asked from a thread of its own: the handle
// is the recursive mutex itself, and a try from another thread fails while
// it is held.
bool probeHeld(YULM_OS_CRITICALSECTION *crit) {
    int rc = -1;
    std::thread asker([&] {
#if defined(_WIN32)
        rc = TryAcquireSRWLockExclusive(&crit->mLock) ? 0 : 1;
        if (rc == 0) ReleaseSRWLockExclusive(&crit->mLock);
#else
        pthread_mutex_t *m = reinterpret_cast<pthread_mutex_t *>(crit);
        rc = pthread_mutex_trylock(m);
        if (rc == 0) pthread_mutex_unlock(m);
#endif
    });
    asker.join();
    return rc != 0;
}

void *procAlloc(unsigned int size, unsigned int) {
    Process &p = *gProc;
    if (p.probe) p.heldAtAlloc.push_back(probeHeld(p.probe));
    if (p.failIn == 0) {
        p.failIn = -1;
        return nullptr;
    }
    if (p.failIn > 0) --p.failIn;
    ++p.allocs;
    p.lastSize = size;
    void *b = std::malloc(size);
    std::memset(b, kFill, size);
    return b;
}
void *procRealloc(void *ptr, unsigned int size, unsigned int) { return std::realloc(ptr, size); }
void procFree(void *ptr, unsigned int) {
    Process &p = *gProc;
    if (p.probe) p.heldAtFree.push_back(probeHeld(p.probe));
    ++p.frees;
    std::free(ptr);
}
YULM_STATUS procEvent(void *, unsigned int, void *text, void *size) {
    gProc->events.push_back(std::string(static_cast<const char *>(text)) + " " +
                            std::to_string(reinterpret_cast<intptr_t>(size)));
    return STATUS_OK;
}

class BitmapTest : public ::testing::Test {
protected:
    Process proc;
    MemPool pool;
    std::vector<unsigned char> range = std::vector<unsigned char>(1 << 20, 0x3C);
    std::map<MemBlockHeader *, char> names;  // outstanding handles, by letter

    void SetUp() override {
        proc.global.mMemPool = &proc.pool;
        proc.global.mMemoryTypeMask = 0xFFFFFFFFu;
        proc.global.mSystemCallback = procEvent;
        proc.pool.mAlloc = procAlloc;
        proc.pool.mRealloc = procRealloc;
        proc.pool.mFree = procFree;
        gProc = &proc;
        YULM::gGlobal = &proc.global;
    }
    void TearDown() override {
        for (auto &h : names) pool.free(h.first, "t", 0);
        proc.probe = nullptr;
        pool.close();
        EXPECT_EQ(proc.allocs, proc.frees) << "process-pool blocks left behind";
        proc.pool.close();
        YULM::gGlobal = nullptr;
        // The pool never touches the managed range.
        EXPECT_EQ(std::count(range.begin(), range.end(), 0x3C), static_cast<long>(range.size()));
    }

    void setUp(int length, int blockSize) { ASSERT_EQ(pool.initCustom(range.data(), length, blockSize), STATUS_OK); }

    MemBlockHeader *take(int size, char name = '?') {
        MemBlockHeader *h = static_cast<MemBlockHeader *>(pool.alloc(size, "t", 1));
        if (h) names[h] = name;
        return h;
    }
    void give(MemBlockHeader *h) {
        names.erase(h);
        pool.free(h, "t", 2);
    }
    std::vector<std::pair<int, int>> runs() const {
        std::vector<std::pair<int, int>> r;
        for (auto &h : names) r.emplace_back(h.first->blockIndex, h.first->numBlocks);
        return r;
    }
    std::string check() const {
        const auto r = runs();
        return bitmapmodel::checkPool(pool, &r, kFill);
    }
    // The first blocks as letters of the handles that hold them, '.' free.
    std::string layout(int upTo) const {
        std::string s(static_cast<size_t>(upTo), '.');
        for (auto &h : names)
            for (int k = 0; k < h.first->numBlocks; ++k) s[h.first->blockIndex + k] = h.second;
        for (int k = 0; k < upTo; ++k)
            if (s[k] == '.' && bitmapmodel::poolBit(pool, k)) s[k] = '#';
        return s;
    }
};

#define EXPECT_SOUND() EXPECT_EQ(check(), "") << bitmapmodel::picture(pool)

TEST_F(BitmapTest, GeometryFromLengthAndBlockSize) {
    struct Case {
        int length, blockSize;
        int blocks, size, bitmapBytes;
    } cases[] = {
        {1000000, 512, 1952, 999424, 244},
        {1000, 256, 4, 1024, 1},  // the ceiling: more than the length
        {5000, 1024, 4, 4096, 1},  // 5 blocks cut to 4
        {3072, 1024, 0, 0, 0},     // 3 blocks cut to none
        {6400, 64, 100, 6400, 13},  // a last byte with bits past the blocks
        {1, 1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << "/" << c.blockSize);
        const int allocsBefore = proc.allocs;
        ASSERT_EQ(pool.initCustom(range.data(), c.length, c.blockSize), STATUS_OK);
        EXPECT_EQ(proc.allocs - allocsBefore, 2);  // the bitmap, then the pool's own mutex
        EXPECT_EQ(pool.mNumBlocks, c.blocks);
        EXPECT_EQ(pool.mSize, c.size);
        EXPECT_EQ(pool.mBlockSize, c.blockSize);
        EXPECT_EQ(pool.mBase, range.data());
        EXPECT_TRUE(pool.mCustom);
        EXPECT_EQ(pool.mAlloc, nullptr);
        EXPECT_EQ(pool.mRealloc, nullptr);
        EXPECT_EQ(pool.mFree, nullptr);
        EXPECT_EQ(pool.mFirstFree, 0);
        ASSERT_NE(pool.mCrit, nullptr);
        EXPECT_NE(pool.mCrit, &gMemoryCrit);
        for (int k = 0; k < c.blocks; ++k) ASSERT_FALSE(bitmapmodel::poolBit(pool, k)) << k;
        EXPECT_SOUND();

        // The bitmap's size shows in a failing set-up's report, at line 276.
        MemPool probe;
        proc.failIn = 0;
        EXPECT_EQ(probe.initCustom(range.data(), c.length, c.blockSize), STATUS_OUT_OF_MEMORY);
        ASSERT_FALSE(proc.events.empty());
        EXPECT_EQ(proc.events.back(), siteText(YULM::sites::kBitmap) + " " + std::to_string(c.bitmapBytes));
        probe.close();

        if (c.blocks == 0) {
            EXPECT_EQ(take(1), nullptr);  // every request of a block or more fails
            MemBlockHeader *none = take(0);
            ASSERT_NE(none, nullptr);
            EXPECT_EQ(none->blockIndex, 0);
            EXPECT_EQ(none->numBlocks, 0);
            EXPECT_EQ(take(0), nullptr);  // the hint fell to -1
            give(none);
        }
        EXPECT_SOUND();
    }
}

TEST_F(BitmapTest, FailedSetUpsAndWhatTheyLeave) {
    setUp(64 * 256, 256);
    MemBlockHeader *h = take(300, 'A');
    ASSERT_NE(h, nullptr);
    unsigned char *bitmap = pool.mBitmap;

    // Length 0: refused before anything changes. Block size and length that
    // the geometry cannot use: refused likewise.
    EXPECT_EQ(pool.initCustom(range.data(), 0, 256), STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(pool.initCustom(range.data(), 4096, 0), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(pool.initCustom(range.data(), -4096, 256), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(pool.mBitmap, bitmap);
    EXPECT_TRUE(pool.mCustom);
    EXPECT_SOUND();
    give(h);

    // No bitmap: back in callback mode as close left it.
    proc.failIn = 0;
    proc.events.clear();
    EXPECT_EQ(pool.initCustom(range.data(), 1000000, 512), STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(proc.events, (std::vector<std::string>{siteText(YULM::sites::kBitmap) + " 244"}));
    EXPECT_FALSE(pool.mCustom);
    EXPECT_EQ(pool.mBitmap, nullptr);
    EXPECT_EQ(pool.mNumBlocks, 0);
    EXPECT_EQ(pool.mSize, 0);
    EXPECT_EQ(pool.mCrit, nullptr);
    EXPECT_EQ(pool.mAlloc, &YULM::Memory_DefaultMalloc);

    // No mutex: in bitmap mode all the same; the first call makes the lock.
    proc.failIn = 1;
    EXPECT_EQ(pool.initCustom(range.data(), 1000000, 512), STATUS_OUT_OF_MEMORY);
    EXPECT_TRUE(pool.mCustom);
    EXPECT_EQ(pool.mCrit, nullptr);
    MemBlockHeader *g = take(512, 'G');
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(pool.mCrit, &gMemoryCrit);
    EXPECT_EQ(g->blockIndex, 0);
    EXPECT_SOUND();
}

TEST_F(BitmapTest, HintMovesWithAllocAndFree) {
    setUp(16 * 256, 256);
    MemBlockHeader *a = take(1, 'A');
    EXPECT_EQ(a->blockIndex, 0);
    EXPECT_EQ(pool.mFirstFree, 1);
    MemBlockHeader *b = take(1, 'B');
    EXPECT_EQ(b->blockIndex, 1);
    EXPECT_EQ(pool.mFirstFree, 2);
    give(a);
    EXPECT_EQ(pool.mFirstFree, 0);
    MemBlockHeader *c = take(1, 'C');
    EXPECT_EQ(c->blockIndex, 0);
    EXPECT_EQ(pool.mFirstFree, 2);
    EXPECT_SOUND();

    // Taking the last free block drops the hint to -1; a zero-size request
    // then fails; freeing any run makes its start the hint.
    MemBlockHeader *rest = take(14 * 256, 'R');
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(pool.mFirstFree, -1);
    EXPECT_EQ(take(0), nullptr);
    EXPECT_EQ(proc.events.size(), 1u);
    EXPECT_SOUND();
    give(b);
    EXPECT_EQ(pool.mFirstFree, 1);
    give(rest);
    EXPECT_EQ(pool.mFirstFree, 1);
    EXPECT_SOUND();
}

TEST_F(BitmapTest, HandlesRecordRunsAndSizes) {
    setUp(16 * 256, 256);
    MemBlockHeader *a = take(300, 'A');
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->size, 300);
    EXPECT_EQ(a->numBlocks, 2);
    EXPECT_EQ(a->blockIndex, 0);
    EXPECT_EQ(a->threadSlot, 1);
    EXPECT_EQ(pool.getSize(a, "t", 3), 300);
    EXPECT_EQ(pool.mBlocksUsed, 2);
    EXPECT_EQ(pool.mCurrentAllocated[0].load(), 300u);
    EXPECT_EQ(pool.mCurrentAllocated[1].load(), 300u);

    // A zero-size request takes no block: a handle at the hint's index.
    MemBlockHeader *z = take(0, 'Z');
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->blockIndex, 2);
    EXPECT_EQ(z->numBlocks, 0);
    EXPECT_EQ(pool.mFirstFree, 2);

    // calloc clears nothing: the range is the caller's (TearDown checks it).
    MemBlockHeader *c = static_cast<MemBlockHeader *>(pool.calloc(256, "t", 4));
    names[c] = 'C';
    EXPECT_EQ(c->blockIndex, 2);
    EXPECT_EQ(layout(6), "AAC...");

    // Peaks: blocks 3 at most, times the block size, less the byte peak.
    EXPECT_EQ(pool.mBlocksUsedMax, 3);
    EXPECT_EQ(pool.mPeakBlockBytes, 768);
    EXPECT_EQ(pool.mPeakBlockWaste, 768 - 556);
    EXPECT_SOUND();
}

// Each handle is 16 bytes of the process-wide pool from its alloc to its free.
TEST_F(BitmapTest, HandlesCostSixteenBytesOfTheProcessPool) {
    setUp(64 * 64, 64);
    const unsigned int base = proc.pool.mCurrentAllocated[0].load();
    std::vector<MemBlockHeader *> hs;
    for (int i = 0; i < 5; ++i) hs.push_back(take(100, 'a' + i));
    EXPECT_EQ(proc.lastSize, 32u);  // 16, and the process pool's own header
    EXPECT_EQ(proc.pool.mCurrentAllocated[0].load(), base + 5 * 16);
    give(hs[1]);
    give(hs[3]);
    EXPECT_EQ(proc.pool.mCurrentAllocated[0].load(), base + 3 * 16);
    MemBlockHeader *moved = static_cast<MemBlockHeader *>(pool.realloc(hs[0], 1000, "t", 5));
    EXPECT_EQ(moved, hs[0]);  // a resize allocates no handle
    EXPECT_EQ(proc.pool.mCurrentAllocated[0].load(), base + 3 * 16);
    EXPECT_SOUND();
}

// The handle is drawn while this pool's lock is held and given back after
// it was left: a bitmap pool's lock comes before the process pool's.
TEST_F(BitmapTest, HandleTakenInsideTheLockAndReleasedOutside) {
    setUp(16 * 256, 256);
    proc.probe = pool.mCrit;
    MemBlockHeader *a = take(10, 'A');
    give(a);
    EXPECT_EQ(proc.heldAtAlloc, (std::vector<bool>{true}));
    EXPECT_EQ(proc.heldAtFree, (std::vector<bool>{false}));
}

// No handle to be had: the run is given back, the hint keeps its invariant,
// and both failures are reported (the handle's, inside, first).
TEST_F(BitmapTest, NoHandleLeavesTheBitmapAsItWas) {
    setUp(16 * 256, 256);
    MemBlockHeader *a = take(256, 'A');
    MemBlockHeader *b = take(256, 'B');
    give(a);
    const std::vector<unsigned char> before(pool.mBitmap, pool.mBitmap + 2);
    proc.failIn = 0;
    EXPECT_EQ(pool.alloc(600, "user.cpp", 42), nullptr);
    EXPECT_EQ(proc.events, (std::vector<std::string>{siteText(YULM::sites::kBitmapHandle) + " 16", "user.cpp (42) 600"}));
    EXPECT_EQ(std::vector<unsigned char>(pool.mBitmap, pool.mBitmap + 2), before);
    EXPECT_EQ(pool.mFirstFree, 0);
    EXPECT_EQ(pool.mBlocksUsed, 1);
    EXPECT_EQ(pool.mCurrentAllocated[0].load(), 256u);
    EXPECT_SOUND();
    (void)b;
}

// Resizes: from a layout of handles (capitals kept, small letters freed
// before the resize), resize A to a number of bytes.
TEST_F(BitmapTest, ResizeInPlaceElseFirstFitElseNothing) {
    struct Case {
        const char *name;
        const char *before;
        int bytes;
        bool ok;
        const char *after;
        int hint;
    } cases[] = {
        {"grows in place", "AA..............", 1000, true, "AAAA............", 4},
        {"blocked: first fit from the hint", "AAB.............", 600, true, "..BAAA..........", 0},
        {"first fit may reuse its own blocks", "bAAC............", 700, true, "AAAC............", 4},
        {"past the last block: first fit", "bbbbbbbbbbbbbbAA", 600, true, "AAA.............", 3},
        {"shrinks in place", "AAAAB...........", 1, true, "A...B...........", 1},
        {"to zero blocks", "AAB.............", 0, true, "..B.............", 0},
        {"no room anywhere", "AABBBBBBBBBBBBBB", 513, false, "AABBBBBBBBBBBBBB", -1},
        {"no room, a gap too small", "AAcBBBBBBBBBBBBB", 1000, false, "AA.BBBBBBBBBBBBB", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (auto &h : names) pool.free(h.first, "t", 0);
        names.clear();
        setUp(16 * 256, 256);
        // Lay the handles out left to right, then free the small letters.
        std::map<char, MemBlockHeader *> byName;
        const std::string before = c.before;
        for (size_t i = 0; i < before.size();) {
            size_t j = i;
            while (j < before.size() && before[j] == before[i]) ++j;
            if (before[i] != '.') byName[before[i]] = take(static_cast<int>(j - i) * 256, before[i]);
            i = j;
        }
        for (auto &h : byName)
            if (h.first >= 'a') give(h.second);
        MemBlockHeader *a = byName['A'];
        const MemBlockHeader was = *a;
        proc.events.clear();
        MemBlockHeader *r = static_cast<MemBlockHeader *>(pool.realloc(a, c.bytes, "t", 6));
        if (c.ok) {
            EXPECT_EQ(r, a);
            EXPECT_EQ(a->size, c.bytes);
            EXPECT_TRUE(proc.events.empty());
        } else {
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(std::memcmp(&was, a, sizeof was), 0) << "the handle changed";
            EXPECT_EQ(proc.events, (std::vector<std::string>{"t (6) " + std::to_string(c.bytes)}));
        }
        EXPECT_EQ(layout(16), c.after);
        EXPECT_EQ(pool.mFirstFree, c.hint);
        EXPECT_SOUND();
    }
}

TEST_F(BitmapTest, SetFillsExactlyItsBlocksAndKeepsTheHint) {
    setUp(128 * 16, 16);
    pool.set(5, 1, 100);  // 27 single bits, 9 whole bytes, 1 single bit
    const unsigned char *bm = pool.mBitmap;
    EXPECT_EQ(bm[0], 0xE0);
    for (int b = 1; b <= 12; ++b) EXPECT_EQ(bm[b], 0xFF) << b;
    EXPECT_EQ(bm[13], 0x01);
    for (int b = 14; b < 16; ++b) EXPECT_EQ(bm[b], 0x00) << b;
    EXPECT_EQ(pool.mFirstFree, 0);  // block 0 is still free

    pool.set(0, 1, 5);  // from the hint: it moves past the run, then to the next free block
    EXPECT_EQ(pool.mFirstFree, 105);
    pool.set(110, 1, 3);  // not at the hint: it stays
    EXPECT_EQ(pool.mFirstFree, 105);
    pool.set(105, 1, 5);  // up to a used block: scans on
    EXPECT_EQ(pool.mFirstFree, 113);
    pool.set(113, 1, 15);  // to the end: none free
    EXPECT_EQ(pool.mFirstFree, -1);
    pool.set(64, 0, 3);  // a clear lowers the hint to its start
    EXPECT_EQ(pool.mFirstFree, 64);
    pool.set(100, 0, 1);  // above the hint: it stays
    EXPECT_EQ(pool.mFirstFree, 64);
    pool.set(9, 0, 2);
    EXPECT_EQ(pool.mFirstFree, 9);
    pool.set(9, 1, 2);  // and back: blocks 64..66 are the first free
    EXPECT_EQ(pool.mFirstFree, 64);
    EXPECT_EQ(bitmapmodel::checkPool(pool, nullptr, kFill), "") << bitmapmodel::picture(pool);
}

// The checker notices each kind of damage.
TEST_F(BitmapTest, CheckerNoticesCorruption) {
    setUp(100 * 64, 64);
    MemBlockHeader *a = take(64 * 3, 'A');
    take(64 * 2, 'B');
    give(a);
    ASSERT_EQ(check(), "");
    // Each damage is named by its own rule: another rule that happens to
    // fail too would hide a rule that no longer holds.
    struct Damage {
        const char *what;
        void (*apply)(MemPool &);
        void (*undo)(MemPool &);
        const char *why;
    } damages[] = {
        {"hint above a free block", [](MemPool &p) { p.mFirstFree = 4; }, [](MemPool &p) { p.mFirstFree = 0; },
         "a block below the hint is free"},
        {"hint -1 while blocks are free", [](MemPool &p) { p.mFirstFree = -1; }, [](MemPool &p) { p.mFirstFree = 0; },
         "hint -1 while a block is free"},
        {"bit past the last block", [](MemPool &p) { p.mBitmap[12] ^= 0x40; }, [](MemPool &p) { p.mBitmap[12] ^= 0x40; },
         "bit 102 past the last block was touched"},
        {"held block cleared", [](MemPool &p) { p.mBitmap[0] ^= 0x08; }, [](MemPool &p) { p.mBitmap[0] ^= 0x08; },
         "held block 3 is clear"},
        {"stray block set", [](MemPool &p) { p.mBitmap[5] ^= 0x01; }, [](MemPool &p) { p.mBitmap[5] ^= 0x01; },
         "block 40 set but held by no run"},
        {"block count", [](MemPool &p) { ++p.mBlocksUsed; }, [](MemPool &p) { --p.mBlocksUsed; },
         "mBlocksUsed 3, runs hold 2"},
        {"block peak", [](MemPool &p) { p.mPeakBlockBytes += 1; }, [](MemPool &p) { p.mPeakBlockBytes -= 1; },
         "mPeakBlockBytes"},
        // 101 blocks with a size to match: only the count's own rule is broken.
        {"block count not a multiple of 4", [](MemPool &p) { p.mNumBlocks = 101, p.mSize = 101 * 64; },
         [](MemPool &p) { p.mNumBlocks = 100, p.mSize = 100 * 64; }, "block count not a multiple of 4"},
    };
    for (const Damage &d : damages) {
        d.apply(pool);
        EXPECT_EQ(check(), d.why) << d.what;
        d.undo(pool);
        EXPECT_EQ(check(), "") << d.what;
    }
}

// A random trace of alloc, realloc and free over several geometries, each
// step compared with the model: result, run, hint, every bitmap byte, the
// block and byte figures.
TEST_F(BitmapTest, RandomTraceMatchesTheModel) {
    const uint32_t seed = testsupport::seed(0x5EED0B17u);
    const int steps = testsupport::sanitized() ? 1500 : 6000;
    struct Geometry {
        int length, blockSize;
    } geometries[] = {{6400, 64}, {1000000, 512}, {36, 1}, {1000, 256}, {4133, 16}, {3072, 1024}, {70000, 8}};
    for (const Geometry &g : geometries) {
        SCOPED_TRACE(testing::Message() << "geometry " << g.length << "/" << g.blockSize << " seed " << seed);
        testsupport::Rng rng(seed ^ static_cast<uint32_t>(g.length));
        for (auto &h : names) pool.free(h.first, "t", 0);
        names.clear();
        setUp(g.length, g.blockSize);
        bitmapmodel::Model model;
        model.reset(pool.mNumBlocks, g.blockSize, kFill);
        std::vector<std::pair<MemBlockHeader *, bitmapmodel::Run>> live;
        unsigned int bytes = 0, peakBytes = 0;
        int peakBlocks = 0, peakBlockWaste = 0;
        const int n = pool.mNumBlocks;
        auto randomSize = [&]() {
            const uint32_t r = rng.below(100);
            int blocks;
            if (r < 5) blocks = 0;
            else if (r < 70) blocks = 1 + static_cast<int>(rng.below(4));
            else if (r < 95) blocks = 1 + static_cast<int>(rng.below(40));
            else blocks = 1 + static_cast<int>(rng.below(static_cast<uint32_t>(n / 2 + 1)));
            if (blocks == 0) return 0;
            return (blocks - 1) * g.blockSize + 1 + static_cast<int>(rng.below(static_cast<uint32_t>(g.blockSize)));
        };
        for (int step = 0; step < steps; ++step) {
            const uint32_t op = rng.below(100);
            std::string what;
            bool ok = true, expectOk = true;
            bitmapmodel::Run expectRun;
            MemBlockHeader *h = nullptr;
            if (live.empty() || op < 45) {
                const int size = randomSize();
                const bool noHandle = rng.below(40) == 0;
                what = "alloc " + std::to_string(size) + (noHandle ? " without a handle" : "");
                proc.failIn = noHandle ? 0 : -1;
                expectOk = model.alloc(size, &expectRun, noHandle);
                h = static_cast<MemBlockHeader *>(pool.alloc(size, "t", 1));
                proc.failIn = -1;
                ok = h != nullptr;
                if (ok) {
                    live.emplace_back(h, expectRun);
                    names[h] = 'x';
                    bytes += static_cast<unsigned int>(size);
                }
            } else if (op < 75) {
                auto &entry = live[rng.below(static_cast<uint32_t>(live.size()))];
                const int size = randomSize();
                what = "realloc [" + std::to_string(entry.second.index) + "+" + std::to_string(entry.second.count) +
                       "] to " + std::to_string(size);
                h = entry.first;
                expectRun = entry.second;
                expectOk = model.resize(&expectRun, size);
                ok = pool.realloc(h, size, "t", 2) == h;
                if (expectOk) {
                    bytes += static_cast<unsigned int>(size - entry.second.size);
                    entry.second = expectRun;
                }
            } else {
                const size_t i = rng.below(static_cast<uint32_t>(live.size()));
                what = "free [" + std::to_string(live[i].second.index) + "+" + std::to_string(live[i].second.count) + "]";
                model.free(live[i].second);
                bytes -= static_cast<unsigned int>(live[i].second.size);
                give(live[i].first);
                live.erase(live.begin() + static_cast<long>(i));
            }
            if (bytes > peakBytes) peakBytes = bytes;
            if (model.blocksUsed > peakBlocks) {
                peakBlocks = model.blocksUsed;
                peakBlockWaste = peakBlocks * g.blockSize - static_cast<int>(peakBytes);
            }
            auto run = [](int index, int count, int size) {
                return "[" + std::to_string(index) + "+" + std::to_string(count) + ", " + std::to_string(size) + " bytes]";
            };
            auto mismatch = [&]() -> std::string {
                if (ok != expectOk) return ok ? "succeeded where the model failed" : "failed where the model succeeded";
                if (ok && h &&
                    (h->blockIndex != expectRun.index || h->numBlocks != expectRun.count || h->size != expectRun.size))
                    return "run " + run(h->blockIndex, h->numBlocks, h->size) + ", model " +
                           run(expectRun.index, expectRun.count, expectRun.size);
                if (pool.mFirstFree != model.firstFree)
                    return "hint " + std::to_string(pool.mFirstFree) + ", model " + std::to_string(model.firstFree);
                if (!std::equal(model.bytes.begin(), model.bytes.end(), pool.mBitmap)) return "bitmap bytes differ";
                if (pool.mBlocksUsed != model.blocksUsed || pool.mBlocksUsedMax != peakBlocks ||
                    pool.mPeakBlockWaste != peakBlockWaste)
                    return "block figures";
                if (pool.mCurrentAllocated[0].load() != bytes || pool.mPeakAllocated != peakBytes) return "byte tallies";
                return check();
            };
            const std::string wrong = mismatch();
            ASSERT_EQ(wrong, "") << "step " << step << ": " << what << "\n  pool  " << bitmapmodel::picture(pool, 96);
        }
    }
}

// Threads sharing one bitmap pool while others use the process pool: no
// block is handed out twice, everything comes back, nothing deadlocks.
TEST_F(BitmapTest, ThreadsShareABitmapPool) {
    setUp(4096 * 32, 32);
    const int rounds = testsupport::sanitized() ? 300 : 3000;
    const uint32_t seed = testsupport::seed(1234u);
    std::vector<int> owner(static_cast<size_t>(pool.mNumBlocks), -1);
    std::atomic<int> overlaps{0}, finished{0};
    auto worker = [&](int id) {
        testsupport::Rng rng(seed + static_cast<uint32_t>(id));
        std::vector<MemBlockHeader *> mine;
        for (int i = 0; i < rounds; ++i) {
            if (mine.size() < 8 && rng.below(2) == 0) {
                MemBlockHeader *h = static_cast<MemBlockHeader *>(pool.alloc(1 + static_cast<int>(rng.below(400)), "w", 1));
                if (!h) continue;
                // Runs are only read while this thread holds them.
                for (int k = 0; k < h->numBlocks; ++k) {
                    if (owner[h->blockIndex + k] != -1) overlaps.fetch_add(1);
                    owner[h->blockIndex + k] = id;
                }
                mine.push_back(h);
            } else if (!mine.empty()) {
                const size_t j = rng.below(static_cast<uint32_t>(mine.size()));
                MemBlockHeader *h = mine[j];
                for (int k = 0; k < h->numBlocks; ++k) owner[h->blockIndex + k] = -1;
                pool.free(h, "w", 2);
                mine.erase(mine.begin() + static_cast<long>(j));
            }
        }
        for (MemBlockHeader *h : mine) {
            for (int k = 0; k < h->numBlocks; ++k) owner[h->blockIndex + k] = -1;
            pool.free(h, "w", 3);
        }
        finished.fetch_add(1);
    };
    auto bystander = [&] {
        for (int i = 0; i < rounds; ++i) YULM_Memory_freeC(YULM_Memory_allocC(24, "b", 1), "b", 2);
        finished.fetch_add(1);
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < 3; ++id) threads.emplace_back(worker, id);
    threads.emplace_back(bystander);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (finished.load() < 4) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "bitmap pool threads did not finish: deadlock\n");
            std::_Exit(3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(pool.mBlocksUsed, 0);
    EXPECT_EQ(pool.mCurrentAllocated[0].load(), 0u);
    EXPECT_EQ(pool.mFirstFree, 0);
    EXPECT_SOUND();
}

}  // namespace
