// The heap kit's layout, shared by its implementation and its white-box tests:
// a two-level segregated-fit heap (TLSF) with boundary tags inside one caller
// buffer. Nothing here is part of the library's interface.
//
// The buffer holds, in address order: the control record (Heap) with its free
// list heads, the blocks, and a one-word end marker. Every block starts with a
// header word (its size with two flags in the low bits); its payload follows
// the header and is ALIGN-aligned. A free block also holds its two list links
// after the header and its size again in its last word (the footer), which the
// next block reads to find it when it is freed. An allocated block costs one
// word: its footer word belongs to the payload.
//
// Fast lists: a freed block of at most FAST_MAX_BLOCK bytes is kept whole on a
// LIFO list of its exact size instead of being merged, unless the block before
// it is free (then it is merged, so that free space grows whole): at most
// 1/2^FAST_SHARE_LOG2 of the footprint in bytes, and never more cached blocks
// than live ones. It still looks allocated to its neighbours (no FREE_BIT, no
// footer, the next block's PREV_FREE_BIT clear) and carries CACHED_BIT; its
// first payload word is the list link. The list table follows the TLSF list
// heads.
#ifndef YULM_HEAP_INTERNAL_H
#define YULM_HEAP_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace YULM {
namespace heapdetail {

constexpr size_t WORD = sizeof(size_t);     // header size: 4 on i386, 8 on x86_64
constexpr size_t ALIGN = 2 * WORD;          // payload alignment: 8 on i386, 16 on x86_64
constexpr size_t MIN_BLOCK = 4 * WORD;      // header, two links, footer: 16 on i386
constexpr unsigned ALIGN_LOG2 = WORD == 4 ? 3 : 4;
constexpr unsigned SL_LOG2 = 5;             // 32 second-level lists per power of two
constexpr unsigned SL_COUNT = 1u << SL_LOG2;
constexpr unsigned FL_SHIFT = SL_LOG2 + ALIGN_LOG2;  // below 2^FL_SHIFT: one list per size
constexpr size_t SMALL_LIMIT = size_t(1) << FL_SHIFT;
constexpr unsigned FL_MAX = 8 * WORD - FL_SHIFT + 1;  // first-level classes a size_t can need

constexpr size_t FREE_BIT = 1;       // this block is free
constexpr size_t PREV_FREE_BIT = 2;  // the block before this one is free
constexpr size_t CACHED_BIT = 4;     // a block that is not free but waits on a fast list
constexpr size_t MARK_BIT = 4;       // the checker's mark on free blocks, never left set
constexpr size_t FLAG_MASK = ALIGN - 1;
constexpr size_t HEAP_MAGIC = size_t(0x48454150u);  // "HEAP"

static_assert(ALIGN == (size_t(1) << ALIGN_LOG2), "ALIGN_LOG2");
static_assert(MARK_BIT < ALIGN, "flag bits fit below the alignment");
// CACHED_BIT and MARK_BIT share a bit: a free block is never cached.
static_assert(CACHED_BIT == MARK_BIT, "one bit, two kinds of block");

// Requests up to FAST_MAX_REQUEST bytes, blocks up to FAST_MAX_BLOCK.
constexpr size_t FAST_MAX_REQUEST = 512;
constexpr size_t FAST_MAX_BLOCK = (FAST_MAX_REQUEST + WORD + ALIGN - 1) & ~(ALIGN - 1);
constexpr unsigned FAST_LISTS = (FAST_MAX_BLOCK - MIN_BLOCK) / ALIGN + 1;  // 64 on i386, 32 on x86_64
constexpr unsigned FAST_SHARE_LOG2 = 3;  // the lists hold at most 1/8 of the footprint in bytes

struct Block {
    size_t head;  // size in bytes, header included (a multiple of ALIGN) | flags
    Block *next;  // free blocks only: the list links
    Block *prev;
};

struct FastList {
    Block *head;   // linked through Block::next
    size_t count;  // entries
};

// The control record at the start of the buffer. The list heads follow it:
// flCount * SL_COUNT pointers, as many first-level classes as the buffer needs,
// then fastLists fast lists.
struct alignas(ALIGN) Heap {
    FastList *fast;       // the fast list table, after the list heads
    size_t fastLists;     // lists in that table: blocks up to fastSize(fastLists - 1)
    size_t fastRequestEnd;  // requests below this try the fast lists: fastRequestEndFor()
    size_t fastBlockEnd;    // blocks below this size are cached: fastBlockEndFor()
    size_t drainFrom;       // drainOne's first list to look at: where it last found one
    // The lists' two bounds, each kept as what is left of it, so that a fast
    // free tests and updates one word for each.
    size_t spareBlocks;   // live blocks (handed out, not freed) less cached ones: never below 0
    size_t cacheRoom;     // bytes the lists may still take: cacheLimit less their blocks' bytes
    size_t cacheLimit;    // the lists' bytes stay at most this
    size_t magic;
    char *first;          // header of the first block
    char *sentinel;       // header of the end marker (size 0, never free)
    size_t footprint;     // bytes from this record to the end of the end marker
    size_t maxRequest;    // largest request that could ever be met
    size_t freeBytes;     // sum of the free blocks' sizes
    size_t freeBlocks;    // number of free blocks
    size_t flBitmap;      // bit fl: some list of class fl is non-empty
    unsigned flCount;
    uint32_t slBitmap[FL_MAX];  // bit sl of word fl: list (fl, sl) is non-empty

