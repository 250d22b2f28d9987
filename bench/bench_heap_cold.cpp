// The heap kit's single calls on memory that is not in cache, one row per
// path through malloc, free and realloc, each against chains of dependent
// loads timed the same way in the same run. The column "/ two" is a row's
// median over the median chain of two: near 1 for a path that reads two
// lines one after the other, near 0.5 for one. That count decides a path's
// worst case once the heap is larger than the caches, whatever the machine.
//
// Each row: 200 blocks set up for that path, spread over an 8 MiB buffer;
// the caches emptied; the 200 calls timed one by one in random order; run 7
// times, each call keeping its fastest run. The chains run through random
// lines of an 8 MiB buffer, the caches emptied before each run as well.
// Options: --reps=N.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_ticks.h"
#include "yulm_heap.h"

namespace {

using namespace benchticks;

constexpr size_t kCapacity = size_t(8) << 20;
constexpr size_t kCalls = 200;
// Each block under test sits in a group of its own, one group per stride of
// the buffer: the calls meet lines spread over all of it, as the chains do.
constexpr size_t kStride = kCapacity / kCalls * 9 / 10;

struct Call {
    enum Kind { MALLOC, FREE, REALLOC } kind;
    void *block;   // free, realloc
    size_t bytes;  // malloc, realloc
};

// A row: builds the heap for its path and names the calls to time.
struct Row {
    const char *path;
    const char *lines;  // the dependent lines the path reads, as the design has it
    void (*setUp)(YULM::mspace m, std::vector<Call> &calls);
};

void *must(void *p) {
    if (!p) {
        std::fprintf(stderr, "bench_heap_cold: set-up request failed\n");
        std::exit(1);
    }
    return p;
}

// A block that stays allocated, filling its group up to the stride; above the
// fast lists' sizes.
void spacer(YULM::mspace m, size_t groupBytes) { must(YULM::mspace_malloc(m, kStride - groupBytes)); }

// Fisher-Yates with xorshift: the same order on every build and run.
template <class T>
void shuffle(std::vector<T> &v, uint64_t s) {
    for (size_t i = v.size(); i > 1; --i) {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        std::swap(v[i - 1], v[s % i]);
    }
}

// Frees blocks in a shuffled order, so that the lists they join are in no
// address order a prefetcher could follow.
void freeShuffled(YULM::mspace m, std::vector<void *> blocks) {
    shuffle(blocks, 0x9E3779B97F4A7C15ull);
    for (void *b : blocks) YULM::mspace_free(m, b);
}

// spacer, [prev], x, [next] per group: x is freed with the chosen neighbours free.
void freeBetween(YULM::mspace m, std::vector<Call> &calls, size_t prev, size_t x, size_t next) {
    std::vector<void *> frees;
    for (size_t i = 0; i < kCalls; ++i) {
        spacer(m, prev + x + next);
        if (prev) frees.push_back(must(YULM::mspace_malloc(m, prev)));
        calls.push_back({Call::FREE, must(YULM::mspace_malloc(m, x)), 0});
        if (next) frees.push_back(must(YULM::mspace_malloc(m, next)));
    }
    spacer(m, 0);
    freeShuffled(m, frees);
}

// spacer, small block per group, of eight sizes; freed onto their fast lists
// when `cached`, for requests to take back.
void smallBlocks(YULM::mspace m, std::vector<Call> &calls, bool cached) {
    std::vector<void *> small;
    for (size_t i = 0; i < kCalls; ++i) {
        size_t bytes = 40 + 48 * (i % 8);
        spacer(m, bytes);
        void *p = must(YULM::mspace_malloc(m, bytes));
        small.push_back(p);
        calls.push_back(cached ? Call{Call::MALLOC, nullptr, bytes} : Call{Call::FREE, p, 0});
    }
    spacer(m, 0);
    if (cached) freeShuffled(m, small);
}

// spacer, free block of `hole` bytes per group: each request of `want` bytes takes one hole.
void holes(YULM::mspace m, std::vector<Call> &calls, size_t hole, size_t want) {
    std::vector<void *> frees;
    for (size_t i = 0; i < kCalls; ++i) {
        spacer(m, hole);
        frees.push_back(must(YULM::mspace_malloc(m, hole)));
        calls.push_back({Call::MALLOC, nullptr, want});
    }
    spacer(m, 0);
    freeShuffled(m, frees);
}

// spacer, x, small block per group; the small blocks cached and then the
// spacers freed, so that the lists hold as many blocks as are live: each free
// of an x merges one cached block back besides its own.
void freeDraining(YULM::mspace m, std::vector<Call> &calls) {
    std::vector<void *> spacers, small;
    for (size_t i = 0; i < kCalls; ++i) {
        size_t bytes = 40 + 48 * (i % 8);
        spacers.push_back(must(YULM::mspace_malloc(m, kStride - 6000 - bytes)));
        calls.push_back({Call::FREE, must(YULM::mspace_malloc(m, 6000)), 0});
        small.push_back(must(YULM::mspace_malloc(m, bytes)));
    }
    freeShuffled(m, small);
    freeShuffled(m, spacers);
}

const Row kRows[] = {
    {"free, no neighbour free", "2: own tag, next tag",
     [](YULM::mspace m, std::vector<Call> &c) { freeBetween(m, c, 0, 6000, 0); }},
    {"free, merged with the previous", "2: own tag, previous block's links",
     [](YULM::mspace m, std::vector<Call> &c) { freeBetween(m, c, 6000, 6000, 0); }},
    {"free, merged with the next", "2: own tag, next tag and links",
     [](YULM::mspace m, std::vector<Call> &c) { freeBetween(m, c, 0, 6000, 6000); }},
    {"free, merged with both", "2: own tag, both neighbours",
     [](YULM::mspace m, std::vector<Call> &c) { freeBetween(m, c, 6000, 6000, 6000); }},
    {"free, a cached block merged back too", "2: as a free, and beside it the cached block's",
     [](YULM::mspace m, std::vector<Call> &c) { freeDraining(m, c); }},
    {"free onto a fast list", "1: own tag",
     [](YULM::mspace m, std::vector<Call> &c) { smallBlocks(m, c, false); }},
    {"malloc from a fast list", "1: the block's link",
     [](YULM::mspace m, std::vector<Call> &c) { smallBlocks(m, c, true); }},
    {"malloc, split off a larger block", "1: the block's tag and links (the pop before wrote there)",
     [](YULM::mspace m, std::vector<Call> &c) { holes(m, c, 6000, 3000); }},
    {"malloc, exact fit", "2: the block's tag, the next tag (on its page)",
     [](YULM::mspace m, std::vector<Call> &c) { holes(m, c, 600, 600); }},
    {"realloc, grown into the next", "2: own tag, next tag and links",
     [](YULM::mspace m, std::vector<Call> &c) {
         freeBetween(m, c, 0, 2000, 4000);
         for (Call &k : c) k = {Call::REALLOC, k.block, 5000};
     }},
};

}  // namespace

