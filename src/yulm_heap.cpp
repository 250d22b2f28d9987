// The heap kit: a two-level segregated-fit allocator (TLSF) with boundary tags
// and immediate coalescing, inside one caller buffer (layout: yulm_heap_internal.h).
// malloc, free and realloc do a fixed amount of work whatever the heap holds
// (apart from realloc's copy); nothing walks a list of unknown length. It never
// asks the system for memory, takes no lock (the caller serialises), and keeps
// its parameters in gGlobal->mHeapParams or, while gGlobal is null, a private block.
#include "yulm_heap.h"

#include <cstdint>
#include <cstring>

#include "yulm_heap_internal.h"
#include "yulm_types.h"

namespace YULM {

using namespace heapdetail;

namespace {

#define HEAP_INLINE inline __attribute__((always_inline))

HeapParams gPrivateHeapParams;  // until the host's Global record is known

// When a good-fit search fails, the request's own class may still hold a block
// big enough; this many of its entries are looked at before giving up.
constexpr unsigned FALLBACK_SCAN = 8;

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

inline Heap *heapOf(mspace msp) { return static_cast<Heap *>(msp); }

// Block size for a request; the caller has checked bytes <= maxRequest, so
// nothing overflows.
inline size_t requestToSize(size_t bytes) {
    size_t size = (bytes + WORD + ALIGN - 1) & ~(ALIGN - 1);
    return size < MIN_BLOCK ? MIN_BLOCK : size;
}

inline void setFree(Block *b, size_t size, size_t prevFlag) {
    b->head = size | FREE_BIT | prevFlag;
    *footerOf(b, size) = size;
}

inline unsigned classOf(size_t size) {
    unsigned fl, sl;
    mapping(size, fl, sl);
    return fl * SL_COUNT + sl;
}

HEAP_INLINE void insertFree(Heap *h, Block *b, size_t size) {
    unsigned fl, sl;
    mapping(size, fl, sl);
    Block **slot = &h->heads()[fl * SL_COUNT + sl];
    Block *head = *slot;
    b->next = head;
    b->prev = nullptr;
    if (head) head->prev = b;
    *slot = b;
    h->slBitmap[fl] |= 1u << sl;
    h->flBitmap |= size_t(1) << fl;
    h->freeBytes += size;
    h->freeBlocks++;
}

HEAP_INLINE void removeFree(Heap *h, Block *b, size_t size) {
    Block *next = b->next, *prev = b->prev;
    if (next) next->prev = prev;
    if (prev) {
        prev->next = next;
    } else {
        unsigned fl, sl;
        mapping(size, fl, sl);
        h->heads()[fl * SL_COUNT + sl] = next;
        if (!next) {
            h->slBitmap[fl] &= ~(1u << sl);
            if (!h->slBitmap[fl]) h->flBitmap &= ~(size_t(1) << fl);
        }
    }
    h->freeBytes -= size;
    h->freeBlocks--;
}

// Puts neu in old's place in their common list (class index c); the caller
// keeps the totals. Saves the list head's first entry from being touched.
HEAP_INLINE void replaceFree(Heap *h, Block *old, Block *neu, unsigned c) {
    Block *next = old->next, *prev = old->prev;
    neu->next = next;
    neu->prev = prev;
    if (next) next->prev = neu;
    if (prev) prev->next = neu;
    else h->heads()[c] = neu;
}

// A free block of at least size bytes, left in its list, or null. Good fit:
// the search starts at the class above the request's own, so any block found
// fits, and it is the head of its list (*c set to its class). Only when that
// fails are a few entries of the own class tried; such a block comes back
// already out of its list (*c = NOT_LISTED).
constexpr unsigned NOT_LISTED = ~0u;

HEAP_INLINE Block *findFree(Heap *h, size_t size, unsigned *c) {
    unsigned fl, sl;
    size_t rounded = size;
    if (size >= SMALL_LIMIT) rounded += (size_t(1) << (fls(size) - SL_LOG2)) - 1;
    mapping(rounded, fl, sl);
    if (__builtin_expect(fl < h->flCount, 1)) {
        uint32_t slMap = h->slBitmap[fl] & (~0u << sl);
        if (!slMap) {
            size_t flMap = h->flBitmap & (~size_t(0) << (fl + 1));
            if (flMap) {
                fl = ctz(flMap);
                slMap = h->slBitmap[fl];
            }
        }
        if (slMap) {
            *c = fl * SL_COUNT + ctz(slMap);
            return h->heads()[*c];
        }
    }
    if (size < SMALL_LIMIT) return nullptr;  // small classes hold one size each
    Block *b = h->heads()[classOf(size)];
    for (unsigned i = 0; b && i < FALLBACK_SCAN; ++i, b = b->next) {
        size_t bs = blockSize(b);
        if (bs >= size) {
            removeFree(h, b, bs);
            *c = NOT_LISTED;
            return b;
        }
    }
    return nullptr;
}

// Takes the head of list c (its class bits kept right).
HEAP_INLINE void popFree(Heap *h, Block *b, unsigned c) {
    Block *next = b->next;
    h->heads()[c] = next;
    if (next) {
        next->prev = nullptr;
    } else {
        unsigned fl = c / SL_COUNT;
        h->slBitmap[fl] &= ~(1u << (c % SL_COUNT));
        if (!h->slBitmap[fl]) h->flBitmap &= ~(size_t(1) << fl);
    }
    h->freeBytes -= blockSize(b);
    h->freeBlocks--;
}

// Hands out the front size bytes of free block b (class c, or NOT_LISTED when
// out of its list already); the tail goes back as a free block when it can
// stand alone, into b's place in the list when its class is b's.
HEAP_INLINE void *splitFree(Heap *h, Block *b, size_t size, unsigned c) {
    size_t bs = blockSize(b);
    size_t prevFlag = b->head & PREV_FREE_BIT;
    size_t rest = bs - size;
    if (rest >= MIN_BLOCK) {
        Block *r = blockAt(b, size);
        if (c != NOT_LISTED && classOf(rest) == c) {
            replaceFree(h, b, r, c);
            h->freeBytes -= size;
            setFree(r, rest, 0);
        } else {
            if (c != NOT_LISTED) popFree(h, b, c);
            setFree(r, rest, 0);
            insertFree(h, r, rest);
        }
        b->head = size | prevFlag;
    } else {
        if (c != NOT_LISTED) popFree(h, b, c);
        b->head = bs | prevFlag;
        blockAt(b, bs)->head &= ~PREV_FREE_BIT;
    }
    return payloadOf(b);
}

HEAP_INLINE void *allocate(Heap *h, size_t bytes) {
    if (__builtin_expect(bytes > h->maxRequest, 0)) return nullptr;
    size_t size = requestToSize(bytes);
    unsigned c;
    Block *b = findFree(h, size, &c);
    return b ? splitFree(h, b, size, c) : nullptr;
}

// Frees an allocated block with immediate coalescing; gives the size of the
// free block it ends up in. A merged block that stays in its free neighbour's
// class takes that neighbour's place in the list.
HEAP_INLINE size_t release(Heap *h, Block *b) {
    size_t head = b->head;
    size_t size = head & ~FLAG_MASK;
    Block *next = blockAt(b, size);
    size_t nextHead = next->head;
    if (head & PREV_FREE_BIT) {
        size_t prevSize = *reinterpret_cast<size_t *>(reinterpret_cast<char *>(b) - WORD);
        Block *p = blockAt(b, 0 - prevSize);
        size_t merged = prevSize + size;
        if (nextHead & FREE_BIT) {
            size_t nextSize = nextHead & ~FLAG_MASK;
            removeFree(h, next, nextSize);
            merged += nextSize;
        } else {
            next->head = nextHead | PREV_FREE_BIT;
        }
        unsigned c = classOf(prevSize);
        if (classOf(merged) == c) {
            h->freeBytes += merged - prevSize;
            setFree(p, merged, 0);
        } else {
            removeFree(h, p, prevSize);
            setFree(p, merged, 0);
            insertFree(h, p, merged);
        }
        return merged;
    }
    if (nextHead & FREE_BIT) {
        size_t nextSize = nextHead & ~FLAG_MASK;
        size_t merged = size + nextSize;
        unsigned c = classOf(nextSize);
        if (classOf(merged) == c) {
            replaceFree(h, next, b, c);
            h->freeBytes += size;
            setFree(b, merged, 0);
        } else {
            removeFree(h, next, nextSize);
            setFree(b, merged, 0);
            insertFree(h, b, merged);
        }
        return merged;
    }
    next->head = nextHead | PREV_FREE_BIT;
    setFree(b, size, 0);
    insertFree(h, b, size);
    return size;
}

// --- Fast lists (layout: yulm_heap_internal.h). A freed small block waits
// whole on the list of its exact size; the next request of that size takes it
// back in a few instructions, and free reads no neighbour. Three bounds keep
// the lists from costing memory: a depth per list, a share of the buffer in
// bytes, and never more cached blocks than live ones, so that the heap is one
// free block again when its last block is freed, as with immediate
// coalescing. And they give way before any request fails: flushFast merges
// their blocks back into the heap.

HEAP_INLINE Block *popFast(Heap *h, unsigned i) {
    FastList &f = h->fast[i];
    Block *b = f.head;
    f.head = b->next;
    f.count--;
    h->cachedBlocks--;
    h->cachedBytes -= fastSize(i);
    b->head &= ~CACHED_BIT;
    return b;
}

// Merges every fast-list block back into the heap, before a request that
// needs `need` contiguous bytes fails. All of them: blocks freed side by side
// then merge into one run, where stopping at the first fit would leave
// fragments. False, with nothing changed, when the lists are empty or even all
// free and cached bytes together fall short of `need`.
__attribute__((noinline, cold)) bool flushFast(Heap *h, size_t need) {
    if (h->cachedBlocks == 0 || need > h->freeBytes + h->cachedBytes) return false;
    for (unsigned i = 0; i < h->fastLists; ++i)
        while (h->fast[i].head) release(h, popFast(h, i));
    return true;
}

// One cached block merged back, from list `from` if it has one, else from the
// next list that does: at most one pass over the table.
__attribute__((noinline)) void drainOne(Heap *h, unsigned from) {
    unsigned n = static_cast<unsigned>(h->fastLists);
    for (unsigned k = 0, i = from < n ? from : 0; k < n; ++k, i = i + 1 < n ? i + 1 : 0) {
        if (h->fast[i].head) {
            release(h, popFast(h, i));
            return;
        }
    }
}

// A request through the heap proper, with the fast lists flushed and the
// search retried before it gives up. Counts the block as live.
__attribute__((noinline, cold)) void *allocateAfterFlush(Heap *h, size_t bytes) {
    void *p = nullptr;
    if (flushFast(h, requestToSize(bytes))) p = allocate(h, bytes);
    if (p) h->liveBlocks++;
    return p;
}

HEAP_INLINE void *allocateOrFlush(Heap *h, size_t bytes) {
    void *p = allocate(h, bytes);
    if (__builtin_expect(p != nullptr, 1)) {
        h->liveBlocks++;
        return p;
    }
    return bytes <= h->maxRequest ? allocateAfterFlush(h, bytes) : nullptr;
}

HEAP_INLINE void *allocateAny(Heap *h, size_t bytes) {
    if (bytes <= FAST_MAX_REQUEST) {
        unsigned i = fastIndex(requestToSize(bytes));
        if (i < h->fastLists && h->fast[i].head) {
            Block *b = popFast(h, i);
            h->liveBlocks++;
            return payloadOf(b);
        }
    }
    return allocateOrFlush(h, bytes);
}

// Through the heap proper; one cached block follows it when the lists would
// otherwise hold more blocks than are live.
HEAP_INLINE void releaseAndDrain(Heap *h, Block *b, unsigned i) {
    release(h, b);
    if (__builtin_expect(h->cachedBlocks > --h->liveBlocks, 0)) drainOne(h, i);
}

HEAP_INLINE void releaseAny(Heap *h, void *mem) {
    Block *b = blockOf(mem);
    size_t head = b->head;
    if (__builtin_expect(head & (FREE_BIT | CACHED_BIT), 0)) return;  // freed twice: leave the heap as it is
    size_t size = head & ~FLAG_MASK;
    unsigned i = fastIndex(size);
    if (i < h->fastLists) {
        FastList &f = h->fast[i];
        if (f.count < FAST_DEPTH && h->cachedBytes + size <= h->cacheLimit && h->cachedBlocks + 2 <= h->liveBlocks) {
            b->head = head | CACHED_BIT;
            b->next = f.head;
            f.head = b;
            f.count++;
            h->cachedBlocks++;
            h->cachedBytes += size;
            h->liveBlocks--;
            return;
        }
    }
    releaseAndDrain(h, b, i);
}

// Gives the tail of an allocated block beyond size bytes back to the heap,
// merged with a free successor; a tail too small for a block of its own is
// kept unless a free successor can take it.
void shrinkBlock(Heap *h, Block *b, size_t size) {
    size_t bs = blockSize(b);
    size_t rest = bs - size;
    if (rest == 0) return;
    Block *next = blockAt(b, bs);
    bool nextFree = next->head & FREE_BIT;
    if (rest < MIN_BLOCK && !nextFree) return;
    if (nextFree) {
        size_t nextSize = blockSize(next);
        removeFree(h, next, nextSize);
        rest += nextSize;
    } else {
        next->head |= PREV_FREE_BIT;
    }
    b->head = size | (b->head & PREV_FREE_BIT);
    Block *r = blockAt(b, size);
    setFree(r, rest, 0);
    insertFree(h, r, rest);
}

// Grows b to size bytes into a free successor; false when it has none big enough.
bool growInPlace(Heap *h, Block *b, size_t size) {
    size_t bs = blockSize(b);
    Block *next = blockAt(b, bs);
    size_t nextSize = (next->head & FREE_BIT) ? blockSize(next) : 0;
    if (!nextSize || bs + nextSize < size) return false;
    size_t rest = bs + nextSize - size;
    size_t prevFlag = b->head & PREV_FREE_BIT;
    if (rest >= MIN_BLOCK) {
        Block *r = blockAt(b, size);
        unsigned c = classOf(nextSize);
        if (classOf(rest) == c) {
            replaceFree(h, next, r, c);
            h->freeBytes -= size - bs;
            setFree(r, rest, 0);
        } else {
            removeFree(h, next, nextSize);
            setFree(r, rest, 0);
            insertFree(h, r, rest);
        }
        b->head = size | prevFlag;
    } else {
        removeFree(h, next, nextSize);
        b->head = (bs + nextSize) | prevFlag;
        blockAt(b, bs + nextSize)->head &= ~PREV_FREE_BIT;
    }
    return true;
}

void *reallocate(Heap *h, void *mem, size_t bytes) {
    if (bytes > h->maxRequest) return nullptr;
    size_t size = requestToSize(bytes);
    Block *b = blockOf(mem);
    if (b->head & (FREE_BIT | CACHED_BIT)) return nullptr;  // not an allocated block
    size_t bs = blockSize(b);
    if (size <= bs) {
        shrinkBlock(h, b, size);
        return mem;
    }
    if (growInPlace(h, b, size)) return mem;
    void *moved = allocateAny(h, bytes);  // the lists are flushed before this fails
    if (moved) {
        memcpy(moved, mem, bs - WORD);
        releaseAny(h, mem);
        return moved;
    }
    // The flush may have freed a neighbour. Last resort: slide the block down
    // into a free predecessor, taking a free successor too. The old contents
    // stay intact if even that is short.
    if (growInPlace(h, b, size)) return mem;
    Block *next = blockAt(b, bs);
    size_t nextSize = (next->head & FREE_BIT) ? blockSize(next) : 0;
    if (b->head & PREV_FREE_BIT) {
        size_t prevSize = *reinterpret_cast<size_t *>(reinterpret_cast<char *>(b) - WORD);
        if (prevSize + bs + nextSize >= size) {
            Block *p = blockAt(b, 0 - prevSize);
            removeFree(h, p, prevSize);
            if (nextSize) removeFree(h, next, nextSize);
            size_t total = prevSize + bs + nextSize;
            memmove(payloadOf(p), mem, bs - WORD);
            p->head = total;  // the block before a free block is never free
            blockAt(p, total)->head &= ~PREV_FREE_BIT;
            shrinkBlock(h, p, size);
            return payloadOf(p);
        }
    }
    return nullptr;
}

void *alignedAllocate(Heap *h, size_t alignment, size_t bytes) {
    if (alignment <= ALIGN) return allocateAny(h, bytes);
    if (alignment & (alignment - 1)) {
        if (alignment > (~size_t(0) >> 1)) return nullptr;
        alignment = size_t(1) << (fls(alignment) + 1);
    }
    if (alignment > h->maxRequest || bytes > h->maxRequest - alignment) return nullptr;
    size_t size = requestToSize(bytes);
    // Room for an aligned payload whose leading gap is 0 or a block of its own.
    size_t want = size + alignment + MIN_BLOCK;
    if (want - WORD > h->maxRequest) return nullptr;
    unsigned c;
    Block *b = findFree(h, want, &c);
    if (!b && flushFast(h, want)) b = findFree(h, want, &c);
    if (!b) return nullptr;
    if (c != NOT_LISTED) popFree(h, b, c);
    h->liveBlocks++;
    uintptr_t p = reinterpret_cast<uintptr_t>(payloadOf(b));
    uintptr_t q = (p + alignment - 1) & ~(uintptr_t(alignment) - 1);
    if (q != p && q - p < MIN_BLOCK) q += alignment;
    if (q != p) {
        size_t gap = q - p;
        size_t bs = blockSize(b);
        setFree(b, gap, 0);
        insertFree(h, b, gap);
        b = blockAt(b, gap);
        b->head = (bs - gap) | PREV_FREE_BIT;
    }
    return splitFree(h, b, size, NOT_LISTED);
}

// The two independent_* calls: one block carved into n blocks that can each be
// freed alone, the pointer array (when the caller gives none) last.
void **carve(Heap *h, size_t n, const size_t *sizes, size_t oneSize, void *chunks[], bool clear) {
    size_t arraySize = 0;
    if (chunks) {
        if (n == 0) return chunks;
    } else {
        if (n == 0) return static_cast<void **>(allocateAny(h, 0));
        if (n > h->maxRequest / sizeof(void *)) return nullptr;
        arraySize = requestToSize(n * sizeof(void *));
    }
    size_t contents = 0;
    if (sizes) {
        for (size_t i = 0; i < n; ++i) {
            if (sizes[i] > h->maxRequest) return nullptr;
            contents += requestToSize(sizes[i]);
            if (contents > h->maxRequest) return nullptr;
        }
    } else {
        if (oneSize > h->maxRequest) return nullptr;
        size_t each = requestToSize(oneSize);
        if (n > h->maxRequest / each) return nullptr;
        contents = n * each;
    }
    size_t total;
    if (__builtin_add_overflow(contents, arraySize, &total) || total - WORD > h->maxRequest) return nullptr;
    void *mem = allocateOrFlush(h, total - WORD);
    if (!mem) return nullptr;
    h->liveBlocks += n - (chunks ? 1 : 0);  // one block became n, the array block aside
    Block *b = blockOf(mem);
    size_t bs = blockSize(b);
    size_t prevFlag = b->head & PREV_FREE_BIT;
    if (clear) memset(mem, 0, bs - WORD);
    void **array = chunks ? chunks : static_cast<void **>(payloadOf(blockAt(b, contents)));
    size_t offset = 0;
    for (size_t i = 0; i < n; ++i) {
        size_t s = sizes ? requestToSize(sizes[i]) : requestToSize(oneSize);
        if (i == n - 1 && chunks) s = bs - offset;  // the last takes the slack
        Block *e = blockAt(b, offset);
        e->head = s | (i == 0 ? prevFlag : 0);
        array[i] = payloadOf(e);
        offset += s;
    }
    if (!chunks) blockAt(b, offset)->head = (bs - offset) | (n == 0 ? prevFlag : 0);
    return array;
}

}  // namespace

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
    h->liveBlocks = 0;
    h->cachedBlocks = 0;
    h->cachedBytes = 0;
    h->cacheLimit = h->footprint >> FAST_SHARE_LOG2;
    size_t size = sentinel - first;
    h->maxRequest = size - WORD;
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

void *mspace_realloc(mspace msp, void *mem, size_t newsize) {
    if (!msp) return nullptr;
    if (!mem) return allocateAny(heapOf(msp), newsize);
    return reallocate(heapOf(msp), mem, newsize);
}

void *mspace_memalign(mspace msp, size_t alignment, size_t bytes) {
    if (!msp) return nullptr;
    return alignedAllocate(heapOf(msp), alignment, bytes);
}

void **mspace_independent_calloc(mspace msp, size_t n_elements, size_t elem_size, void *chunks[]) {
    if (!msp) return nullptr;
    return carve(heapOf(msp), n_elements, nullptr, elem_size, chunks, true);
}

void **mspace_independent_comalloc(mspace msp, size_t n_elements, size_t sizes[], void *chunks[]) {
    if (!msp) return nullptr;
    return carve(heapOf(msp), n_elements, sizes, 0, chunks, false);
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
    size_t cachedBlocks = h->cachedBlocks, cached = h->cachedBytes;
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
