// The heap kit against glibc malloc, in one process, on the same traces:
// (a) random, (b) an audio-engine pattern, (c) adversarial fragmentation,
// (d) a ramp to the first failure in 8 MiB, (e) the audio engine's
// small-object churn over a 2 MiB live set in 8 MiB; (g) the allocator calls
// of a Lua 5.4 run (bench_lua_script.h), recorded at start-up where Lua is
// linked (YULM_HAVE_LUA); and, for its fill only, (f) a ramp of allocations
// alone to the first failure in 8 MiB. Each operation is timed alone
// (rdtsc, fenced, the fence cost taken off), the trace is run 7 times and each
// operation keeps its fastest run, which strips interrupts and first-touch page
// faults. Prints mean, median, 99th percentile and maximum per kind (realloc
// split into in place and moved, the latter with its copy), the total against
// glibc, the whole trace's time without per-op timers, and the fill ratios
// (live bytes asked at the first failed request / buffer size) for (d), (f) and for
// (a)-(c) in a buffer of 60% of their peak live bytes.
// Then Google Benchmark times each whole trace without per-op timers, ours and
// glibc alternately in every iteration, fastest of 7 each: the counter "ratio"
// is ours / glibc in that one run.
// Options: --reps=N, --fill-seeds=N, --per-op=0 (whole-trace ratios only) or
// --per-op=LETTERS (the per-op report of those traces only, no fill ratios),
// --huge-pages (both allocators on transparent huge pages), --count=X (trace
// X, a to g, once on the heap kit alone and untimed, for instruction counts:
// valgrind --tool=callgrind --toggle-collect='YULM::mspace_*'); --benchmark_*
// options go to Google Benchmark.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <sys/mman.h>

#include <benchmark/benchmark.h>

#ifdef YULM_HAVE_LUA
#include <lua.hpp>
#include <unordered_map>

#include "bench_lua_script.h"
#endif

#include "bench_ticks.h"
#include "yulm_heap.h"

namespace {

enum Kind : uint8_t { K_MALLOC, K_FREE, K_REALLOC };

struct Op {
    Kind kind;
    uint32_t slot;
    uint32_t size;  // malloc, realloc: bytes asked
};

struct Trace {
    const char *name;
    std::vector<Op> ops;
    uint32_t slots = 0;
    size_t peakLive = 0;
};

// xorshift64*, the same sequence on both builds.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed | 1) {}
    uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545F4914F6CDD1Dull;
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>((next() >> 32) % n); }
    double unit() { return (next() >> 11) * (1.0 / 9007199254740992.0); }
};

uint32_t logUniform(Rng &r, double lo, double hi) {
    return static_cast<uint32_t>(std::exp(std::log(lo) + r.unit() * (std::log(hi) - std::log(lo))));
}

// Random sizes of (a) and (d): log-uniform 8..4096, 3% uniform 16..64 KiB.
uint32_t mixedSize(Rng &r) {
    if (r.below(100) < 3) return 16384 + r.below(65536 - 16384 + 1);
    return logUniform(r, 8, 4096);
}

// Keeps the live set of a trace being built: free slots and live slots, both
// pickable at random in O(1).
struct Builder {
    Trace t;
    std::vector<uint32_t> freeSlots, liveSlots, where, sizes;
    size_t live = 0;
    explicit Builder(const char *name, uint32_t slots) {
        t.name = name;
        t.slots = slots;
        where.assign(slots, UINT32_MAX);
        sizes.assign(slots, 0);
        for (uint32_t i = slots; i-- > 0;) freeSlots.push_back(i);
    }
    uint32_t malloc(uint32_t size) {
        uint32_t s = freeSlots.back();
        freeSlots.pop_back();
        where[s] = static_cast<uint32_t>(liveSlots.size());
        liveSlots.push_back(s);
        sizes[s] = size;
        live += size;
        t.peakLive = std::max(t.peakLive, live);
        t.ops.push_back({K_MALLOC, s, size});
        return s;
    }
    void free(uint32_t s) {
        uint32_t w = where[s];
        liveSlots[w] = liveSlots.back();
        where[liveSlots[w]] = w;
        liveSlots.pop_back();
        where[s] = UINT32_MAX;
        freeSlots.push_back(s);
        live -= sizes[s];
        t.ops.push_back({K_FREE, s, 0});
    }
    void realloc(uint32_t s, uint32_t size) {
        live = live - sizes[s] + size;
        sizes[s] = size;
        t.peakLive = std::max(t.peakLive, live);
        t.ops.push_back({K_REALLOC, s, size});
    }
    uint32_t anyLive(Rng &r) { return liveSlots[r.below(static_cast<uint32_t>(liveSlots.size()))]; }
    void freeAll() {
        while (!liveSlots.empty()) free(liveSlots.back());
    }
};

