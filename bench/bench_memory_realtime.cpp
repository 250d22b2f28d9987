// The memory pool under real-time use. An audio thread runs 1 ms periods of
// small allocations and frees on a heap-mode pool of its own while a sample
// loader callocs 1-4 MiB from the process-wide pool (callback mode), frees
// it and sleeps 200 us: each period's work timed, for a default pool (the
// shared lock), an own-lock pool, and the heap kit behind a plain mutex of
// its own (the floor). Then N threads, each on a store of its own, for
// throughput; and the single-thread pair against bench_memory_pool's limit.
// Options: --periods=N, --seconds=S (each scaling run), --cpus=A,B,... (the
// audio thread on A, the loader on B; scaling thread i on the i-th, cyclic),
// --fifo (the audio thread at SCHED_FIFO, where the system allows it).
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "yulm_heap.h"
#include "yulm_memory.h"

namespace {

YULM::Global gHost{};
YULM::MemPool gProcess;  // callback mode, the default callbacks: the loader's pool

struct Options {
    int periods = 2000;
    double seconds = 0.25;
    std::vector<int> cpus;
    bool fifo = false;
} gOptions;

double nowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

void pinTo(int index) {
    if (gOptions.cpus.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(gOptions.cpus[static_cast<size_t>(index) % gOptions.cpus.size()], &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

using Rng = benchsupport::Xorshift32;

const int kHeapBytes = 8 << 20;

// --- The stores under test, each one thread's own.

// A heap-mode pool: on the shared static mutex, or with a lock of its own.
struct PoolStore {
    std::vector<unsigned char> buffer = std::vector<unsigned char>(kHeapBytes + 256);
    YULM::MemPool pool;
    YULM_STATUS status = STATUS_OK;
    explicit PoolStore(bool ownLock) {
        status = pool.init(buffer.data(), static_cast<int>(buffer.size()), 4096);
        pool.mAlloc = nullptr;
        pool.mRealloc = nullptr;
        pool.mFree = nullptr;
        if (status == STATUS_OK && ownLock) status = pool.useOwnLock();
    }
    ~PoolStore() { pool.close(); }
    void *alloc(int size) { return pool.alloc(size, "bench", 1); }
    void release(void *p) { pool.free(p, "bench", 2); }
};
struct DefaultPoolStore : PoolStore {
    DefaultPoolStore() : PoolStore(false) {}
};
struct OwnLockPoolStore : PoolStore {
    OwnLockPoolStore() : PoolStore(true) {}
};

// The floor: the heap kit behind a plain mutex of its own, asked for what a
// pool asks it for (the header included).
struct FloorStore {
    std::vector<unsigned char> buffer = std::vector<unsigned char>(kHeapBytes);
    YULM::mspace heap = YULM::create_mspace_with_base(buffer.data(), buffer.size(), 0);
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    YULM_STATUS status = heap ? STATUS_OK : STATUS_OUT_OF_MEMORY;
    void *alloc(int size) {
        pthread_mutex_lock(&mutex);
        void *p = YULM::mspace_malloc(heap, static_cast<size_t>(size) + YULM::MEMPOOL_HEADER_SIZE);
        pthread_mutex_unlock(&mutex);
        return p;
    }
    void release(void *p) {
        pthread_mutex_lock(&mutex);
        YULM::mspace_free(heap, p);
        pthread_mutex_unlock(&mutex);
    }
};

struct MallocStore {
    YULM_STATUS status = STATUS_OK;
    void *alloc(int size) { return std::malloc(static_cast<size_t>(size)); }
    void release(void *p) { std::free(p); }
};

// --- The loader scenario.

struct Periods {
    std::vector<double> us;  // each period's work, sorted
    long loads = 0;
    double quantile(double q) const { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; }
    long over(double limit) const {
        return static_cast<long>(us.end() - std::upper_bound(us.begin(), us.end(), limit));
    }
};

// One period's work: four rounds of 64 blocks of 16 to 512 bytes, each
// touched, then freed in shuffled order (512 calls).
template <class Store>
bool periodWork(Store &store, Rng &rng, void **slots) {
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 64; ++i) {
            slots[i] = store.alloc(16 + static_cast<int>(rng.below(497)));
            if (!slots[i]) return false;
            *static_cast<volatile char *>(slots[i]) = 1;
        }
        for (int i = 63; i >= 0; --i) {
            std::swap(slots[i], slots[rng.below(static_cast<uint32_t>(i) + 1)]);
            store.release(slots[i]);
        }
    }
    return true;
}

bool gFifoGranted = false;

template <class Store>
Periods runLoader(Store &store) {
    Periods result;
    std::atomic<bool> stop{false};
    std::atomic<long> loads{0};
    std::thread loader([&] {
        pinTo(1);
        Rng rng(0x10ADu);
        while (!stop.load(std::memory_order_relaxed)) {
            const int size = (1 << 20) + static_cast<int>(rng.below(3u << 20));
            void *p = YULM_Memory_callocC(size, "loader", 1);
            YULM_Memory_freeC(p, "loader", 2);
            loads.fetch_add(1, std::memory_order_relaxed);
            usleep(200);
        }
    });
    std::thread audio([&] {
        pinTo(0);
        if (gOptions.fifo) {
            sched_param param{};
            param.sched_priority = 80;
            gFifoGranted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        }
        Rng rng(0xA0D10u);
        void *slots[64];
        timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        result.us.reserve(static_cast<size_t>(gOptions.periods));
        for (int p = 0; p < gOptions.periods + 50; ++p) {
            const double t0 = nowNs();
            if (!periodWork(store, rng, slots)) {
                std::fprintf(stderr, "a period's allocation failed\n");
                std::exit(1);
            }
            const double t1 = nowNs();
            if (p >= 50) result.us.push_back((t1 - t0) / 1000.0);  // the first 50 warm up
            next.tv_nsec += 1000000;
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
    });
    audio.join();
    stop = true;
    loader.join();
    result.loads = loads.load();
    std::sort(result.us.begin(), result.us.end());
    return result;
}

// --- N threads, each on a store of its own: frees its oldest of 64 live
// blocks and allocates one of 16 to 512 bytes, two calls a step.

template <class Store>
double runThreads(int threads) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<long> calls(static_cast<size_t>(threads), 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            pinTo(t);
            Store store;
            Rng rng(0x5CA1Eu + static_cast<uint32_t>(t));
            void *live[64];
            for (void *&p : live) p = store.alloc(64);
            ready.fetch_add(1);
            while (!go.load()) {
            }
            long n = 0;
            for (unsigned k = 0; !stop.load(std::memory_order_relaxed); ++k) {
                void *&slot = live[k & 63];
                store.release(slot);
                slot = store.alloc(16 + static_cast<int>(rng.below(497)));
                n += 2;
            }
            calls[static_cast<size_t>(t)] = n;
            for (void *p : live) store.release(p);
        });
    }
    while (ready.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double t0 = nowNs();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(gOptions.seconds));
    stop = true;
    const double t1 = nowNs();
    for (std::thread &w : workers) w.join();
    long total = 0;
    for (long n : calls) total += n;
    return static_cast<double>(total) / ((t1 - t0) / 1e9) / 1e6;  // million calls per second
}

