// How often the heap kit refuses a request while it is at most half full: the
// fragmentation trace of heap_frag_trace.h over a 2 MiB buffer, for many seeds
// at each of four buffer start alignments. Prints the share of seeds with an
// early refusal (per alignment and pooled), early refusals per 1,000 seeds, the
// lowest occupancy at any refusal, and the largest free block at the early
// ones. Uses the mspace interface alone, so older builds of the kit compile it.
// Options: --seeds=N (default 1000), --quick (100 seeds), --first=S (first
// seed, default 1), --list (each early refusal on a line of its own).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "heap_frag_trace.h"
#include "yulm_heap.h"

namespace {

struct Heap {
    YULM::mspace m;
    size_t cap;
    char *first, *end;
    Heap(void *base, size_t capacity) : m(YULM::create_mspace_with_base(base, capacity, 0)), cap(capacity) {
        if (!m) std::abort();
        // A fresh heap's first block is its lowest; freeing it leaves the heap as it was.
        void *p = YULM::mspace_malloc(m, 0);
        first = static_cast<char *>(p);
        YULM::mspace_free(m, p);
        end = static_cast<char *>(m) + YULM::mspace_footprint(m);
    }
    void *malloc(size_t n) { return YULM::mspace_malloc(m, n); }
    void *calloc(size_t n, size_t each) { return YULM::mspace_calloc(m, n, each); }
    void *memalign(size_t a, size_t n) { return YULM::mspace_memalign(m, a, n); }
    void *realloc(void *p, size_t n) { return YULM::mspace_realloc(m, p, n); }
    void free(void *p) { YULM::mspace_free(m, p); }
    size_t capacity() const { return cap; }
    char *lo() const { return first; }
    char *hi() const { return end; }
};

size_t quantile(std::vector<size_t> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * (v.size() - 1))];
}

const char *const kCallNames[] = {"malloc", "calloc", "memalign", "realloc", "free"};

}  // namespace

int main(int argc, char **argv) {
    uint32_t seeds = 1000, firstSeed = 1;
    bool list = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seeds=", 8) == 0) seeds = static_cast<uint32_t>(std::max(1, std::atoi(argv[i] + 8)));
        else if (std::strcmp(argv[i], "--quick") == 0) seeds = 100;
        else if (std::strncmp(argv[i], "--first=", 8) == 0) firstSeed = static_cast<uint32_t>(std::atoi(argv[i] + 8));
        else if (std::strcmp(argv[i], "--list") == 0) list = true;
        else {
            std::fprintf(stderr, "usage: %s [--seeds=N | --quick] [--first=S] [--list]\n", argv[0]);
            return 2;
        }
    }
    const size_t cap = heapfrag::kCapacity;
    std::vector<unsigned char> buffer(cap + 2 * heapfrag::kPage);
    unsigned char *aligned = reinterpret_cast<unsigned char *>((reinterpret_cast<uintptr_t>(buffer.data()) + heapfrag::kPage - 1) &
                                                               ~uintptr_t(heapfrag::kPage - 1));
    std::memset(buffer.data(), 0, buffer.size());

    auto t0 = std::chrono::steady_clock::now();
    size_t seedsHit = 0, early = 0, refusals = 0, runs = 0;
    double lowest = 1e9;
    std::vector<size_t> spanAt, requestAt, islandsAt, occupancyAt;
    std::printf("heap kit fragmentation: %zu calls per seed, %zu MiB buffer, %u seeds from %u, %zu-bit build\n", heapfrag::kCalls,
                cap >> 20, seeds, firstSeed, 8 * sizeof(void *));
    std::printf("  %-26s %8s %10s %10s\n", "buffer start past a page", "seeds", "early seeds", "rate");
    for (size_t offset : heapfrag::kStartOffsets) {
        size_t hit = 0;
        for (uint32_t s = firstSeed; s < firstSeed + seeds; ++s) {
            Heap h(aligned + offset, cap);
            heapfrag::Outcome o = heapfrag::run(h, s);
            runs++;
            refusals += o.refusals.size();
            early += o.earlyRefusals;
            if (o.earlyRefusals) hit++;
            for (const heapfrag::Refusal &f : o.refusals) {
                double occ = double(f.live + heapfrag::kBlockCharge * f.liveBlocks + f.request) / double(cap);
                lowest = std::min(lowest, occ);
                if (!f.early) continue;
                spanAt.push_back(f.largestSpan);
                requestAt.push_back(f.request);
                islandsAt.push_back(f.islands);
                occupancyAt.push_back(static_cast<size_t>(occ * 1000));
                if (list)
                    std::printf("    seed %u at +%zu: call %zu %s %zu B refused, %zu B live in %zu blocks (%.3f full), largest "
                                "free %zu B, %zu small islands\n",
                                s, offset, f.index, kCallNames[f.call], f.request, f.live, f.liveBlocks, occ, f.largestSpan, f.islands);
            }
        }
        seedsHit += hit;
        std::printf("  %3zu bytes %21u %10zu %9.1f%%\n", offset, seeds, hit, 100.0 * hit / seeds);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("  pooled: %zu of %zu seeds with an early refusal, %.2f%%; %.1f early refusals per 1,000 seeds (%zu refusals in all)\n",
                seedsHit, runs, 100.0 * seedsHit / runs, 1000.0 * early / runs, refusals);
    std::printf("  lowest occupancy at any refusal: %.3f (live payload, 64 B per live block and the request, over the buffer)\n",
                lowest);
    if (!spanAt.empty())
        std::printf("  at the early refusals: largest free block min %zu / median %zu / max %zu B; request min %zu / median %zu / "
                    "max %zu B; occupancy median %.3f; small islands median %zu\n",
                    quantile(spanAt, 0), quantile(spanAt, 0.5), quantile(spanAt, 1), quantile(requestAt, 0), quantile(requestAt, 0.5),
                    quantile(requestAt, 1), quantile(occupancyAt, 0.5) / 1000.0, quantile(islandsAt, 0.5));
    std::printf("  %.1f s\n", secs);
    return 0;
}
