// The heap kit: a two-level segregated-fit allocator (TLSF) with boundary tags
// and immediate coalescing inside one caller buffer, small blocks cached on
// exact-size fast lists in front of it (layout: yulm_heap_internal.h; inner
// steps: yulm_heap_core.h; realloc, memalign, independent_*: yulm_heap_resize.cpp).
// This file: creation, malloc, calloc, free, the fast lists' slow steps, the
// figures and the parameter block. It never asks the system for memory, takes
// no lock (the caller serialises), and keeps its parameters in
// gGlobal->mHeapParams or, while gGlobal is null, a private block.
#include "yulm_heap.h"

#include <cstdint>
#include <cstring>

#include "yulm_heap_core.h"
#include "yulm_types.h"

namespace YULM {

using namespace heapdetail;

namespace {

HeapParams gPrivateHeapParams;  // until the host's Global record is known

HeapParams *heapParams() {
    HeapParams *p = gGlobal ? &gGlobal->mHeapParams : &gPrivateHeapParams;
    if (p->pageSize == 0) {
        if (p->magic == 0) p->magic = HEAP_PARAMS_MAGIC;
        p->pageSize = HEAP_PARAMS_PAGE_SIZE;
        p->granularity = HEAP_PARAMS_GRANULARITY;
        p->mmapThreshold = HEAP_PARAMS_MMAP_THRESHOLD;
        p->trimThreshold = HEAP_PARAMS_TRIM_THRESHOLD;
        p->defaultFlags = HEAP_PARAMS_DEFAULT_FLAGS;
    }
    return p;
}

}  // namespace

namespace heapdetail {

// Merges every fast-list block back into the heap, before a request that
// needs `need` contiguous bytes fails. All of them: blocks freed side by side
// then merge into one run, where stopping at the first fit would leave
// fragments. False, with nothing changed, when the lists are empty or even all
// free and cached bytes together fall short of `need`.
HEAP_STEP __attribute__((cold)) bool flushFast(Heap *h, size_t need) {
    size_t cached = h->cacheLimit - h->cacheRoom;
    if (cached == 0 || need > h->freeBytes + cached) return false;
    for (unsigned i = 0; i < h->fastLists; ++i)
        while (h->fast[i].head) release(h, popFast(h, i));
    return true;
}

// One cached block merged back: one of the freed block's size when its list
// holds one, else the first found from where the last drain found one on.
// Drains come in runs as a heap empties, so that list mostly still holds
// one, and a run's scans together pass over the table about once; a single
// drain passes over it once at most. The caller found more cached blocks than
// live ones, so some list holds one.
HEAP_STEP void drainOne(Heap *h, size_t size) {
    unsigned n = static_cast<unsigned>(h->fastLists);
    unsigned i;
    if (size < h->fastBlockEnd && h->fast[fastIndex(size)].head) {
        i = fastIndex(size);
    } else {
        unsigned start = h->drainFrom < n ? static_cast<unsigned>(h->drainFrom) : 0;
        i = start;
        while (i < n && !h->fast[i].head) ++i;
        if (i == n) {
            i = 0;
            while (i < start && !h->fast[i].head) ++i;
            if (i == start) return;
        }
    }
    h->drainFrom = i;
    release(h, popFast(h, i));
}

// The whole of the own class of a request of size bytes, for when the bounded
// search failed: a block that fits may lie deeper in that one list, and no
// request may fail while a free block could hold it. Only on the way to a
// failure, and bounded by the free blocks. The block comes back out of its
// list (class NOT_LISTED), or null.
HEAP_STEP __attribute__((cold)) Block *searchOwnClass(Heap *h, size_t size) {
    if (size < SMALL_LIMIT) return nullptr;  // small classes hold one size each
    for (Block *b = h->heads()[classOf(size)]; b; b = b->next) {
        size_t bs = blockSize(b);
        if (bs >= size) {
            removeFree(h, b, bs);
            return b;
        }
    }
    return nullptr;
}

// After the bounded search missed: the whole own class, then, the fast lists
// flushed, both searches again. Finds a block of at least size bytes whenever
// one is free (*c as for findFree), else null.
HEAP_STEP __attribute__((cold)) Block *findAfterMiss(Heap *h, size_t size, unsigned *c) {
    *c = NOT_LISTED;
    Block *b = searchOwnClass(h, size);
    if (!b && flushFast(h, size)) {
        b = findFree(h, size, c);
        if (!b) {
            *c = NOT_LISTED;
            b = searchOwnClass(h, size);
        }
    }
    return b;
}

// The heap proper failed a request of size bytes: the search completed, the
// fast lists flushed. Counts the block as live.
HEAP_STEP __attribute__((cold)) void *allocateAfterFlush(Heap *h, size_t size) {
    unsigned c;
    Block *b = findAfterMiss(h, size, &c);
    if (!b) return nullptr;
    h->spareBlocks++;
    return splitFree(h, b, size, c);
}

// The steps behind the fast paths. Out of line: inlined, the heap proper's
// registers would be saved and restored on every fast-list call too.
HEAP_STEP __attribute__((noinline)) void *allocateSized(Heap *h, size_t size) { return allocateSizedInline(h, size); }

HEAP_STEP __attribute__((noinline)) void *allocateLarge(Heap *h, size_t bytes) { return allocateLargeInline(h, bytes); }

HEAP_STEP __attribute__((noinline)) void releaseAndDrain(Heap *h, Block *b) { releaseAndDrainInline(h, b); }

}  // namespace heapdetail

mspace create_mspace_with_base(void *base, size_t capacity, int locked) {
    (void)locked;  // never locks: the caller serialises every call
    heapParams();
    if (!base) return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(base);
    if (capacity > UINTPTR_MAX - start) return nullptr;
    uintptr_t end = start + capacity;
    uintptr_t hs = (start + ALIGN - 1) & ~(uintptr_t(ALIGN) - 1);
    if (hs < start || hs >= end) return nullptr;
    size_t avail = end - hs;
    unsigned fl, sl;
    mapping(avail, fl, sl);
    unsigned flCount = fl + 1;
    size_t ctrl = controlBytes(flCount);
    if (ctrl + MIN_BLOCK + 2 * ALIGN > avail) return nullptr;
    uintptr_t first = ((hs + ctrl + WORD + ALIGN - 1) & ~(uintptr_t(ALIGN) - 1)) - WORD;
    uintptr_t sentinel = (end & ~(uintptr_t(ALIGN) - 1)) - WORD;
    if (sentinel < first || sentinel - first < MIN_BLOCK) return nullptr;

    Heap *h = reinterpret_cast<Heap *>(hs);
    memset(static_cast<void *>(h), 0, ctrl);
    h->magic = HEAP_MAGIC;
    h->first = reinterpret_cast<char *>(first);
    h->sentinel = reinterpret_cast<char *>(sentinel);
    h->footprint = sentinel + WORD - hs;
    h->flCount = flCount;
    h->fast = reinterpret_cast<FastList *>(h->heads() + size_t(flCount) * SL_COUNT);
    h->fastLists = fastListsFor(flCount);
    h->spareBlocks = 0;
    h->drainFrom = 0;
    h->cacheLimit = h->footprint >> FAST_SHARE_LOG2;
    h->cacheRoom = h->cacheLimit;
    size_t size = sentinel - first;
    h->maxRequest = size - WORD;
    h->fastRequestEnd = fastRequestEndFor(h->fastLists, h->maxRequest);
    h->fastBlockEnd = fastBlockEndFor(h->fastLists);
    Block *b = reinterpret_cast<Block *>(first);
    setFree(b, size, 0);
    insertFree(h, b, size);
    reinterpret_cast<Block *>(sentinel)->head = PREV_FREE_BIT;
    return h;
}

void *mspace_malloc(mspace msp, size_t bytes) {
    if (!msp) return nullptr;
    return allocateAny(heapOf(msp), bytes);
}

void mspace_free(mspace msp, void *mem) {
    if (!msp || !mem) return;
    releaseAny(heapOf(msp), mem);
}

void *mspace_calloc(mspace msp, size_t n_elements, size_t elem_size) {
    if (!msp) return nullptr;
    size_t bytes;
    if (__builtin_mul_overflow(n_elements, elem_size, &bytes)) return nullptr;
    void *mem = allocateAny(heapOf(msp), bytes);
    if (mem) memset(mem, 0, bytes);
    return mem;
}

int mspace_trim(mspace msp, size_t pad) {
    (void)msp;
    (void)pad;
    heapParams();
    return 0;  // the buffer is the caller's: nothing is ever given back
}

size_t mspace_footprint(mspace msp) { return msp ? heapOf(msp)->footprint : 0; }

size_t mspace_max_footprint(mspace msp) { return msp ? heapOf(msp)->footprint : 0; }

struct mallinfo mspace_mallinfo(mspace msp) {
    heapParams();
    struct mallinfo mi;
    memset(&mi, 0, sizeof mi);
    if (!msp) return mi;
    Heap *h = heapOf(msp);
    // Blocks waiting on the fast lists are free to the caller: counted free.
    size_t cachedBlocks = 0, cached = h->cacheLimit - h->cacheRoom;
    for (unsigned i = 0; i < h->fastLists; ++i) cachedBlocks += h->fast[i].count;
    mi.arena = h->footprint;
    mi.ordblks = h->freeBlocks + cachedBlocks;
    mi.usmblks = h->footprint;
    mi.uordblks = h->footprint - h->freeBytes - cached;
    mi.fordblks = h->freeBytes + cached;
    mi.keepcost = 0;  // trimming releases nothing
    return mi;
}

int mspace_mallopt(int param, int value) {
    HeapParams *p = heapParams();
    unsigned int v = static_cast<unsigned int>(value);
    switch (param) {
    case -1:
        p->trimThreshold = v;
        return 1;
    case -2:
        if (v >= p->pageSize && (v & (v - 1)) == 0) {
            p->granularity = v;
            return 1;
        }
        return 0;
    case -3:
        p->mmapThreshold = v;
        return 1;
    default:
        return 0;
    }
}

}  // namespace YULM