int main(int argc, char **argv) {
    int reps = 7;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--reps=", 7) == 0) reps = std::max(1, std::atoi(argv[i] + 7));
    Clock clock;
    clock.calibrate();
    CacheFlush flush;
    std::printf("heap kit, single calls on cold memory: %zu-bit build, %zu calls per row in an %zu MiB buffer, caches emptied "
                "before each of %d runs, fastest run per call (ns)\n",
                8 * sizeof(void *), kCalls, kCapacity >> 20, reps);
    std::printf("  %-38s %6s %6s %6s   %-8s %s\n", "", "p50", "p90", "max", "/ two", "lines read one after another");

    double chainMedian[4] = {0, 0, 0, 0};
    {
        LineCycle cycle(kCapacity);
        std::vector<uint32_t> chains[4];
        for (unsigned depth = 1; depth <= 3; ++depth) {
            chains[depth] = cycle.time(clock, kCalls, depth, reps, flush);
            chainMedian[depth] = quantileNs(chains[depth], 0.5, clock);
        }
        for (unsigned depth = 1; depth <= 3; ++depth) {
            char name[40];
            std::snprintf(name, sizeof name, "chain of %u dependent loads", depth);
            std::printf("  %-38s %6.0f %6.0f %6.0f   %-8.2f\n", name, chainMedian[depth], quantileNs(chains[depth], 0.9, clock),
                        quantileNs(chains[depth], 1, clock), chainMedian[depth] / chainMedian[2]);
        }
    }

    Mapping buffer(kCapacity);
    for (const Row &row : kRows) {
        std::vector<uint32_t> best(kCalls, UINT32_MAX);
        for (int rep = 0; rep < reps; ++rep) {
            YULM::mspace m = YULM::create_mspace_with_base(buffer.p, kCapacity, 0);
            std::vector<Call> calls;
            row.setUp(m, calls);
            std::vector<size_t> order(calls.size());
            for (size_t i = 0; i < order.size(); ++i) order[i] = i;
            shuffle(order, 0x2545F4914F6CDD1Dull);
            flush();
            for (size_t k : order) {
                const Call &c = calls[k];
                uint64_t t0, t1;
                void *r = nullptr;
                switch (c.kind) {
                case Call::MALLOC:
                    t0 = tick0();
                    r = YULM::mspace_malloc(m, c.bytes);
                    t1 = tick1();
                    break;
                case Call::FREE:
                    t0 = tick0();
                    YULM::mspace_free(m, c.block);
                    t1 = tick1();
                    r = c.block;
                    break;
                default:
                    t0 = tick0();
                    r = YULM::mspace_realloc(m, c.block, c.bytes);
                    t1 = tick1();
                    if (r != c.block) r = nullptr;  // moved: not the path of this row
                    break;
                }
                if (!r) {
                    std::fprintf(stderr, "bench_heap_cold: %s: a call failed or took another path\n", row.path);
                    return 1;
                }
                best[k] = std::min(best[k], clock.window(t0, t1));
            }
        }
        double p50 = quantileNs(best, 0.5, clock);
        std::printf("  %-38s %6.0f %6.0f %6.0f   %-8.2f %s\n", row.path, p50, quantileNs(best, 0.9, clock), quantileNs(best, 1, clock),
                    p50 / chainMedian[2], row.lines);
    }
    return 0;
}
