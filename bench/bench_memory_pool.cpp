// What MemPool adds to its backing store: alloc+free pairs of 16 to 4096
// bytes in callback mode with the default callbacks against plain malloc and
// free, in heap mode against the heap kit called directly, one recursive
// mutex round trip (the floor under each locked call), and the process-wide
// pool with 1, 2 and 4 threads allocating at once (one shared lock). Linked
// to the plug-in library, so calls cost what they cost a host. Compare the
// figures of one run: a heap-mode pair should stay within the heap kit's
// pair + 2 round trips + 15 ns.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <cstdlib>
#include <vector>

#include "yulm_heap.h"
#include "yulm_memory.h"

namespace {

YULM::Global gHost{};
YULM::MemPool gProcess;

// gGlobal is read by every pool call; the process-wide pool stays in
// callback mode with the default callbacks.
struct Setup {
    Setup() {
        gHost.mMemPool = &gProcess;
        gHost.mMemoryTypeMask = 0xFFFFFFFFu;
        YULM::gGlobal = &gHost;
    }
} gSetup;

const int kHeapBytes = 8 << 20;

void pairSizes(benchmark::internal::Benchmark *b) {
    for (int size : {16, 64, 256, 1024, 4096}) b->Arg(size);
}

void BM_Malloc(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void *p = std::malloc(size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(BM_Malloc)->Apply(pairSizes);

void BM_PoolCallbackMode(benchmark::State &state) {
    const int size = static_cast<int>(state.range(0));
    YULM::MemPool pool;
    for (auto _ : state) {
        void *p = pool.alloc(size, "bench", 1);
        benchmark::DoNotOptimize(p);
        pool.free(p, "bench", 2);
    }
    pool.close();
}
BENCHMARK(BM_PoolCallbackMode)->Apply(pairSizes);

void BM_HeapKit(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> buffer(kHeapBytes);
    YULM::mspace heap = YULM::create_mspace_with_base(buffer.data(), buffer.size(), 0);
    for (auto _ : state) {
        void *p = YULM::mspace_malloc(heap, size + YULM::MEMPOOL_HEADER_SIZE);  // the pool's request
        benchmark::DoNotOptimize(p);
        YULM::mspace_free(heap, p);
    }
}
BENCHMARK(BM_HeapKit)->Apply(pairSizes);

void BM_PoolHeapMode(benchmark::State &state) {
    const int size = static_cast<int>(state.range(0));
    std::vector<unsigned char> buffer(kHeapBytes + 256);
    YULM::MemPool pool;
    if (pool.init(buffer.data(), static_cast<int>(buffer.size()), 4096) != STATUS_OK) {
        state.SkipWithError("init failed");
        return;
    }
    pool.mAlloc = nullptr;
    pool.mRealloc = nullptr;
    pool.mFree = nullptr;
    for (auto _ : state) {
        void *p = pool.alloc(size, "bench", 1);
        benchmark::DoNotOptimize(p);
        pool.free(p, "bench", 2);
    }
    pool.close();
}
BENCHMARK(BM_PoolHeapMode)->Apply(pairSizes);

// The floor under every locked pool call: one lock and unlock of a
// recursive mutex, as the pool's critical section is. A pool pair takes two.
void BM_RecursiveMutexRoundTrip(benchmark::State &state) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_t mutex;
    pthread_mutex_init(&mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    for (auto _ : state) {
        pthread_mutex_lock(&mutex);
        benchmark::ClobberMemory();
        pthread_mutex_unlock(&mutex);
    }
    pthread_mutex_destroy(&mutex);
}
BENCHMARK(BM_RecursiveMutexRoundTrip);

// Every thread on the process-wide pool: they share its one lock.
void BM_ProcessPoolThreads(benchmark::State &state) {
    const int size = static_cast<int>(state.range(0));
    for (auto _ : state) {
        void *p = YULM_Memory_allocC(size, "bench", 1);
        benchmark::DoNotOptimize(p);
        YULM_Memory_freeC(p, "bench", 2);
    }
}
BENCHMARK(BM_ProcessPoolThreads)->Arg(64)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_MallocThreads(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void *p = std::malloc(size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(BM_MallocThreads)->Arg(64)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