// --- The single-thread pair: fastest of 7 runs of 200,000 pairs of 64 bytes.

template <class F>
double fastestNs(F &&pair) {
    const int pairs = 200000;
    double best = 1e30;
    for (int run = 0; run < 7; ++run) {
        const double t0 = nowNs();
        for (int i = 0; i < pairs; ++i) pair();
        best = std::min(best, (nowNs() - t0) / pairs);
    }
    return best;
}

const char *mark(bool met) { return met ? "met" : "MISSED"; }

void parse(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--periods=", 0) == 0) {
            gOptions.periods = std::max(100, std::atoi(a.c_str() + 10));
        } else if (a.rfind("--seconds=", 0) == 0) {
            gOptions.seconds = std::max(0.01, std::atof(a.c_str() + 10));
        } else if (a.rfind("--cpus=", 0) == 0) {
            for (const char *s = a.c_str() + 7; *s;) {
                gOptions.cpus.push_back(std::atoi(s));
                while (*s && *s != ',') ++s;
                if (*s == ',') ++s;
            }
        } else if (a == "--fifo") {
            gOptions.fifo = true;
        } else if (a.rfind("--benchmark", 0) != 0) {  // make bench passes Google Benchmark's options
            std::fprintf(stderr, "usage: %s [--periods=N] [--seconds=S] [--cpus=A,B,...] [--fifo]\n", argv[0]);
            std::exit(2);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    parse(argc, argv);
    gHost.mMemPool = &gProcess;
    gHost.mMemoryTypeMask = 0xFFFFFFFFu;
    YULM::gGlobal = &gHost;

    {
        PoolStore probe(true);
        if (probe.status != STATUS_OK) {
            std::fprintf(stderr, "useOwnLock refused (status %d)\n", probe.status);
            return 1;
        }
    }

    std::printf("Audio thread: %d periods of 1 ms, 512 calls each, while the loader callocs 1-4 MiB from the\n"
                "process-wide pool, frees it and sleeps 200 us. Each period's work, us.\n\n",
                gOptions.periods);
    std::printf("%-30s %8s %8s %8s %8s %8s %8s\n", "audio thread's store", "p50", "p99", "worst", ">250us", ">1ms",
                "loads");
    Periods rows[3];
    const char *names[3] = {"default pool (shared lock)", "own-lock pool", "floor: heap kit + own mutex"};
    {
        PoolStore store(false);
        rows[0] = runLoader(store);
    }
    {
        PoolStore store(true);
        rows[1] = runLoader(store);
    }
    {
        FloorStore store;
        rows[2] = runLoader(store);
    }
    for (int i = 0; i < 3; ++i) {
        const Periods &r = rows[i];
        std::printf("%-30s %8.1f %8.1f %8.1f %8ld %8ld %8ld\n", names[i], r.quantile(0.5), r.quantile(0.99),
                    r.us.back(), r.over(250), r.over(1000), r.loads);
    }
    if (gOptions.fifo) std::printf("(audio thread %s)\n", gFifoGranted ? "at SCHED_FIFO 80" : "not granted SCHED_FIFO");
    const double floorWorst = rows[2].us.back();
    std::printf("\naims: default pool: no period over 1 ms (%ld), worst %.2f x the floor's (<= 10): %s\n",
                rows[0].over(1000), rows[0].us.back() / floorWorst,
                mark(rows[0].over(1000) == 0 && rows[0].us.back() <= 10 * floorWorst));
    std::printf("      own-lock pool: none over 250 us (%ld), worst %.2f x the floor's (<= 2): %s\n",
                rows[1].over(250), rows[1].us.back() / floorWorst,
                mark(rows[1].over(250) == 0 && rows[1].us.back() <= 2 * floorWorst));

    std::printf("\nN threads, each on a store of its own; million calls per second (total / per thread), %.2f s each\n\n",
                gOptions.seconds);
    std::printf("%-30s %16s %16s %16s %16s %8s\n", "store", "1", "2", "4", "8", "8/1");
    const int counts[4] = {1, 2, 4, 8};
    double scaling[4][4];
    const char *kinds[4] = {"default pools (shared lock)", "own-lock pools", "glibc malloc", "floor: heap kit + own mutex"};
    for (int kind = 0; kind < 4; ++kind) {
        for (int n = 0; n < 4; ++n) {
            switch (kind) {
            case 0: scaling[0][n] = runThreads<DefaultPoolStore>(counts[n]); break;
            case 1: scaling[1][n] = runThreads<OwnLockPoolStore>(counts[n]); break;
            case 2: scaling[2][n] = runThreads<MallocStore>(counts[n]); break;
            default: scaling[3][n] = runThreads<FloorStore>(counts[n]); break;
            }
        }
        std::printf("%-30s", kinds[kind]);
        for (int n = 0; n < 4; ++n) {
            char cell[40];
            std::snprintf(cell, sizeof cell, "%.1f / %.1f", scaling[kind][n], scaling[kind][n] / counts[n]);
            std::printf(" %16s", cell);
        }
        std::printf(" %8.2f\n", scaling[kind][3] / scaling[kind][0]);
    }
    std::printf("\naims: own-lock pools: 8 threads %.2f x one thread (>= 4), %.2f x the floor's 8 (>= 0.5): %s\n",
                scaling[1][3] / scaling[1][0], scaling[1][3] / scaling[3][3],
                mark(scaling[1][3] >= 4 * scaling[1][0] && scaling[1][3] >= 0.5 * scaling[3][3]));

    // The pair, one thread (the audio thread's CPU), fastest of 7.
    pinTo(0);
    PoolStore own(true), shared(false);
    FloorStore kit;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_t recursive;
    pthread_mutex_init(&recursive, &attr);
    const double ownPair = fastestNs([&] { own.release(own.alloc(64)); });
    const double sharedPair = fastestNs([&] { shared.release(shared.alloc(64)); });
    const double kitPair = fastestNs([&] {
        void *p = YULM::mspace_malloc(kit.heap, 64 + YULM::MEMPOOL_HEADER_SIZE);
        YULM::mspace_free(kit.heap, p);
    });
    const double roundTrip = fastestNs([&] {
        pthread_mutex_lock(&recursive);
        pthread_mutex_unlock(&recursive);
    });
    const double limit = kitPair + 2 * roundTrip + 15;
    std::printf("\npair of 64 bytes, ns: own-lock pool %.1f, default pool %.1f, heap kit %.1f, recursive round trip %.1f\n",
                ownPair, sharedPair, kitPair, roundTrip);
    std::printf("aims: own-lock pair within the heap kit's pair + 2 round trips + 15 ns (%.1f): %s\n", limit,
                mark(ownPair <= limit));
    return 0;
}