    Block **heads() { return reinterpret_cast<Block **>(this + 1); }
};

// Index of the highest set bit; x != 0. Written as an exclusive or, which
// the compiler turns into the one bit-scan instruction.
inline unsigned fls(size_t x) {
    if (sizeof(size_t) == sizeof(unsigned long))
        return (8 * sizeof(unsigned long) - 1) ^ static_cast<unsigned>(__builtin_clzl(static_cast<unsigned long>(x)));
    return (8 * sizeof(unsigned long long) - 1) ^ static_cast<unsigned>(__builtin_clzll(static_cast<unsigned long long>(x)));
}

inline unsigned ctz(size_t x) {
    if (sizeof(size_t) == sizeof(unsigned long)) return __builtin_ctzl(static_cast<unsigned long>(x));
    return __builtin_ctzll(static_cast<unsigned long long>(x));
}

// The class (fl, sl) whose list holds free blocks of this size.
inline void mapping(size_t size, unsigned &fl, unsigned &sl) {
    if (size < SMALL_LIMIT) {
        fl = 0;
        sl = static_cast<unsigned>(size >> ALIGN_LOG2);
    } else {
        unsigned f = fls(size);
        sl = static_cast<unsigned>(size >> (f - SL_LOG2)) ^ SL_COUNT;
        fl = f - (FL_SHIFT - 1);
    }
}

inline size_t blockSize(const Block *b) { return b->head & ~FLAG_MASK; }
inline Block *blockAt(const void *p, size_t offset) {
    return reinterpret_cast<Block *>(reinterpret_cast<uintptr_t>(p) + offset);
}
inline size_t *footerOf(Block *b, size_t size) {
    return reinterpret_cast<size_t *>(reinterpret_cast<char *>(b) + size - WORD);
}
inline Block *blockOf(void *mem) { return reinterpret_cast<Block *>(static_cast<char *>(mem) - WORD); }
inline void *payloadOf(Block *b) { return reinterpret_cast<char *>(b) + WORD; }

// Fast lists by the buffer's class count: none in the smallest buffers, so the
// control record never takes more than a small share of the buffer.
inline unsigned fastListsFor(unsigned flCount) {
    if (flCount <= 2) return 0;
    unsigned n = 8u << (flCount - 2 < 8 ? flCount - 2 : 8);
    return n < FAST_LISTS ? n : FAST_LISTS;
}
// The fast lists' bounds as one compare each on the hot paths; 0 when there
// are no lists. A request below fastRequestEnd is also at most maxRequest.
inline size_t fastRequestEndFor(size_t fastLists, size_t maxRequest) {
    if (fastLists == 0) return 0;
    size_t last = MIN_BLOCK + (fastLists - 1) * ALIGN - WORD;  // largest request of the last list
    if (last > FAST_MAX_REQUEST) last = FAST_MAX_REQUEST;
    if (last > maxRequest) last = maxRequest;
    return last + 1;
}
inline size_t fastBlockEndFor(size_t fastLists) { return fastLists ? MIN_BLOCK + fastLists * ALIGN : 0; }
inline unsigned fastIndex(size_t size) { return static_cast<unsigned>((size - MIN_BLOCK) >> ALIGN_LOG2); }
inline size_t fastSize(unsigned i) { return MIN_BLOCK + size_t(i) * ALIGN; }
// A list entry takes as many bytes as a size step, so the list of a block size
// lies that size less MIN_BLOCK bytes into the table: no shift on the fast paths.
static_assert(sizeof(FastList) == ALIGN, "one table entry per size step");
inline FastList *fastListOf(FastList *table, size_t size) {
    return reinterpret_cast<FastList *>(reinterpret_cast<char *>(table) + (size - MIN_BLOCK));
}

// Bytes of control record a buffer with flCount first-level classes needs.
inline size_t controlBytes(unsigned flCount) {
    return sizeof(Heap) + size_t(flCount) * SL_COUNT * sizeof(Block *) + fastListsFor(flCount) * sizeof(FastList);
}

}  // namespace heapdetail
}  // namespace YULM

#endif
