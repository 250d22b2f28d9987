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

// Frees with immediate coalescing. A merged block that stays in its free
// neighbour's class takes that neighbour's place in the list.
HEAP_INLINE void release(Heap *h, void *mem) {
    Block *b = blockOf(mem);
    size_t head = b->head;
    if (__builtin_expect(head & FREE_BIT, 0)) return;  // freed twice: leave the heap as it is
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
        return;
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
        return;
    }
    next->head = nextHead | PREV_FREE_BIT;
    setFree(b, size, 0);
    insertFree(h, b, size);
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

void *reallocate(Heap *h, void *mem, size_t bytes) {
    if (bytes > h->maxRequest) return nullptr;
    size_t size = requestToSize(bytes);
    Block *b = blockOf(mem);
    if (b->head & FREE_BIT) return nullptr;  // not an allocated block
    size_t bs = blockSize(b);
    if (size <= bs) {
        shrinkBlock(h, b, size);
        return mem;
    }
    Block *next = blockAt(b, bs);
    size_t nextSize = (next->head & FREE_BIT) ? blockSize(next) : 0;
    if (nextSize && bs + nextSize >= size) {  // grow into the free successor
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
        return mem;
    }
    void *moved = allocate(h, bytes);
    if (moved) {
        memcpy(moved, mem, bs - WORD);
        release(h, mem);
        return moved;
    }
    // Last resort: slide the block down into a free predecessor, taking a
    // free successor too. The old contents stay intact if even that is short.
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
    if (alignment <= ALIGN) return allocate(h, bytes);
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
    if (!b) return nullptr;
    if (c != NOT_LISTED) popFree(h, b, c);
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
        if (n == 0) return static_cast<void **>(allocate(h, 0));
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
    void *mem = allocate(h, total - WORD);
    if (!mem) return nullptr;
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
    return allocate(heapOf(msp), bytes);
}

void mspace_free(mspace msp, void *mem) {
    if (!msp || !mem) return;
    release(heapOf(msp), mem);
}

void *mspace_calloc(mspace msp, size_t n_elements, size_t elem_size) {
    if (!msp) return nullptr;
    size_t bytes;
    if (__builtin_mul_overflow(n_elements, elem_size, &bytes)) return nullptr;
    void *mem = allocate(heapOf(msp), bytes);
    if (mem) memset(mem, 0, bytes);
    return mem;
}