Trace traceRandom(uint64_t seed = 0xA11CE) {
    Rng r(seed);
    Builder b("(a) random", 4000);
    while (b.t.ops.size() < 1000000) {
        uint32_t k = r.below(100);
        if (b.liveSlots.empty() || (k < 45 && !b.freeSlots.empty())) {
            b.malloc(mixedSize(r));
        } else if (k < 85 || b.freeSlots.empty()) {
            b.free(b.anyLive(r));
        } else {
            uint32_t s = b.anyLive(r);
            uint32_t n = r.below(2) ? mixedSize(r) : std::min<uint32_t>(65536, b.sizes[s] + 1 + r.below(b.sizes[s] + 1));
            b.realloc(s, n);
        }
    }
    b.freeAll();
    return b.t;
}

// Start-up: voices, units and sample buffers of a few fixed sizes; then each
// period a burst of events and messages freed two periods later, a little
// voice churn, and now and then a unit's buffer resized.
Trace traceAudio() {
    Rng r(0xA0D10);
    Builder b("(b) audio engine", 12000);
    std::vector<uint32_t> voices, units, buffers;
    for (int i = 0; i < 3000; ++i) voices.push_back(b.malloc(96));
    for (int i = 0; i < 256; ++i) units.push_back(b.malloc(1200));
    for (int i = 0; i < 64; ++i) buffers.push_back(b.malloc(8192));
    for (int i = 0; i < 1024; ++i) b.malloc(40);  // channel links
    std::vector<std::vector<uint32_t>> bursts(3);
    for (int period = 0; period < 2500; ++period) {
        std::vector<uint32_t> &now = bursts[period % 3];
        for (uint32_t s : now) b.free(s);
        now.clear();
        uint32_t n = 20 + r.below(180);
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t k = r.below(100);
            uint32_t size = k < 70 ? 32 + 16 * r.below(6) : k < 95 ? 64 + r.below(448) : 1024 + r.below(3072);
            now.push_back(b.malloc(size));
        }
        for (int i = 0; i < 4; ++i) {  // voice churn
            uint32_t v = r.below(static_cast<uint32_t>(voices.size()));
            b.free(voices[v]);
            voices[v] = b.malloc(96);
        }
        if (period % 50 == 0) {
            for (int i = 0; i < 8; ++i) {
                uint32_t u = units[r.below(static_cast<uint32_t>(units.size()))];
                b.realloc(u, 600 + r.below(3000));
            }
            uint32_t k = buffers[r.below(static_cast<uint32_t>(buffers.size()))];
            b.realloc(k, 4096 * (1 + r.below(4)));
        }
    }
    b.freeAll();
    return b.t;
}

// Comb holes; small frees then large requests; holes of distinct sizes met
// with requests just above and just below; realloc growth with pinned neighbours.
Trace traceAdversarial() {
    Rng r(0xBAD);
    Builder b("(c) adversarial", 24000);
    for (int round = 0; round < 3; ++round) {
        // Comb: every other block freed, then requests twice the hole's size.
        std::vector<uint32_t> comb;
        for (int i = 0; i < 8000; ++i) comb.push_back(b.malloc(64));
        for (size_t i = 0; i < comb.size(); i += 2) b.free(comb[i]);
        std::vector<uint32_t> big;
        for (int i = 0; i < 3000; ++i) big.push_back(b.malloc(136));
        for (size_t i = 1; i < comb.size(); i += 2) b.free(comb[i]);
        for (uint32_t s : big) b.free(s);
        // Small frees, then a large request.
        std::vector<uint32_t> small;
        for (int i = 0; i < 6000; ++i) small.push_back(b.malloc(16 + r.below(33)));
        std::vector<uint32_t> large;
        for (size_t i = 0; i < small.size(); ++i) {
            if (r.below(2)) {
                b.free(small[i]);
                small[i] = UINT32_MAX;
            }
            if (i % 200 == 199) large.push_back(b.malloc(16384 + r.below(49153)));
        }
        for (uint32_t s : small)
            if (s != UINT32_MAX) b.free(s);
        for (uint32_t s : large) b.free(s);
        // Distinct-size holes between pins.
        std::vector<uint32_t> holes, pins;
        for (int i = 0; i < 1500; ++i) {
            holes.push_back(b.malloc(100 + 8 * i));
            pins.push_back(b.malloc(24));
        }
        for (uint32_t s : holes) b.free(s);
        std::vector<uint32_t> fill;
        for (int i = 0; i < 1500; ++i) fill.push_back(b.malloc(100 + 8 * r.below(1500) + (r.below(2) ? 6 : -6)));
        for (uint32_t s : fill) b.free(s);
        for (uint32_t s : pins) b.free(s);
        // Realloc growth blocked by pinned neighbours.
        std::vector<uint32_t> grow, pins2;
        for (int i = 0; i < 1500; ++i) {
            grow.push_back(b.malloc(32));
            pins2.push_back(b.malloc(16));
        }
        for (int step = 1; step <= 12; ++step)
            for (uint32_t s : grow) b.realloc(s, 32 + 24 * step);
        for (uint32_t s : grow) b.free(s);
        for (uint32_t s : pins2) b.free(s);
    }
    return b.t;
}

