// The bitmap primitives behind bitmap mode, white-box: the word-at-a-time
// first-fit search and the byte-filling set, each against the bit-by-bit
// model over random bitmaps, every start, run length and limit. Bitmaps are
// allocated at their exact size, so a read past the end shows under the
// sanitizers, or end at a guard page, where it shows in every build.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bitmap_model.h"
#include "guard_page.h"
#include "support.h"
#include "yulm_memory_internal.h"

namespace {

using namespace YULM::memory_internal;

// A bitmap of the given block count: runs of used and free blocks whose
// lengths follow the style (short runs, long runs, nearly full, nearly empty).
bitmapmodel::Model randomBitmap(testsupport::Rng &rng, int blocks, int style) {
    bitmapmodel::Model m;
    m.bytes.assign(static_cast<size_t>((blocks + 7) / 8), 0);
    for (auto &b : m.bytes) b = static_cast<uint8_t>(rng.next());  // bits past the blocks: noise
    m.numBlocks = blocks;
    int k = 0;
    bool used = rng.below(2) == 0;
    while (k < blocks) {
        int len;
        switch (style) {
        case 0: len = 1 + static_cast<int>(rng.below(3)); break;
        case 1: len = 1 + static_cast<int>(rng.below(80)); break;
        case 2: len = used ? 1 + static_cast<int>(rng.below(120)) : 1 + static_cast<int>(rng.below(6)); break;
        default: len = used ? 1 + static_cast<int>(rng.below(4)) : 1 + static_cast<int>(rng.below(90)); break;
        }
        for (int j = 0; j < len && k < blocks; ++j, ++k) m.putBit(k, used);
        used = !used;
    }
    return m;
}

TEST(BitmapFirstFit, MatchesTheDefinedScan) {
    const uint32_t seed = testsupport::seed(0xF1257F17u);
    testsupport::Rng rng(seed);
    const int maps = testsupport::sanitized() ? 40 : 200;
    long compared = 0;
    for (int mapIndex = 0; mapIndex < maps; ++mapIndex) {
        const int blocks = static_cast<int>(rng.below(300));
        const bitmapmodel::Model m = randomBitmap(rng, blocks, mapIndex % 4);
        const std::vector<unsigned char> exact(m.bytes.begin(), m.bytes.end());
        const unsigned char *bits = exact.empty() ? nullptr : exact.data();
        for (int trial = 0; trial < 200; ++trial) {
            const int start = static_cast<int>(rng.below(static_cast<uint32_t>(blocks + 3))) - 1;
            const int n = static_cast<int>(rng.below(72)) - 1;
            const int limit = static_cast<int>(rng.below(static_cast<uint32_t>(blocks + 1)));
            if (!bits && n > 0 && start < limit) continue;  // nothing to read: no blocks
            const int expect = m.scan(start, n, limit);
            const int got = bitmapFirstFit(bits, start, n, limit);
            ASSERT_EQ(got, expect) << "blocks " << blocks << " start " << start << " n " << n << " limit " << limit
                                   << " seed " << seed;
            ++compared;
        }
    }
    EXPECT_GT(compared, 0);
}

// Whole words fully used and partial words at the end, where the word skip
// and the masked tail meet.
TEST(BitmapFirstFit, WordEdges) {
    std::vector<unsigned char> bm(13, 0xFF);  // 100 blocks, the last byte half past them
    bm[12] = 0xF0;                            // blocks 96..99 free, the noise bits set
    struct Case {
        int start, n, limit, expect;
    } cases[] = {
        {0, 1, 100, 96}, {0, 4, 100, 96}, {0, 5, 100, -1}, {97, 3, 100, 97}, {0, 4, 99, -1},
        {0, 0, 100, 0},  {-1, 0, 100, -1}, {120, 0, 100, 120}, {98, 1, 98, -1}, {0, -2, 100, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(bitmapFirstFit(bm.data(), c.start, c.n, c.limit), c.expect)
            << c.start << "," << c.n << "," << c.limit;
    }
    bm[3] = 0x7F;  // block 31 free, 32 used: a run that ends at a word boundary
    EXPECT_EQ(bitmapFirstFit(bm.data(), 0, 1, 100), 31);
    EXPECT_EQ(bitmapFirstFit(bm.data(), 0, 2, 100), 96);
    bm[4] = 0xFE;  // 31 and 32 free: a run across the boundary
    EXPECT_EQ(bitmapFirstFit(bm.data(), 0, 2, 100), 31);
    EXPECT_EQ(bitmapFirstFit(bm.data(), 32, 2, 100), 96);
}

// The bitmap's last byte is the last readable one: at every limit the
// search reads no more than the (limit + 7) / 8 bytes below it, and the
// hint's search in set no more than the pool's bitmap, for bitmaps that end
// on a word, on a byte, or inside one.
TEST(BitmapFirstFit, ReadsNothingPastTheBitmap) {
    testsupport::GuardPage guard;
    const uint32_t seed = testsupport::seed(0x6A4D0u);
    testsupport::Rng rng(seed);
    const int limits[] = {1,  2,  3,  4,  5,  7,  8,  9,  12, 15,  16,  17,  24,  28,  31,  32,  33,
                          36, 40, 60, 63, 64, 65, 68, 96, 100, 124, 127, 128, 129, 132, 255, 256};
    for (int limit : limits) {
        for (int style = 0; style < 6; ++style) {
            bitmapmodel::Model m = randomBitmap(rng, limit, style % 4);
            if (style >= 4) std::fill(m.bytes.begin(), m.bytes.end(), style == 4 ? 0xFF : 0x00);
            unsigned char *bits = reinterpret_cast<unsigned char *>(guard.placeBytes(m.bytes.data(), m.bytes.size()));
            for (int start = -1; start <= limit; ++start) {
                for (int n : {0, 1, 2, 3, 5, 8, 31, 32, 33, 64, limit}) {
                    ASSERT_EQ(bitmapFirstFit(bits, start, n, limit), m.scan(start, n, limit))
                        << "limit " << limit << " style " << style << " start " << start << " n " << n;
                }
            }
            // Taking each free block moves the hint on, searching to the end.
            YULM::MemPool pool;
            pool.mBitmap = bits;
            pool.mNumBlocks = limit;
            pool.mCustom = true;
            for (int k = 0; k < limit; ++k) {
                if (m.bit(k)) continue;
                pool.mFirstFree = m.firstFree = k;
                pool.set(k, 1, 1);
                m.set(k, 1, 1);
                ASSERT_EQ(pool.mFirstFree, m.firstFree) << "limit " << limit << " style " << style << " block " << k;
            }
            ASSERT_EQ(std::memcmp(bits, m.bytes.data(), m.bytes.size()), 0);
            pool.mBitmap = nullptr;
            pool.mCustom = false;
        }
    }
}

TEST(BitmapFill, MatchesTheDefinedSetAndTouchesNothingElse) {
    const uint32_t seed = testsupport::seed(0xF111u);
    testsupport::Rng rng(seed);
    const int trials = testsupport::sanitized() ? 2000 : 20000;
    const int guard = 8;
    for (int t = 0; t < trials; ++t) {
        const int blocks = 1 + static_cast<int>(rng.below(200));
        bitmapmodel::Model m = randomBitmap(rng, blocks, t % 4);
        const int start = static_cast<int>(rng.below(static_cast<uint32_t>(blocks)));
        const int count = static_cast<int>(rng.below(static_cast<uint32_t>(blocks - start + 1)));
        const int value = static_cast<int>(rng.below(2));
        std::vector<unsigned char> buffer(m.bytes.size() + 2 * guard, 0x5D);
        std::memcpy(buffer.data() + guard, m.bytes.data(), m.bytes.size());
        bitmapFill(buffer.data() + guard, start, count, value != 0);
        m.set(start, value, count);
        ASSERT_EQ(std::memcmp(buffer.data() + guard, m.bytes.data(), m.bytes.size()), 0)
            << "blocks " << blocks << " set(" << start << ", " << value << ", " << count << ") seed " << seed;
        for (int g = 0; g < guard; ++g) {
            ASSERT_EQ(buffer[g], 0x5D);
            ASSERT_EQ(buffer[guard + m.bytes.size() + g], 0x5D);
        }
    }
}

TEST(BitmapBlocksFor, CeilingTowardZero) {
    struct Case {
        int size, blockSize, blocks;
    } cases[] = {
        {0, 256, 0},   {1, 256, 1},    {256, 256, 1},     {257, 256, 2},          {300, 256, 2},
        {-1, 256, 0},  {-600, 256, -1}, {INT_MAX, 1, INT_MAX}, {INT_MAX, 512, 4194304}, {5, 1, 5},
    };
    for (const Case &c : cases)
        EXPECT_EQ(bitmapBlocksFor(c.size, c.blockSize), c.blocks) << c.size << "/" << c.blockSize;
}

}  // namespace
