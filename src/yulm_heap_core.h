// The heap kit's inner steps, shared by its files: the TLSF lists (insert,
// remove, good-fit search, split, merge) and the fast lists in front of them
// (layout and bounds: yulm_heap_internal.h, yulm_heap.h). Inline, so that the
// entry points run them without calls; every step does a fixed amount of work.
// No lock here: the caller serialises every call.
#ifndef YULM_HEAP_CORE_H
#define YULM_HEAP_CORE_H

#include <cstddef>
#include <cstdint>

#include "yulm_heap.h"
#include "yulm_heap_internal.h"

namespace YULM {
namespace heapdetail {

#define HEAP_INLINE inline __attribute__((always_inline))
// The steps behind the fast paths are the kit's own, called from its entry
// points only: declared hidden, so that a call from another of its files may
// be direct (on i386 the caller otherwise sets up the GOT register for a PLT
// call, even one the linker makes direct), and on i386 with their arguments
// in registers as on x86_64.
#if defined(__ELF__)
#define HEAP_STEP_HIDDEN __attribute__((visibility("hidden")))
#else
#define HEAP_STEP_HIDDEN  // a PE image calls its own functions directly
#endif
#if defined(__i386__)
#define HEAP_STEP HEAP_STEP_HIDDEN __attribute__((regparm(3)))
#else
#define HEAP_STEP HEAP_STEP_HIDDEN
#endif

// When a good-fit search fails, the request's own class may still hold a block
// big enough; this many of its entries are looked at on the constant-time
// path, the rest (findAfterMiss) only before the request would fail.
constexpr unsigned FALLBACK_SCAN = 8;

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

// A list leans to address order at the cost of one compare: a block goes
// after the first entry when that lies below it, so that of the two most
// recent the lower is handed out first and new blocks gather at the bottom of
// the heap, leaving the space above them whole. Its neighbour's line is
// written either way.
HEAP_INLINE void insertFree(Heap *h, Block *b, size_t size) {
    unsigned fl, sl;
    mapping(size, fl, sl);
    Block **slot = &h->heads()[fl * SL_COUNT + sl];
    Block *head = *slot;
    if (head && head < b) {
        Block *second = head->next;
        b->next = second;
        b->prev = head;
        if (second) second->prev = b;
        head->next = b;
    } else {
        b->next = head;
        b->prev = nullptr;
        if (head) head->prev = b;
        *slot = b;
    }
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

// Frees an allocated block with immediate coalescing; gives the size of the
// free block it ends up in. The merged block goes into its list afresh rather
// than into a neighbour's place, which would save list work only when the
// class stays and costs the common case its registers.
HEAP_INLINE size_t release(Heap *h, Block *b) {
    size_t head = b->head;
    size_t size = head & ~FLAG_MASK;
    Block *next = blockAt(b, size);
    size_t nextHead = next->head;
    if (nextHead & FREE_BIT) {
        size_t nextSize = nextHead & ~FLAG_MASK;
        removeFree(h, next, nextSize);
        size += nextSize;
    } else {
        next->head = nextHead | PREV_FREE_BIT;
    }
    if (head & PREV_FREE_BIT) {
        size_t prevSize = *reinterpret_cast<size_t *>(reinterpret_cast<char *>(b) - WORD);
        b = blockAt(b, 0 - prevSize);
        removeFree(h, b, prevSize);
        size += prevSize;
    }
    setFree(b, size, 0);
    insertFree(h, b, size);
    return size;
}

// --- Fast lists (layout: yulm_heap_internal.h). A freed small block waits
// whole on the list of its exact size; the next request of that size takes it
// back in a few instructions, and free reads no neighbour. Two bounds keep the
// lists from costing memory: a share of the buffer in bytes, deep enough for a
// client that frees and remakes a burst of one size at a time as a collector
// does, and never more cached blocks than live ones, so that the heap is one
// free block again when its last block is freed, as with immediate
// coalescing. One rule keeps them
// from splitting free space: a block whose predecessor is free is merged into
// it, not cached, since a cached block is handed out again where it lies, and
// there it would fence the free space off from growing. And they give way
// before any request fails: flushFast merges their blocks back into the heap.

// A pop asks for the new head's line at once: the next request of this size
// reads it, and a list, unlike the heap's doubly linked ones, writes nothing
// to its next entry that would fetch it on the way.
// The list f holds blocks of size bytes.
HEAP_INLINE Block *popFast(Heap *h, FastList *f, size_t size) {
    Block *b = f->head;
    f->head = b->next;
    __builtin_prefetch(f->head);  // null when the list empties: a prefetch never faults
    f->count--;
    h->spareBlocks++;  // one cached block fewer; the caller counts it live if it hands it out
    h->cacheRoom += size;
    b->head &= ~CACHED_BIT;  // its predecessor may have been freed meanwhile: PREV_FREE_BIT stays
    return b;
}
HEAP_INLINE Block *popFast(Heap *h, unsigned i) { return popFast(h, &h->fast[i], fastSize(i)); }

// The slow steps, out of line so that the fast paths keep their registers
// (yulm_heap.cpp).
HEAP_STEP bool flushFast(Heap *h, size_t need);  // before a request fails: every cached block merged back
HEAP_STEP void drainOne(Heap *h, size_t size);  // one cached block merged back, of this size if one waits
HEAP_STEP Block *findAfterMiss(Heap *h, size_t size, unsigned *c);  // findFree missed: the complete search
HEAP_STEP void *allocateAfterFlush(Heap *h, size_t size);  // findFree missed: findAfterMiss, counted live
HEAP_STEP void *allocateSized(Heap *h, size_t size);  // the heap proper, size from requestToSize, counted live
HEAP_STEP void *allocateLarge(Heap *h, size_t bytes);  // a request past the fast lists, or any from the resizing calls
HEAP_STEP void releaseAndDrain(Heap *h, Block *b);  // the heap proper, then a drain if one is due

// A block of size bytes from the heap proper, counted live; the caller has
// checked the request against maxRequest, so size did not overflow.
HEAP_INLINE void *allocateSizedInline(Heap *h, size_t size) {
    unsigned c;
    Block *b = findFree(h, size, &c);
    if (__builtin_expect(b != nullptr, 1)) {
        h->spareBlocks++;
        return splitFree(h, b, size, c);
    }
    return allocateAfterFlush(h, size);
}

HEAP_INLINE void *allocateLargeInline(Heap *h, size_t bytes) {
    if (__builtin_expect(bytes > h->maxRequest, 0)) return nullptr;
    return allocateSizedInline(h, requestToSize(bytes));
}

// The request's size is worked out once for the fast list and, on a miss,
// the heap proper; a request below fastRequestEnd needs no maxRequest check.
// whole: the heap proper's steps in line too, for a caller that has its
// registers saved anyway (realloc).
template <bool whole = false>
HEAP_INLINE void *allocateAny(Heap *h, size_t bytes) {
    if (bytes < h->fastRequestEnd) {
        size_t size = requestToSize(bytes);
        FastList *f = fastListOf(h->fast, size);
        if (f->head) {
            Block *b = popFast(h, f, size);
            h->spareBlocks++;
            return payloadOf(b);
        }
        return whole ? allocateSizedInline(h, size) : allocateSized(h, size);
    }
    return whole ? allocateLargeInline(h, bytes) : allocateLarge(h, bytes);
}

// Through the heap proper; one cached block follows it when the lists would
// otherwise hold more blocks than are live.
HEAP_INLINE void releaseAndDrainInline(Heap *h, Block *b) {
    size_t head = b->head;
    if (__builtin_expect(head & (FREE_BIT | CACHED_BIT), 0)) return;  // freed twice: leave the heap as it is
    size_t size = head & ~FLAG_MASK;
    release(h, b);
    if (__builtin_expect(h->spareBlocks-- == 0, 0)) drainOne(h, size);  // more cached than live
}

// Puts an allocated block of size bytes (no flag set) on its list; the caller
// keeps the bounds.
HEAP_INLINE void pushFast(Heap *h, Block *b, size_t size) {
    FastList *f = fastListOf(h->fast, size);
    b->head = size | CACHED_BIT;
    b->next = f->head;
    f->head = b;
    f->count++;
}

template <bool whole = false>
HEAP_INLINE void releaseAny(Heap *h, void *mem) {
    Block *b = blockOf(mem);
    // With no flag set the header is the block's size: an allocated block (a
    // second free of it takes the slow path, which ignores it) whose
    // predecessor is not free.
    size_t size = b->head;
    if (!(size & FLAG_MASK) && size < h->fastBlockEnd && size <= h->cacheRoom && h->spareBlocks >= 2) {
        h->cacheRoom -= size;
        h->spareBlocks -= 2;  // one live block fewer, one cached more
        pushFast(h, b, size);
        return;
    }
    if (whole) releaseAndDrainInline(h, b);
    else releaseAndDrain(h, b);  // two arguments, as the caller's: a tail call
}

}  // namespace heapdetail
}  // namespace YULM

#endif
