// The heap kit's resizing and placing calls: realloc (in place, grown into a
// free successor, moved, or slid into a free predecessor), memalign, and the
// two independent_* calls that carve one request into blocks freed alone.
// A failed call leaves every block as it was. Relies on the inner steps of
// yulm_heap_core.h.
#include <cstdint>
#include <cstring>

#include "yulm_heap.h"
#include "yulm_heap_core.h"

namespace YULM {

using namespace heapdetail;

namespace {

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
HEAP_INLINE bool growInPlace(Heap *h, Block *b, size_t size) {
    size_t bs = blockSize(b);
    Block *next = blockAt(b, bs);
    size_t nextHead = next->head;
    if (!(nextHead & FREE_BIT)) return false;
    size_t nextSize = nextHead & ~FLAG_MASK;
    if (bs + nextSize < size) return false;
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

// Out of line, so that realloc's common paths set up no register for calls
// into the C library (i386).
__attribute__((noinline)) void copyLarge(void *dst, const void *src, size_t n) { memcpy(dst, src, n); }

// Copies a moved block's n payload bytes (n >= 12), in line up to a few
// hundred bytes, where a call to memcpy costs more than the copy: two
// overlapping fixed-size moves for 32 bytes or fewer, else 16 bytes a step
// with the last step ending at n.
inline void copyPayload(void *dst, const void *src, size_t n) {
    char *d = static_cast<char *>(dst);
    const char *s = static_cast<const char *>(src);
    char head[16], tail[16];
    if (n <= 16) {
        memcpy(head, s, 8);
        memcpy(tail, s + n - 8, 8);
        memcpy(d, head, 8);
        memcpy(d + n - 8, tail, 8);
    } else if (n <= 32) {
        memcpy(head, s, 16);
        memcpy(tail, s + n - 16, 16);
        memcpy(d, head, 16);
        memcpy(d + n - 16, tail, 16);
    } else if (n <= 512) {
        memcpy(tail, s + n - 16, 16);
        for (size_t i = 0; i + 16 < n; i += 16) {
            memcpy(head, s + i, 16);
            memcpy(d + i, head, 16);
        }
        memcpy(d + n - 16, tail, 16);
    } else {
        copyLarge(d, s, n);
    }
}

void *reallocateLastResort(Heap *h, Block *b, size_t size);

// realloc's most common case, in line: a small block that cannot grow in
// place, moved to a block of the new size, as reallocate would. Null, with
// nothing changed, in every other case, and when no block can be had.
HEAP_INLINE void *moveSmall(Heap *h, void *mem, size_t bytes) {
    if (bytes >= h->fastRequestEnd) return nullptr;
    Block *b = blockOf(mem);
    size_t bs = b->head;  // with a flag set, or not growing: reallocate decides
    size_t size = requestToSize(bytes);
    if ((bs & FLAG_MASK) || size <= bs || (blockAt(b, bs)->head & FREE_BIT)) return nullptr;
    FastList *f = fastListOf(h->fast, size);
    if (f->head) {
        // A cached block of the new size, the old one cached in its turn: the
        // pop leaves room for the smaller old block, and the new block live
        // makes up for the old one cached, so the bounds need no test.
        Block *moved = popFast(h, f, size);
        copyPayload(payloadOf(moved), mem, bs - WORD);
        h->cacheRoom -= bs;
        h->spareBlocks -= 1;  // popFast counted one cached block fewer; one live, one cached more
        pushFast(h, b, bs);
        return payloadOf(moved);
    }
    void *moved = allocateSized(h, size);
    if (moved) {
        copyPayload(moved, mem, bs - WORD);
        releaseAny(h, mem);
    }
    return moved;
}

__attribute__((noinline)) void *reallocate(Heap *h, void *mem, size_t bytes) {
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
    void *moved = allocateAny<true>(h, bytes);  // the lists are flushed before this fails
    if (moved) {
        copyPayload(moved, mem, bs - WORD);
        releaseAny<true>(h, mem);
        return moved;
    }
    return reallocateLastResort(h, b, size);
}

// realloc found no block to move to, the fast lists flushed. The flush may
// have freed a neighbour. Last resort: slide the block down into a free
// predecessor, taking a free successor too. The old contents stay intact if
// even that is short.
__attribute__((noinline, cold)) void *reallocateLastResort(Heap *h, Block *b, size_t size) {
    void *mem = payloadOf(b);
    size_t bs = blockSize(b);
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
    if (!b) b = findAfterMiss(h, want, &c);
    if (!b) return nullptr;
    if (c != NOT_LISTED) popFree(h, b, c);
    h->spareBlocks++;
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
    void *mem = allocateLarge(h, total - WORD);
    if (!mem) return nullptr;
    h->spareBlocks += n - (chunks ? 1 : 0);  // one block became n, the array block aside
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

void *mspace_realloc(mspace msp, void *mem, size_t newsize) {
    if (!msp) return nullptr;
    if (!mem) return allocateAny(heapOf(msp), newsize);
    if (void *moved = moveSmall(heapOf(msp), mem, newsize)) return moved;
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

}  // namespace YULM
