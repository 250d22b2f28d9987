// A bit-by-bit model of the block-bitmap pool, kept as plain as the rules it
// restates: the three-phase fill, the first-fit scan with its whole-word
// skip, the hint's upkeep, and the block side of alloc, resize and free,
// over a byte image of the bitmap. Also the pool's invariant checker (the
// library's, plus what only a test knows) and a one-line picture for failure
// messages. Header-only; tests and fuzz targets compare a real MemPool in
// bitmap mode against it step by step.
#ifndef YULM_TEST_BITMAP_MODEL_H
#define YULM_TEST_BITMAP_MODEL_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "yulm_memory.h"
#include "yulm_memory_bitmap_check.h"

namespace bitmapmodel {

struct Run {
    int index = 0;
    int count = 0;
    int size = 0;
};

struct Model {
    std::vector<uint8_t> bytes;  // (numBlocks + 7) / 8, as the pool's bitmap
    int numBlocks = 0;
    int blockSize = 1;
    int firstFree = 0;
    int blocksUsed = 0;

    // As initCustom leaves it, over a bitmap whose fresh bytes held fill.
    void reset(int blocks, int bSize, uint8_t fill) {
        bytes.assign(static_cast<size_t>((blocks + 7) / 8), fill);
        numBlocks = blocks;
        blockSize = bSize;
        set(0, 0, blocks);
        firstFree = 0;
        blocksUsed = 0;
    }

    bool bit(int k) const { return (bytes[k / 8] >> (k % 8)) & 1; }
    void putBit(int k, bool v) {
        if (v) bytes[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
        else bytes[k / 8] &= static_cast<uint8_t>(~(1u << (k % 8)));
    }
    bool wordFull(int i) const {
        if (static_cast<size_t>(i / 8 + 4) > bytes.size()) return false;
        for (int b = 0; b < 4; ++b)
            if (bytes[i / 8 + b] != 0xFF) return false;
        return true;
    }

    int scan(int s, int n, int limit) const {
        if (s < 0) return -1;
        int i = s, run = 0;
        while (run < n && i < limit) {
            run = bit(i) ? 0 : run + 1;
            i += (i % 32 == 0 && wordFull(i)) ? 32 : 1;
        }
        return run == n ? i - n : -1;
    }

    void set(int start, int value, int count) {
        const int end = start + count;
        int i = start;
        for (; i < end && i % 32 != 0; ++i) putBit(i, value != 0);  // single bits up to a word start
        for (; end - i >= 8; i += 8) bytes[i / 8] = value ? 0xFF : 0x00;  // whole bytes
        for (; i < end; ++i) putBit(i, value != 0);                    // the rest, fewer than 8
        if (value) {
            if (start == firstFree) firstFree = start + count;
            if (firstFree >= 0 && firstFree < numBlocks && !bit(firstFree)) return;
            firstFree = firstFree >= 0 && firstFree < numBlocks ? scan(firstFree, 1, numBlocks) : -1;
        } else if (firstFree == -1 || firstFree > start) {
            firstFree = start;
        }
    }

    int blocksFor(int size) const {
        return static_cast<int>((static_cast<int64_t>(size) + blockSize - 1) / blockSize);
    }

    // The block side of alloc; handleFails plays a process-wide pool that
    // cannot give the handle.
    bool alloc(int size, Run *out, bool handleFails = false) {
        const int n = blocksFor(size);
        const int start = scan(firstFree, n, numBlocks);
        if (start < 0) return false;
        set(start, 1, n);
        if (handleFails) {
            set(start, 0, n);
            return false;
        }
        *out = Run{start, n, size};
        blocksUsed += n;
        return true;
    }

    bool resize(Run *run, int size) {
        const int n = blocksFor(size);
        set(run->index, 0, run->count);
        const int64_t end = static_cast<int64_t>(run->index) + n;
        const int limit = end < numBlocks ? static_cast<int>(end) : numBlocks;
        int start = -1;
        if (scan(run->index, n, limit) >= 0) {
            start = run->index;
        } else {
            start = scan(firstFree, n, numBlocks);
        }
        if (start < 0) {
            set(run->index, 1, run->count);
            return false;
        }
        set(start, 1, n);
        blocksUsed += n - run->count;
        *run = Run{start, n, size};
        return true;
    }

    void free(const Run &run) {
        set(run.index, 0, run.count);
        blocksUsed -= run.count;
    }
};

inline bool poolBit(const YULM::MemPool &pool, int k) { return (pool.mBitmap[k / 8] >> (k % 8)) & 1; }

// Blocks as '#' (used) and '.', the hint marked by '|' before its block.
inline std::string picture(const YULM::MemPool &pool, int upTo = 160) {
    std::string s;
    const int n = pool.mNumBlocks < upTo ? pool.mNumBlocks : upTo;
    for (int k = 0; k < n; ++k) {
        if (k == pool.mFirstFree) s += '|';
        s += poolBit(pool, k) ? '#' : '.';
    }
    if (n < pool.mNumBlocks) s += "...";
    s += " hint " + std::to_string(pool.mFirstFree) + " of " + std::to_string(pool.mNumBlocks);
    return s;
}

// The pool's bitmap-mode invariants (the library's own checker), and what
// only the test knows; "" when they hold, else the first broken one. runs:
// every outstanding handle's (index, count) when the test knows them all
// (null: not checked). beyondFill: what the bitmap's bytes held when it was
// allocated (-1: unknown), for the bits past mNumBlocks.
inline std::string checkPool(const YULM::MemPool &pool, const std::vector<std::pair<int, int>> *runs,
                             int beyondFill) {
    const char *problem = nullptr;
    if (!YULM::bitmapCheck(pool, &problem)) return problem;
    const int n = pool.mNumBlocks;
    if (beyondFill >= 0) {
        for (int k = n; k < (n + 7) / 8 * 8; ++k)
            if (poolBit(pool, k) != (((beyondFill >> (k % 8)) & 1) != 0))
                return "bit " + std::to_string(k) + " past the last block was touched";
    }
    if (runs) {
        std::vector<char> owned(static_cast<size_t>(n), 0);
        int total = 0;
        for (const auto &r : *runs) {
            if (r.first < 0 || r.second < 0 || r.first + r.second > n) return "run outside the blocks";
            for (int k = r.first; k < r.first + r.second; ++k) {
                if (owned[k]) return "block " + std::to_string(k) + " held by two runs";
                if (!poolBit(pool, k)) return "held block " + std::to_string(k) + " is clear";
                owned[k] = 1;
            }
            total += r.second;
        }
        for (int k = 0; k < n; ++k)
            if (poolBit(pool, k) && !owned[k]) return "block " + std::to_string(k) + " set but held by no run";
        if (pool.mBlocksUsed != total)
            return "mBlocksUsed " + std::to_string(pool.mBlocksUsed) + ", runs hold " + std::to_string(total);
    }
    return "";
}

}  // namespace bitmapmodel

#endif