// The live target rises by 64 bytes per operation; well past 8 MiB.
Trace traceRamp(uint64_t seed = 0x4A3B) {
    Rng r(seed);
    Builder b("(d) ramp", 60000);
    double target = 0;
    while (target < 16.0 * 1024 * 1024 && !b.freeSlots.empty()) {
        target += 64;
        if (b.live < target || b.liveSlots.empty()) b.malloc(mixedSize(r));
        else b.free(b.anyLive(r));
    }
    b.freeAll();
    return b.t;
}

// Allocations only, sizes as (a)'s, past 16 MiB: the plain ramp to the first
// failure, where the fill measures what a heap spends per block and how close
// to the end it can place the last one, not fragmentation.
Trace traceFill(uint64_t seed = 0xF111) {
    Rng r(seed);
    Builder b("(f) ramp, allocations only", 40000);
    while (b.live < (16u << 20) && !b.freeSlots.empty()) b.malloc(mixedSize(r));
    b.freeAll();
    return b.t;
}

// The audio engine's small-object churn, the heap-mode pool's daily work. A
// live set near 2 MiB of long-lived objects (two replaced each period); per
// period 50-200 objects of 16-512 bytes from 36 distinct sizes, made in order
// (a quarter of them freed at once as temporaries) and freed mostly last
// first; every 4th period a 4-256 KiB buffer, freed two periods later.
Trace traceAudioChurn() {
    Rng r(0xC4A2);
    Builder b("(e) audio-engine churn", 40000);
    uint32_t sizes[36];
    for (uint32_t &s : sizes) s = logUniform(r, 16, 513);
    auto small = [&] { return sizes[r.below(r.below(36) + 1)]; };  // a few sizes dominate
    auto longLived = [&] { return r.below(100) < 60 ? small() : 1024 + r.below(15 * 1024); };
    std::vector<uint32_t> kept;
    while (b.live < (2u << 20)) kept.push_back(b.malloc(longLived()));
    std::vector<uint32_t> stack, buffers[3];
    for (int period = 0; b.t.ops.size() < 1000000; ++period) {
        uint32_t n = 50 + r.below(151);
        for (uint32_t i = 0; i < n; ++i) {
            stack.push_back(b.malloc(small()));
            if (r.below(100) < 25) {
                b.free(stack.back());
                stack.pop_back();
            }
        }
        while (!stack.empty()) {
            size_t k = r.below(100) < 10 ? r.below(static_cast<uint32_t>(stack.size())) : stack.size() - 1;
            b.free(stack[k]);
            stack.erase(stack.begin() + static_cast<long>(k));
        }
        for (int i = 0; i < 2; ++i) {
            uint32_t k = r.below(static_cast<uint32_t>(kept.size()));
            b.free(kept[k]);
            kept[k] = b.malloc(longLived());
        }
        std::vector<uint32_t> &due = buffers[period % 3];
        for (uint32_t s : due) b.free(s);
        due.clear();
        if (period % 4 == 0) due.push_back(b.malloc(4096 + r.below(252 * 1024 + 1)));
    }
    b.freeAll();
    return b.t;
}

