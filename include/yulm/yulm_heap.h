// The heap kit: a bounded-time allocator inside one caller buffer, with the
// classic mspace interface. It never asks the system for memory nor gives any
// back, takes no lock (its caller serialises), and returns 8-byte aligned
// blocks. Its parameters live in gGlobal->mHeapParams (a private block while
// gGlobal is null).
//
// Bounds. malloc, calloc (apart from its clearing), free and realloc (apart
// from its copy) do a fixed amount of work, whatever the heap holds. Requests
// of up to 512 bytes have a fast path: a freed block of that size waits whole,
// unmerged, on a last-in-first-out list of its exact size (64 sizes on i386,
// 32 on x86_64; none in buffers under a few KiB), and the next request of that
// size takes it back; such a free reads no neighbour. A small block whose
// predecessor is free is merged into it instead: waiting, it would come back
// in the same place and fence that free space off. The lists hold at most 1/8
// of the buffer in bytes, deep enough for a collector's bursts of one size,
// and never more blocks than are live: a free beyond that takes the heap
// proper and merges one waiting block back (one pass over the list table at
// most), so the heap is one free block again once nothing is live. The lists
// never make a request fail: before a request would fail, all their blocks are
// merged back and the search runs again (unless even all free and cached
// bytes together fall short; then nothing changes). That flush is the one
// step whose cost grows with the lists' contents, and it is bounded by them:
// at most 1/8 of the buffer in blocks of 16 bytes or more (32 on x86_64),
// each merged in constant time. In a free list, of the two blocks freed last
// the lower is handed out first, so that blocks gather at the bottom of the
// heap and the space above stays whole.
// mspace_mallinfo counts blocks waiting on the lists as free.
#ifndef YULM_HEAP_H
#define YULM_HEAP_H

#include <cstddef>

#include "yulm_api.h"

// Declared names are the library's interface; the export list decides which leave it.
#pragma GCC visibility push(default)

namespace YULM {

typedef void *mspace;

struct mallinfo {
    size_t arena;     // bytes under management
    size_t ordblks;   // free blocks
    size_t smblks;
    size_t hblks;
    size_t hblkhd;
    size_t usmblks;   // highest footprint
    size_t fsmblks;
    size_t uordblks;  // bytes in use
    size_t fordblks;  // bytes free
    size_t keepcost;
};

// The heap inside [base, base + capacity), or null iff the range cannot hold one.
YULM_API mspace create_mspace_with_base(void *base, size_t capacity, int locked);
// Null iff no free block can hold the request, the fast lists flushed. The
// constant-time search takes any block of the size classes above the
// request's and looks at the first few of its own class; only when that finds
// nothing is the rest of the own class looked through (bounded by its free
// blocks), before the flush and again after it.
YULM_API void *mspace_malloc(mspace msp, size_t bytes);
YULM_API void mspace_free(mspace msp, void *mem);  // null: nothing
YULM_API void *mspace_calloc(mspace msp, size_t n_elements, size_t elem_size);
// Null on failure with the old block intact; null mem is malloc.
YULM_API void *mspace_realloc(mspace msp, void *mem, size_t newsize);
// A block of at least bytes whose address is a multiple of alignment, rounded
// up to a power of two; an alignment up to the heap's own (8 on i386, 16 on
// x86_64) is plain malloc. Returns null iff msp is null; or alignment is not
// a power of two and exceeds SIZE_MAX / 2; or the rounded alignment plus
// bytes, or the block size plus alignment plus one minimal block (the slack
// that lets a leading gap stand alone as a free block), exceeds the largest
// request the buffer can ever meet; or, with the fast lists flushed, no free
// block has that slack size. Freed with mspace_free.
YULM_API void *mspace_memalign(mspace msp, size_t alignment, size_t bytes);
// n_elements blocks of elem_size bytes each, cleared, carved out of one
// request and each freed alone with mspace_free. chunks: the caller's array
// for the n_elements pointers, returned; null: the array is a further block,
// placed after the elements, which the caller frees too. n_elements 0 returns
// chunks when given, else a minimal block standing for an empty array.
// Returns null iff msp is null; or chunks is null and n_elements pointers
// exceed the largest request the buffer can ever meet; or elem_size, or the
// elements with their block overhead and the array together, exceed it; or,
// with the fast lists flushed, no free block holds them all. On null nothing
// is allocated and chunks is not written.
YULM_API void **mspace_independent_calloc(mspace msp, size_t n_elements, size_t elem_size, void *chunks[]);
// As mspace_independent_calloc, with sizes[i] bytes for element i, not
// cleared; the failure list is the same with "any sizes[i], or their sum"
// in place of elem_size. When chunks is given, the last element takes any
// slack of the carved request.
YULM_API void **mspace_independent_comalloc(mspace msp, size_t n_elements, size_t sizes[], void *chunks[]);
YULM_API int mspace_trim(mspace msp, size_t pad);  // releases nothing: 0
YULM_API size_t mspace_footprint(mspace msp);
YULM_API size_t mspace_max_footprint(mspace msp);
YULM_API struct mallinfo mspace_mallinfo(mspace msp);
// -1 trim threshold, -2 granularity (power of two >= page size), -3 direct-map
// threshold. 1 when a value was stored, else 0.
YULM_API int mspace_mallopt(int param, int value);

}  // namespace YULM

#pragma GCC visibility pop

#endif