void *mspace_realloc(mspace msp, void *mem, size_t newsize) {
    if (!msp) return nullptr;
    if (!mem) return allocate(heapOf(msp), newsize);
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
    mi.arena = h->footprint;
    mi.ordblks = h->freeBlocks;
    mi.usmblks = h->footprint;
    mi.uordblks = h->footprint - h->freeBytes;
    mi.fordblks = h->freeBytes;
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

namespace {

// The checker's walk; marks each listed block (MARK_BIT) on the way, which the
// caller clears again.
const char *checkHeap(Heap *h) {
    char *first = h->first, *sentinel = h->sentinel;
    if ((reinterpret_cast<uintptr_t>(first) + WORD) % ALIGN || (reinterpret_cast<uintptr_t>(sentinel) + WORD) % ALIGN)
        return "control record: misaligned region bounds";
    if (h->flCount == 0 || h->flCount > FL_MAX) return "control record: bad class count";
    if (first < reinterpret_cast<char *>(h) + controlBytes(h->flCount) || sentinel < first + MIN_BLOCK)
        return "control record: bad region bounds";
    if (h->footprint != static_cast<size_t>(sentinel + WORD - reinterpret_cast<char *>(h)))
        return "control record: footprint does not match the region";
    if (h->maxRequest != static_cast<size_t>(sentinel - first) - WORD)
        return "control record: largest request does not match the region";
    const size_t maxBlocks = static_cast<size_t>(sentinel - first) / MIN_BLOCK;
    auto inRegion = [&](const Block *e) {
        const char *c = reinterpret_cast<const char *>(e);
        return c >= first && c < sentinel && (reinterpret_cast<uintptr_t>(c) + WORD) % ALIGN == 0;
    };

    // 1. Lists and bitmaps. Each entry gets marked, so that the walk below can
    // tell that every entry is a real block, listed once.
    size_t listed = 0;
    if (h->flBitmap >> FL_MAX) return "bitmap: first-level bit beyond the class count";
    for (unsigned fl = 0; fl < FL_MAX; ++fl) {
        if (fl >= h->flCount) {
            if (h->slBitmap[fl]) return "bitmap: second-level bits beyond the class count";
            if ((h->flBitmap >> fl) & 1) return "bitmap: first-level bit beyond the class count";
            continue;
        }
        if (bool((h->flBitmap >> fl) & 1) != (h->slBitmap[fl] != 0))
            return "bitmap: first-level bit disagrees with its second-level word";
        for (unsigned sl = 0; sl < SL_COUNT; ++sl) {
            Block *e = h->heads()[fl * SL_COUNT + sl];
            if (bool((h->slBitmap[fl] >> sl) & 1) != (e != nullptr)) return "bitmap: bit disagrees with its list";
            for (Block *prev = nullptr; e; prev = e, e = e->next) {
                if (!inRegion(e)) return "list: entry outside the region";
                if (!(e->head & FREE_BIT)) return "list: entry not free";
                if (e->head & MARK_BIT) return "list: entry listed twice";
                if (e->prev != prev) return "list: back link broken";
                size_t es = blockSize(e);
                if (es < MIN_BLOCK || es > static_cast<size_t>(sentinel - reinterpret_cast<char *>(e)))
                    return "list: entry with a bad size";
                unsigned efl, esl;
                mapping(es, efl, esl);
                if (efl != fl || esl != sl) return "list: block in the wrong class";
                e->head |= MARK_BIT;
                if (++listed > maxBlocks) return "list: more entries than blocks";
            }
        }
    }

    // 2. Physical walk: the blocks tile the region up to the end marker.
    size_t freeCount = 0, freeSum = 0, marked = 0;
    bool prevFree = false;
    char *c = first;
    while (c < sentinel) {
        Block *b = reinterpret_cast<Block *>(c);
        size_t head = b->head;
        size_t size = head & ~FLAG_MASK;
        bool isFree = head & FREE_BIT;
        if (size < MIN_BLOCK || size > static_cast<size_t>(sentinel - c)) return "tiling: block with a bad size";
        if (head & FLAG_MASK & ~(FREE_BIT | PREV_FREE_BIT | MARK_BIT)) return "tiling: stray flag bits";
        if (bool(head & PREV_FREE_BIT) != prevFree) return "tiling: previous-free bit wrong";
        if (head & MARK_BIT) {
            b->head &= ~MARK_BIT;
            marked++;
        }
        if (isFree) {
            if (prevFree) return "coalescing: two free neighbours";
            if (*footerOf(b, size) != size) return "tiling: footer of a free block wrong";
            if (!(head & MARK_BIT)) return "list: free block in no list";
            freeCount++;
            freeSum += size;
        } else if (head & MARK_BIT) {
            return "list: allocated block in a list";
        }
        prevFree = isFree;
        c += size;
    }
    if (c != sentinel) return "tiling: blocks overrun the end marker";
    size_t sh = reinterpret_cast<Block *>(sentinel)->head;
    if (sh & ~PREV_FREE_BIT) return "end marker damaged";
    if (bool(sh & PREV_FREE_BIT) != prevFree) return "end marker: previous-free bit wrong";
    if (marked != listed) return "list: entry that is not a block";
    if (freeCount != h->freeBlocks) return "totals: free block count wrong";
    if (freeSum != h->freeBytes) return "totals: free bytes wrong";
    return nullptr;
}

}  // namespace

bool mspace_check(mspace msp, const char **why) {
    const char *problem = nullptr;
    Heap *h = heapOf(msp);
    if (!h) {
        problem = "null heap";
    } else if (h->magic != HEAP_MAGIC) {
        problem = "control record: bad magic";
    } else if ((problem = checkHeap(h)) != nullptr && h->flCount && h->flCount <= FL_MAX) {
        // Leave no mark behind on any entry the walk reached.
        char *first = h->first, *sentinel = h->sentinel;
        size_t maxBlocks = sentinel > first ? static_cast<size_t>(sentinel - first) / MIN_BLOCK : 0;
        for (unsigned i = 0; i < h->flCount * SL_COUNT; ++i) {
            size_t n = 0;
            for (Block *e = h->heads()[i]; e && n <= maxBlocks; e = e->next, ++n) {
                char *c = reinterpret_cast<char *>(e);
                if (c < first || c >= sentinel || (reinterpret_cast<uintptr_t>(c) + WORD) % ALIGN) break;
                e->head &= ~MARK_BIT;
            }
        }
    }
    if (why) *why = problem;
    return problem == nullptr;
}

}  // namespace YULM