// The allocator calls of one Lua 5.4 run of the script in bench_lua_script.h
// (trees of depth 12, 50,000 strings), as its allocator function makes them on glibc: nsize 0 frees, a null block
// allocates, anything else resizes. Lua asks for no address, so the calls are
// the same on any allocator. Empty where Lua is not linked.
Trace traceLua() {
    Trace t;
    t.name = "(g) Lua 5.4 run";
#ifdef YULM_HAVE_LUA
    struct Recorder {
        Trace *t;
        std::unordered_map<void *, uint32_t> slotOf;
        std::vector<uint32_t> freeSlots, sizes;
        size_t live = 0;
        uint32_t slotFor(void *p) {
            uint32_t s;
            if (freeSlots.empty()) {
                s = t->slots++;
                sizes.push_back(0);
            } else {
                s = freeSlots.back();
                freeSlots.pop_back();
            }
            slotOf[p] = s;
            return s;
        }
        static void *alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
            (void)osize;
            Recorder *r = static_cast<Recorder *>(ud);
            uint32_t s = UINT32_MAX;
            if (ptr) {
                auto it = r->slotOf.find(ptr);
                s = it->second;
                r->slotOf.erase(it);
            }
            if (nsize == 0) {
                std::free(ptr);
                if (ptr) {
                    r->t->ops.push_back({K_FREE, s, 0});
                    r->live -= r->sizes[s];
                    r->freeSlots.push_back(s);
                }
                return nullptr;
            }
            void *p = std::realloc(ptr, nsize);
            if (!p) std::abort();
            if (ptr) {
                r->slotOf[p] = s;
                r->live -= r->sizes[s];
                r->t->ops.push_back({K_REALLOC, s, static_cast<uint32_t>(nsize)});
            } else {
                s = r->slotFor(p);
                r->t->ops.push_back({K_MALLOC, s, static_cast<uint32_t>(nsize)});
            }
            r->sizes[s] = static_cast<uint32_t>(nsize);
            r->live += nsize;
            r->t->peakLive = std::max(r->t->peakLive, r->live);
            return p;
        }
    } rec;
    rec.t = &t;
    lua_State *L = lua_newstate(Recorder::alloc, &rec);
    if (!L) std::abort();
    luaL_openlibs(L);
    lua_pushinteger(L, 12);
    lua_setglobal(L, "MAX_DEPTH");
    lua_pushinteger(L, 50000);
    lua_setglobal(L, "STRINGS");
    if (luaL_loadstring(L, benchlua::kScript) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
        std::fprintf(stderr, "lua: %s\n", lua_tostring(L, -1));
        std::abort();
    }
    lua_close(L);
#endif
    return t;
}

using benchticks::tick0;
using benchticks::tick1;

benchticks::Clock gClock;
bool gHugePages = false;

// What a line not in cache costs on this machine, timed as the traces'
// operations are: windows of one and of two dependent loads through random
// lines of a buffer of a trace's size and page kind, fastest of the runs per
// window. No flush: like the traces, the windows meet the caches as the walk
// leaves them.
// The slowest operation of a heap that must read two lines, the second found
// through the first, is bounded below by the slowest window of two. A trace
// is set against as many windows as it has operations: the slowest of more
// samples is slower, so fewer windows would flatter a long trace's maximum
// and more would flatter a short one's.

struct Reference {
    size_t capacity = 0;
    std::vector<uint32_t> one, two;
};

Reference reference(size_t capacity, size_t windows, int reps) {
    Reference r;
    r.capacity = capacity;
    benchticks::LineCycle cycle(capacity, gHugePages);
    auto noFlush = [] {};
    r.one = cycle.time(gClock, windows, 1, reps, noFlush);
    r.two = cycle.time(gClock, windows, 2, reps, noFlush);
    return r;
}

struct OursAlloc {
    unsigned char *map = nullptr, *buf = nullptr;
    size_t cap = 0, mapped = 0;
    YULM::mspace m = nullptr;
    // The buffer on 2 MiB boundaries; with hugePages, backed by transparent
    // huge pages where the kernel grants them.
    explicit OursAlloc(size_t capacity, bool hugePages = gHugePages) : cap(capacity) {
        const size_t huge = size_t(2) << 20;
        mapped = ((capacity + huge - 1) & ~(huge - 1)) + huge;
        void *p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        map = static_cast<unsigned char *>(p);
        buf = map + (huge - reinterpret_cast<uintptr_t>(map) % huge) % huge;
        if (hugePages) madvise(buf, mapped - huge, MADV_HUGEPAGE);
        std::memset(buf, 0, cap);  // fault every page in before timing
    }
    ~OursAlloc() { munmap(map, mapped); }
    void reset() { m = YULM::create_mspace_with_base(buf, cap, 0); }
    void *malloc(size_t n) { return YULM::mspace_malloc(m, n); }
    void free(void *p) { YULM::mspace_free(m, p); }
    void *realloc(void *p, size_t n) { return YULM::mspace_realloc(m, p, n); }
};

struct GlibcAlloc {
    void reset() {}
    void *malloc(size_t n) { return ::malloc(n); }
    void free(void *p) { ::free(p); }
    void *realloc(void *p, size_t n) { return ::realloc(p, n); }
};

struct Timing {
    std::vector<uint32_t> best;   // per op, fastest of the runs, ticks without the fence overhead
    std::vector<uint8_t> moved;   // realloc: moved on the first run
    size_t failedAt = SIZE_MAX;   // first op that failed on the first run
    size_t liveAtFailure = 0;
};

