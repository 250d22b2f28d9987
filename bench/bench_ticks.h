// What the heap benchmarks share for timing single calls: fenced cycle-counter
// reads with their own cost measured, and the machine's price of memory that
// is not in cache, as chains of dependent loads timed the same way. A heap
// call that must read k lines, each found through the one before, can be no
// faster than a chain of k such loads; the chains turn the calls' nanoseconds
// into a count of dependent lines that holds across machines.
// Header only; x86 (rdtsc), Linux (mmap).
#ifndef YULM_BENCH_TICKS_H
#define YULM_BENCH_TICKS_H

#include <x86intrin.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace benchticks {

// Fenced reads around one call: nothing before tick0 runs inside the window,
// and tick1 waits for the call's loads.
inline uint64_t tick0() {
    _mm_lfence();
    uint64_t t = __rdtsc();
    _mm_lfence();
    return t;
}
inline uint64_t tick1() {
    unsigned aux;
    uint64_t t = __rdtscp(&aux);
    _mm_lfence();
    return t;
}

struct Clock {
    double nsPerTick = 1;
    uint32_t overhead = 0;  // ticks of an empty tick0..tick1 window, taken off every timing

    // Ticks against CLOCK_MONOTONIC over 0.2 s, and the fastest empty window.
    void calibrate() {
        timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        uint64_t t0 = __rdtsc();
        do clock_gettime(CLOCK_MONOTONIC, &b);
        while ((b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec) < 2e8);
        uint64_t t1 = __rdtsc();
        nsPerTick = ((b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec)) / double(t1 - t0);
        uint64_t best = UINT64_MAX;
        for (int i = 0; i < 100000; ++i) {
            uint64_t s = tick0();
            uint64_t e = tick1();
            best = std::min(best, e - s);
        }
        overhead = static_cast<uint32_t>(best);
    }
    uint32_t window(uint64_t s, uint64_t e) const {
        uint64_t d = e - s;
        d = d > overhead ? d - overhead : 0;
        return static_cast<uint32_t>(std::min<uint64_t>(d, UINT32_MAX));
    }
};

// Anonymous memory, every page touched, freed with the object; with
// hugePages, on 2 MiB boundaries and backed by transparent huge pages where
// the kernel grants them.
struct Mapping {
    char *p = nullptr;
    size_t n = 0;
    char *map_ = nullptr;
    size_t mapped_ = 0;
    explicit Mapping(size_t bytes, bool hugePages = false) : n(bytes) {
        const size_t huge = size_t(2) << 20;
        mapped_ = hugePages ? n + huge : n;
        void *m = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) std::abort();
        map_ = static_cast<char *>(m);
        p = hugePages ? map_ + (huge - reinterpret_cast<uintptr_t>(map_) % huge) % huge : map_;
        if (hugePages) madvise(p, n, MADV_HUGEPAGE);
        std::memset(p, 1, n);
    }
    ~Mapping() { munmap(map_, mapped_); }
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
};

// Empties the caches the next timings meet: a write pass over a buffer three
// times the largest last-level cache we run on.
class CacheFlush {
    Mapping m_{size_t(96) << 20};

public:
    void operator()() {
        for (size_t i = 0; i < m_.n; i += 64) m_.p[i]++;
    }
};

// The cache lines of a buffer linked into one cycle in random order: from any
// line the next load goes to a line the hardware cannot guess.
class LineCycle {
    Mapping m_;

public:
    explicit LineCycle(size_t bytes, bool hugePages = false, uint64_t seed = 0x9E3779B97F4A7C15ull) : m_(bytes, hugePages) {
        size_t lines = bytes / 64;
        std::vector<uint32_t> order(lines);
        for (size_t i = 0; i < lines; ++i) order[i] = static_cast<uint32_t>(i);
        for (size_t i = lines - 1; i > 0; --i) {  // Sattolo's shuffle: a single cycle
            seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
            std::swap(order[i], order[seed % i]);
        }
        for (size_t i = 0; i < lines; ++i)
            *reinterpret_cast<char **>(m_.p + size_t(order[i]) * 64) = m_.p + size_t(order[(i + 1) % lines]) * 64;
    }
    // chains timed windows of depth dependent loads each, walking on from one
    // window to the next; per window the fastest of reps runs (each run from
    // the same line, after flush when given), in ticks.
    template <class Flush>
    std::vector<uint32_t> time(const Clock &clock, size_t chains, unsigned depth, int reps, Flush &&flush) const {
        std::vector<uint32_t> best(chains, UINT32_MAX);
        char *p = m_.p;
        for (int rep = 0; rep < reps; ++rep) {
            flush();
            p = m_.p;
            for (size_t i = 0; i < chains; ++i) {
                uint64_t s = tick0();
                for (unsigned d = 0; d < depth; ++d) p = *reinterpret_cast<char *volatile *>(p);
                uint64_t e = tick1();
                best[i] = std::min(best[i], clock.window(s, e));
            }
        }
        if (p == nullptr) std::abort();  // keeps the walk
        return best;
    }
};

// The q-quantile of ticks (q = 1: the largest), in ns; sorts a copy.
inline double quantileNs(std::vector<uint32_t> ticks, double q, const Clock &clock) {
    if (ticks.empty()) return 0;
    size_t k = static_cast<size_t>(q * double(ticks.size() - 1));
    std::nth_element(ticks.begin(), ticks.begin() + static_cast<long>(k), ticks.end());
    return ticks[k] * clock.nsPerTick;
}

}  // namespace benchticks

#endif
