/* A library with every fault the export test must name: an export off the
   list, an unpinned glibc call whose default version is past the baseline, a
   C++ runtime reference, an instruction past the CPU baseline (built for a
   later CPU: popcnt on x86, an LSE atomic add on aarch64, an integer divide
   on armhf) and, through the C++ runtime, a NEEDED entry beyond libc and libm. */
#define _GNU_SOURCE
#include <semaphore.h>
#include <time.h>

extern void _ZdlPv(void *); /* operator delete(void *), from libstdc++ */

static int gCount;

__attribute__((visibility("default"))) int yulm_fault_export(sem_t *sema, unsigned int bits, void *block) {
    _ZdlPv(block);
    const int added = __atomic_fetch_add(&gCount, 1, __ATOMIC_RELAXED);
    return sem_clockwait(sema, CLOCK_MONOTONIC, 0) + __builtin_popcount(bits) + added + (int)(bits / (bits >> 3 | 1u));
}