// Runs ops [0, count) reps times; stops a run at its first failure.
template <class A>
Timing runTrace(A &a, const Trace &t, size_t count, int reps) {
    Timing tm;
    tm.best.assign(count, UINT32_MAX);
    tm.moved.assign(count, 0);
    std::vector<void *> ptr(t.slots, nullptr);
    std::vector<uint32_t> size(t.slots, 0);
    for (int rep = 0; rep < reps; ++rep) {
        a.reset();
        size_t live = 0;
        for (size_t i = 0; i < count; ++i) {
            const Op &op = t.ops[i];
            uint64_t s, e;
            void *p;
            switch (op.kind) {
            case K_MALLOC:
                s = tick0();
                p = a.malloc(op.size);
                e = tick1();
                if (p) {
                    std::memset(p, static_cast<int>(op.slot), op.size);
                    ptr[op.slot] = p;
                    size[op.slot] = op.size;
                    live += op.size;
                }
                break;
            case K_FREE:
                p = ptr[op.slot];
                s = tick0();
                a.free(p);
                e = tick1();
                ptr[op.slot] = nullptr;
                live -= size[op.slot];
                break;
            default: {
                void *old = ptr[op.slot];
                s = tick0();
                p = a.realloc(old, op.size);
                e = tick1();
                if (p) {
                    if (op.size > size[op.slot]) std::memset(static_cast<char *>(p) + size[op.slot], 1, op.size - size[op.slot]);
                    if (rep == 0) tm.moved[i] = p != old;
                    ptr[op.slot] = p;
                    live = live - size[op.slot] + op.size;
                    size[op.slot] = op.size;
                }
                break;
            }
            }
            if (!p && op.kind != K_FREE) {
                if (rep == 0 && tm.failedAt == SIZE_MAX) {
                    tm.failedAt = i;
                    tm.liveAtFailure = live;
                }
                break;
            }
            tm.best[i] = std::min(tm.best[i], gClock.window(s, e));
        }
        for (uint32_t k = 0; k < t.slots; ++k) {
            if (ptr[k]) a.free(ptr[k]);
            ptr[k] = nullptr;
        }
    }
    return tm;
}

// Ops [0, count) of the trace, blocks touched at both ends only; stops at the
// first failure and gives the ops done. What is still live is left in ptr.
template <class A>
size_t replay(A &a, const Trace &t, size_t count, std::vector<void *> &ptr) {
    for (size_t i = 0; i < count; ++i) {
        const Op &op = t.ops[i];
        char *p;
        if (op.kind == K_FREE) {
            a.free(ptr[op.slot]);
            ptr[op.slot] = nullptr;
            continue;
        }
        p = static_cast<char *>(op.kind == K_MALLOC ? a.malloc(op.size) : a.realloc(ptr[op.slot], op.size));
        if (!p) return i;
        if (op.size) p[0] = p[op.size - 1] = 1;
        ptr[op.slot] = p;
    }
    return count;
}

template <class A>
void freeLeft(A &a, std::vector<void *> &ptr) {
    for (void *&p : ptr) {
        if (p) a.free(p);
        p = nullptr;
    }
}

// The whole trace without per-op timers: plain throughput, fastest of reps
// runs, in ns.
template <class A>
double runUntimed(A &a, const Trace &t, size_t count, int reps) {
    std::vector<void *> ptr(t.slots, nullptr);
    uint64_t best = UINT64_MAX;
    for (int rep = 0; rep < reps; ++rep) {
        a.reset();
        uint64_t s = tick0();
        replay(a, t, count, ptr);
        uint64_t e = tick1();
        best = std::min(best, e - s);
        freeLeft(a, ptr);
    }
    return best * gClock.nsPerTick;
}

// One Google Benchmark case per trace: each iteration runs the whole trace on
// ours and then on glibc; the manual time is ours, the counters the fastest
// run of each and their ratio.
void wholeTrace(benchmark::State &st, const Trace *t, size_t capacity, size_t count) {
    OursAlloc ours(capacity);
    GlibcAlloc glibc;
    double bestOurs = 1e300, bestGlibc = 1e300;
    for (auto _ : st) {
        double o = runUntimed(ours, *t, count, 1);
        double g = runUntimed(glibc, *t, count, 1);
        bestOurs = std::min(bestOurs, o);
        bestGlibc = std::min(bestGlibc, g);
        st.SetIterationTime(o * 1e-9);
    }
    st.counters["ours_ms"] = bestOurs / 1e6;
    st.counters["glibc_ms"] = bestGlibc / 1e6;
    st.counters["ratio"] = bestOurs / bestGlibc;
}

struct KindStats {
    size_t n = 0;
    double sumNs = 0, maxNs = 0;
    std::vector<float> all;
    void add(double ns) {
        n++;
        sumNs += ns;
        maxNs = std::max(maxNs, ns);
        all.push_back(static_cast<float>(ns));
    }
    double mean() const { return n ? sumNs / n : 0; }
    double pct(double q) {
        if (all.empty()) return 0;
        size_t k = static_cast<size_t>(q * (all.size() - 1));
        std::nth_element(all.begin(), all.begin() + k, all.end());
        return all[k];
    }
};

