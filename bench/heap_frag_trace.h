// The fragmentation trace shared by bench_heap_frag and the heap's tests: 8,000
// calls of malloc, calloc, memalign, realloc and free, sizes 0 to 70,000 bytes,
// the live payload steered towards a target between 45% and 110% of the buffer
// that changes every 1,000 calls. What a heap refuses while it is at most half
// full (live payload, 64 bytes per live block and the request) is an early
// refusal. Uses the mspace interface only, through an adapter, so that any
// build of the heap kit (or another allocator) runs the same calls.
#ifndef YULM_HEAP_FRAG_TRACE_H
#define YULM_HEAP_FRAG_TRACE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench_support.h"

namespace heapfrag {

constexpr size_t kCalls = 8000;
constexpr size_t kPhase = 1000;        // calls between changes of the target
constexpr size_t kMaxSize = 70000;
constexpr size_t kBlockCharge = 64;    // bytes counted per live block towards "half full"
constexpr size_t kCapacity = size_t(2) << 20;
// Buffer starts: these bytes past a page boundary, so that each is exactly
// that aligned and the trace's page-aligned memaligns meet the same layout
// wherever the buffer lies.
constexpr size_t kPage = 4096;
constexpr size_t kStartOffsets[4] = {8, 16, 32, 64};

// The trace's generator: neighbouring seeds (1, 2, 3, ...) spread over the
// state by a multiplicative hash first, so that their traces part at once.
struct Rng : benchsupport::Xorshift32 {
    explicit Rng(uint32_t seed) : Xorshift32(spread(seed)) {}
    static uint32_t spread(uint32_t seed) {
        const uint32_t s = seed * 2654435761u ^ 0x9E3779B9u;
        return s ? s : 1;
    }
};

// About as many requests in each power of two from 1 to 64 Ki, plus zeros.
inline size_t requestSize(Rng &r) {
    for (;;) {
        unsigned bits = r.below(17);
        size_t s = (size_t(1) << bits) - 1 + r.below(1u << bits);
        if (s <= kMaxSize) return s;
    }
}

enum Call : uint8_t { MALLOC, CALLOC, MEMALIGN, REALLOC, FREE };

// One refused request and the heap as the caller saw it then.
struct Refusal {
    Call call;
    size_t index;       // which call of the trace
    size_t request;     // bytes asked
    size_t live;        // live payload bytes before the call
    size_t liveBlocks;
    size_t largestSpan; // the widest stretch with no live payload in it: the largest free block, give or take a header
    size_t islands;     // live blocks of at most 512 bytes with free space (16 bytes or more) on both sides
    bool early;
};

struct Outcome {
    std::vector<Refusal> refusals;
    size_t earlyRefusals = 0;
    size_t peakLive = 0;
};

struct Live {
    char *p;
    size_t size;
};

// The widest stretch free of live payload in [lo, hi), and the small blocks
// standing alone between free stretches.
inline void spans(std::vector<Live> live, char *lo, char *hi, size_t &widest, size_t &islands) {
    std::sort(live.begin(), live.end(), [](const Live &a, const Live &b) { return a.p < b.p; });
    widest = 0;
    islands = 0;
    char *end = lo;
    for (size_t i = 0; i < live.size(); ++i) {
        size_t before = live[i].p > end ? static_cast<size_t>(live[i].p - end) : 0;
        widest = std::max(widest, before);
        char *next = i + 1 < live.size() ? live[i + 1].p : hi;
        char *stop = live[i].p + live[i].size;
        size_t after = next > stop ? static_cast<size_t>(next - stop) : 0;
        if (live[i].size <= 512 && before >= 16 + sizeof(size_t) && after >= 16 + sizeof(size_t)) islands++;
        end = std::max(end, stop);
    }
    if (hi > end) widest = std::max(widest, static_cast<size_t>(hi - end));
}

// Runs the trace of one seed. A is an adapter with malloc(n), calloc(n, each),
// memalign(alignment, n), realloc(p, n), free(p), capacity(), and lo()/hi():
// the range its blocks can lie in.
template <class A>
Outcome run(A &a, uint32_t seed) {
    Rng r(seed);
    Outcome out;
    std::vector<Live> live;
    size_t payload = 0, target = 0;
    const size_t capacity = a.capacity();
    for (size_t i = 0; i < kCalls; ++i) {
        if (i % kPhase == 0) target = capacity / 100 * (45 + r.below(66));
        uint32_t k = r.below(100);
        Call call;
        if (live.empty()) call = k < 80 ? MALLOC : k < 90 ? CALLOC : MEMALIGN;
        else if (payload < target) call = k < 50 ? MALLOC : k < 60 ? CALLOC : k < 68 ? MEMALIGN : k < 88 ? REALLOC : FREE;
        else call = k < 70 ? FREE : k < 90 ? REALLOC : MALLOC;
        size_t size = requestSize(r);
        size_t which = live.empty() ? 0 : r.below(static_cast<uint32_t>(live.size()));
        size_t alignment = size_t(8) << r.below(10);
        size_t n = 1 + r.below(8);
        void *p = nullptr;
        switch (call) {
        case MALLOC: p = a.malloc(size); break;
        case CALLOC:
            size = size / n * n;
            p = a.calloc(n, size / n);
            break;
        case MEMALIGN: p = a.memalign(alignment, size); break;
        case REALLOC: p = a.realloc(live[which].p, size); break;
        case FREE:
            a.free(live[which].p);
            payload -= live[which].size;
            live[which] = live.back();
            live.pop_back();
            continue;
        }
        if (!p) {
            Refusal f{call, i, size, payload, live.size(), 0, 0, false};
            f.early = payload + kBlockCharge * live.size() + size <= capacity / 2;
            if (f.early) {
                spans(live, a.lo(), a.hi(), f.largestSpan, f.islands);
                out.earlyRefusals++;
            }
            out.refusals.push_back(f);
            continue;
        }
        if (call == REALLOC) {
            payload = payload - live[which].size + size;
            live[which] = {static_cast<char *>(p), size};
        } else {
            payload += size;
            live.push_back({static_cast<char *>(p), size});
        }
        out.peakLive = std::max(out.peakLive, payload);
    }
    for (const Live &b : live) a.free(b.p);
    return out;
}

}  // namespace heapfrag

#endif
