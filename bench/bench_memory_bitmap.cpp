// Bitmap mode's search and its alloc+free pairs over a 65,536-block bitmap
// that is 90% full in scattered runs (used runs of 1 to 80 blocks, free runs
// of 1 to 8, one free run of 64 near the end). The reference is a plain
// bit-by-bit scan of the same bitmap; the word-skipping scan the pool is
// defined by is timed too. Searches start from a fixed table of random
// blocks. Compare the pairs of figures from one run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "../tests/bitmap_model.h"
#include "../tests/support.h"
#include "yulm_memory.h"
#include "yulm_memory_internal.h"

namespace {

const int kBlocks = 65536;
const int kBlockSize = 64;

YULM::Global gHost{};
YULM::MemPool gProcess;

struct Fixture {
    bitmapmodel::Model model;  // the bitmap, as bytes, with the bit-by-bit rules
    std::vector<int> starts;
    double fill = 0;

    Fixture() {
        gHost.mMemPool = &gProcess;
        gHost.mMemoryTypeMask = 0xFFFFFFFFu;
        YULM::gGlobal = &gHost;

        testsupport::Rng rng(20240611u);
        model.reset(kBlocks, kBlockSize, 0);
        int k = 0, used = 0;
        bool inUse = true;
        while (k < kBlocks) {
            int len = inUse ? 1 + static_cast<int>(rng.below(80)) : 1 + static_cast<int>(rng.below(8));
            if (!inUse && k >= 60000 && k < 60100) len = 64;
            for (int j = 0; j < len && k < kBlocks; ++j, ++k) {
                model.putBit(k, inUse);
                used += inUse;
            }
            inUse = !inUse;
        }
        fill = static_cast<double>(used) / kBlocks;
        model.firstFree = model.scan(0, 1, kBlocks);
        for (int i = 0; i < 1024; ++i) starts.push_back(static_cast<int>(rng.below(kBlocks)));
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

// The reference: one block at a time, no word skip.
int bitByBit(const bitmapmodel::Model &m, int s, int n, int limit) {
    int run = 0;
    for (int i = s; i < limit; ++i) {
        run = m.bit(i) ? 0 : run + 1;
        if (run == n) return i - n + 1;
    }
    return -1;
}

void searchArgs(benchmark::internal::Benchmark *b) {
    for (int n : {1, 4, 64}) b->Arg(n);
}

void BM_FirstFitWordwise(benchmark::State &state) {
    Fixture &f = fixture();
    const int n = static_cast<int>(state.range(0));
    size_t i = 0;
    for (auto _ : state) {
        const int s = f.starts[i++ & 1023];
        benchmark::DoNotOptimize(YULM::memory_internal::bitmapFirstFit(f.model.bytes.data(), s, n, kBlocks));
    }
    state.counters["fill"] = f.fill;
}
BENCHMARK(BM_FirstFitWordwise)->Apply(searchArgs);

void BM_FirstFitBitByBit(benchmark::State &state) {
    Fixture &f = fixture();
    const int n = static_cast<int>(state.range(0));
    size_t i = 0;
    for (auto _ : state) {
        const int s = f.starts[i++ & 1023];
        benchmark::DoNotOptimize(bitByBit(f.model, s, n, kBlocks));
    }
}
BENCHMARK(BM_FirstFitBitByBit)->Apply(searchArgs);

void BM_FirstFitDefinedScan(benchmark::State &state) {
    Fixture &f = fixture();
    const int n = static_cast<int>(state.range(0));
    size_t i = 0;
    for (auto _ : state) {
        const int s = f.starts[i++ & 1023];
        benchmark::DoNotOptimize(f.model.scan(s, n, kBlocks));
    }
}
BENCHMARK(BM_FirstFitDefinedScan)->Apply(searchArgs);

// alloc+free of n blocks on a bitmap-mode pool holding the fixture's bitmap:
// first fit from the hint, a handle from the process-wide pool, both locks.
void BM_BitmapPoolPair(benchmark::State &state) {
    Fixture &f = fixture();
    const int n = static_cast<int>(state.range(0));
    static std::vector<unsigned char> range(static_cast<size_t>(kBlocks) * kBlockSize / 64);  // never touched
    YULM::MemPool pool;
    if (pool.initCustom(range.data(), kBlocks * kBlockSize, kBlockSize) != STATUS_OK) {
        state.SkipWithError("initCustom failed");
        return;
    }
    for (int k = 0; k < kBlocks; ++k)
        if (f.model.bit(k)) pool.set(k, 1, 1);
    for (auto _ : state) {
        void *h = pool.alloc(n * kBlockSize, "bench", 1);
        benchmark::DoNotOptimize(h);
        pool.free(h, "bench", 2);
    }
    pool.close();
}
BENCHMARK(BM_BitmapPoolPair)->Apply(searchArgs);

// The same pair with the bit-by-bit rules: scan from the hint, mark, clear.
void BM_BitmapPairBitByBit(benchmark::State &state) {
    Fixture &f = fixture();
    const int n = static_cast<int>(state.range(0));
    bitmapmodel::Model m = f.model;
    for (auto _ : state) {
        const int s = bitByBit(m, m.firstFree, n, kBlocks);
        benchmark::DoNotOptimize(s);
        if (s < 0) continue;
        for (int k = s; k < s + n; ++k) m.putBit(k, true);
        if (s == m.firstFree) m.firstFree = bitByBit(m, s + n, 1, kBlocks);
        for (int k = s; k < s + n; ++k) m.putBit(k, false);
        if (m.firstFree == -1 || m.firstFree > s) m.firstFree = s;
    }
}
BENCHMARK(BM_BitmapPairBitByBit)->Apply(searchArgs);

}  // namespace

BENCHMARK_MAIN();