struct Summary {
    KindStats malloc, free, reallocInPlace, reallocMoved;
    double totalNs = 0;  // every op, moved reallocs with their copy
    double worstNs = 0;  // the slowest single op apart from moved reallocs, whose copy dominates
    size_t worstAt = 0;
};

Summary summarise(const Trace &t, const Timing &tm, size_t count) {
    Summary s;
    for (size_t i = 0; i < count; ++i) {
        if (tm.best[i] == UINT32_MAX) continue;
        double ns = tm.best[i] * gClock.nsPerTick;
        s.totalNs += ns;
        if (ns > s.worstNs && !(t.ops[i].kind == K_REALLOC && tm.moved[i])) {
            s.worstNs = ns;
            s.worstAt = i;
        }
        switch (t.ops[i].kind) {
        case K_MALLOC: s.malloc.add(ns); break;
        case K_FREE: s.free.add(ns); break;
        default: (tm.moved[i] ? s.reallocMoved : s.reallocInPlace).add(ns); break;
        }
    }
    return s;
}

void printRow(const char *kind, KindStats &o, KindStats &g) {
    std::printf("  %-22s %8zu %7.1f %7.1f %7.1f %7.1f   %8zu %7.1f %7.1f %7.1f %7.1f   %5.2f\n", kind, o.n, o.mean(), o.pct(0.5),
                o.pct(0.99), o.maxNs, g.n, g.mean(), g.pct(0.5), g.pct(0.99), g.maxNs, g.mean() > 0 ? o.mean() / g.mean() : 0.0);
}

void report(const Trace &t, size_t count, OursAlloc &ours, GlibcAlloc &glibc, int reps) {
    const Reference ref = reference(ours.cap, count, reps);
    Timing to = runTrace(ours, t, count, reps);
    Timing tg = runTrace(glibc, t, count, reps);
    Summary so = summarise(t, to, count), sg = summarise(t, tg, count);
    std::printf("%s: %zu operations, peak live %.2f MiB\n", t.name, count, t.peakLive / 1048576.0);
    std::printf("  %-22s %8s %7s %7s %7s %7s   %8s %7s %7s %7s %7s   %5s\n", "ns per op", "ours n", "mean", "p50", "p99", "max",
                "glibc n", "mean", "p50", "p99", "max", "ratio");
    printRow("malloc", so.malloc, sg.malloc);
    printRow("free", so.free, sg.free);
    printRow("realloc in place", so.reallocInPlace, sg.reallocInPlace);
    printRow("realloc moved (+copy)", so.reallocMoved, sg.reallocMoved);
    std::printf("  total: ours %.2f ms, glibc %.2f ms, ratio %.3f\n", so.totalNs / 1e6, sg.totalNs / 1e6,
                so.totalNs / sg.totalNs);
    static const char *const kKinds[] = {"malloc", "free", "realloc"};
    std::printf("  slowest op but moved reallocs: ours %.1f ns (op %zu, %s %u B), glibc %.1f ns (op %zu)\n", so.worstNs, so.worstAt,
                kKinds[t.ops[so.worstAt].kind], t.ops[so.worstAt].size, sg.worstNs, sg.worstAt);
    {
        // The five slowest of ours but moved reallocs, with the bytes each one
        // concerns (a free: the bytes its block was asked with), to tell one
        // slow path from the memory latency of a few cold lines.
        std::vector<uint32_t> asked(t.slots, 0), bytesOf(count, 0);
        std::vector<size_t> order;
        for (size_t i = 0; i < count; ++i) {
            const Op &op = t.ops[i];
            bytesOf[i] = op.kind == K_FREE ? asked[op.slot] : op.size;
            if (op.kind != K_FREE) asked[op.slot] = op.size;
            if (to.best[i] != UINT32_MAX && !(op.kind == K_REALLOC && to.moved[i])) order.push_back(i);
        }
        size_t k = std::min<size_t>(5, order.size());
        std::partial_sort(order.begin(), order.begin() + static_cast<long>(k), order.end(),
                          [&](size_t x, size_t y) { return to.best[x] > to.best[y]; });
        std::printf("  ours' five slowest:");
        for (size_t j = 0; j < k; ++j)
            std::printf(" %.0f ns %s %u B (op %zu);", to.best[order[j]] * gClock.nsPerTick, kKinds[t.ops[order[j]].kind], bytesOf[order[j]],
                        order[j]);
        std::printf("\n");
    }
    {
        // The maxima are single samples and move from run to run; the
        // 99.999th percentile (the tenth slowest of a million) beside them.
        std::vector<uint32_t> oursBest;
        for (size_t i = 0; i < count; ++i)
            if (to.best[i] != UINT32_MAX && !(t.ops[i].kind == K_REALLOC && to.moved[i])) oursBest.push_back(to.best[i]);
        std::printf("  99.999th percentile: ours %.0f ns, a chain of two %.0f ns\n", benchticks::quantileNs(oursBest, 0.99999, gClock),
                    benchticks::quantileNs(ref.two, 0.99999, gClock));
        double oneMax = benchticks::quantileNs(ref.one, 1, gClock), twoMax = benchticks::quantileNs(ref.two, 1, gClock);
        std::printf("  lines not in cache, timed alike (%zu windows in %zu MiB): one load p50 %.0f, max %.0f ns; a chain of two p50 "
                    "%.0f, max %.0f ns; slowest op / slowest chain of two: ours %.2f, glibc %.2f\n",
                    ref.two.size(), ref.capacity >> 20, benchticks::quantileNs(ref.one, 0.5, gClock), oneMax,
                    benchticks::quantileNs(ref.two, 0.5, gClock), twoMax, so.worstNs / twoMax, sg.worstNs / twoMax);
    }
    double uo = runUntimed(ours, t, count, reps), ug = runUntimed(glibc, t, count, reps);
    std::printf("  untimed whole trace (no per-op fences, blocks touched at both ends): ours %.2f ms, glibc %.2f ms, ratio %.3f\n",
                uo / 1e6, ug / 1e6, uo / ug);
    if (to.failedAt != SIZE_MAX) std::printf("  (ours failed at op %zu)\n", to.failedAt);
}

// The buffer the Lua run replays in: twice its peak live bytes, in MiB, 8 MiB at least.
size_t luaCapacity(const Trace &t) { return std::max<size_t>(8u << 20, (2 * t.peakLive + (1u << 20) - 1) & ~size_t((1u << 20) - 1)); }

// The trace in a buffer of `capacity` bytes until its first failed request.
double fillRatio(const Trace &t, size_t capacity, size_t *failedAt) {
    OursAlloc a(capacity);
    Timing tm = runTrace(a, t, t.ops.size(), 1);
    *failedAt = tm.failedAt;
    if (tm.failedAt == SIZE_MAX) return -1;

    return double(tm.liveAtFailure) / double(capacity);
}

}  // namespace

int main(int argc, char **argv) {
    int reps = 7, fillSeeds = 12;
    bool perOp = true;
    std::string perOpTraces = "abcdeg";
    char countTrace = 0;
    std::vector<char *> gbArgs;
    for (int i = 0; i < argc; ++i)
        if (std::strncmp(argv[i], "--reps=", 7) == 0) reps = std::max(1, std::atoi(argv[i] + 7));
        else if (std::strncmp(argv[i], "--count=", 8) == 0) countTrace = argv[i][8];
        else if (std::strcmp(argv[i], "--huge-pages") == 0) gHugePages = true;
        else if (std::strncmp(argv[i], "--fill-seeds=", 13) == 0) fillSeeds = std::max(1, std::atoi(argv[i] + 13));
        else if (std::strcmp(argv[i], "--per-op=0") == 0) perOp = false;
        else if (std::strncmp(argv[i], "--per-op=", 9) == 0) perOpTraces = argv[i] + 9;
        else gbArgs.push_back(argv[i]);
    if (gHugePages && !std::getenv("YULM_BENCH_REEXEC")) {
        // glibc takes transparent huge pages only from a tunable read at start-up.
        setenv("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1", 1);
        setenv("YULM_BENCH_REEXEC", "1", 1);
        execv("/proc/self/exe", argv);
    }
    if (countTrace) {
        // No cycle counter here: valgrind knows no rdtscp.
        Trace t;
        size_t capacity = 8u << 20;
        switch (countTrace) {
        case 'a': t = traceRandom(), capacity = 32u << 20; break;
        case 'b': t = traceAudio(), capacity = 32u << 20; break;
        case 'c': t = traceAdversarial(), capacity = 32u << 20; break;
        case 'd': t = traceRamp(); break;
        case 'e': t = traceAudioChurn(); break;
        case 'f': t = traceFill(); break;
        case 'g': t = traceLua(), capacity = luaCapacity(t); break;
        default: std::fprintf(stderr, "--count: a trace from a to g\n"); return 2;
        }
        OursAlloc ours(capacity);
        ours.reset();
        std::vector<void *> ptr(t.slots, nullptr);
        size_t done = replay(ours, t, t.ops.size(), ptr);
        freeLeft(ours, ptr);
        std::printf("%s: %zu of %zu operations replayed once on the heap kit in %zu MiB\n", t.name, done, t.ops.size(), capacity >> 20);
        return 0;
    }
    gClock.calibrate();
    std::printf("heap kit vs glibc malloc: %zu-bit build, fastest of %d runs per op, %.3f ns per tick, fence overhead %u ticks taken off\n",
                8 * sizeof(void *), reps, gClock.nsPerTick, gClock.overhead);
    std::printf("pages: %s\n", gHugePages ? "transparent huge pages for both (madvise on our buffer; glibc.malloc.hugetlb=1)"
                                           : "4 KiB pages for both");

    Trace a = traceRandom(), b = traceAudio(), c = traceAdversarial(), d = traceRamp(), e = traceAudioChurn(), g = traceLua();
    const size_t gCapacity = luaCapacity(g);
    size_t rampFail = 0;
    double rampFill = fillRatio(d, 8u << 20, &rampFail);
    size_t rampCount = rampFail == SIZE_MAX ? d.ops.size() : rampFail;
    GlibcAlloc glibc;
    auto wanted = [&](const char *letters) { return perOpTraces.find_first_of(letters) != std::string::npos; };
    auto wants = [&](char letter) { return perOpTraces.find(letter) != std::string::npos; };
    if (perOp && wanted("abc")) {
        OursAlloc ours(32u << 20);
        if (wants('a')) report(a, a.ops.size(), ours, glibc, reps);
        if (wants('b')) report(b, b.ops.size(), ours, glibc, reps);
        if (wants('c')) report(c, c.ops.size(), ours, glibc, reps);
    }
    if (perOp && wanted("de")) {
        OursAlloc ours(8u << 20);
        if (wants('d')) report(d, rampCount, ours, glibc, reps);
        if (wants('e')) report(e, e.ops.size(), ours, glibc, reps);
    }
    if (perOp && wants('g')) {
        if (!g.ops.empty()) {
            OursAlloc ours(gCapacity);
            report(g, g.ops.size(), ours, glibc, reps);
        } else {
            std::printf("%s: skipped (built without Lua)\n", g.name);
        }
    }
    if (perOp && perOpTraces == "abcdeg") {
        std::printf("fill ratio (live bytes asked at the first failed request / buffer size):\n");
        std::printf("  (d) ramp, 8 MiB buffer: %.4f (failed at op %zu)\n", rampFill, rampFail);
        {
            Trace f = traceFill();
            size_t at = 0;
            double ff = fillRatio(f, 8u << 20, &at);
            std::printf("  %s, 8 MiB buffer: %.4f (failed at op %zu)\n", f.name, ff, at);
        }
        for (const Trace *t : {&a, &b, &c}) {
            size_t cap = static_cast<size_t>(t->peakLive * 0.6);
            size_t at = 0;
            double f = fillRatio(*t, cap, &at);
            std::printf("  %s in %.2f MiB (60%% of peak live): %.4f (failed at op %zu)\n", t->name, cap / 1048576.0, f, at);
        }
        // The same two measures over other seeds of the random traces: one failure
        // point is a noisy figure.
        double sa = 0, sd = 0, sf = 0, ma = 1, md = 1, mf = 1;
        for (int k = 0; k < fillSeeds; ++k) {
            Trace ta = traceRandom(1000 + k), td = traceRamp(2000 + k), tf = traceFill(3000 + k);
            size_t at;
            double fa = fillRatio(ta, static_cast<size_t>(ta.peakLive * 0.6), &at);
            double fd = fillRatio(td, 8u << 20, &at);
            double ff = fillRatio(tf, 8u << 20, &at);
            sa += fa, sd += fd, sf += ff, ma = std::min(ma, fa), md = std::min(md, fd), mf = std::min(mf, ff);
        }
        std::printf("  over %d more seeds: (d) mean %.4f, lowest %.4f; (f) mean %.4f, lowest %.4f; (a) at 60%% mean %.4f, lowest %.4f\n",
                    fillSeeds, sd / fillSeeds, md, sf / fillSeeds, mf, sa / fillSeeds, ma);
        std::fflush(stdout);
    }

    struct Case {
        const char *name;
        const Trace *t;
        size_t capacity, count;
    } cases[] = {{"whole/a_random", &a, 32u << 20, a.ops.size()},
                 {"whole/b_audio", &b, 32u << 20, b.ops.size()},
                 {"whole/c_adversarial", &c, 32u << 20, c.ops.size()},
                 {"whole/d_ramp", &d, 8u << 20, rampCount},
                 {"whole/e_audio_churn", &e, 8u << 20, e.ops.size()},
                 {"whole/g_lua", &g, gCapacity, g.ops.size()}};
    for (const Case &k : cases)
        if (!k.t->ops.empty())
            benchmark::RegisterBenchmark(k.name, wholeTrace, k.t, k.capacity, k.count)
            ->UseManualTime()
            ->Iterations(reps)
            ->Unit(benchmark::kMillisecond);
    int gbArgc = static_cast<int>(gbArgs.size());
    gbArgs.push_back(nullptr);
    benchmark::Initialize(&gbArgc, gbArgs.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
