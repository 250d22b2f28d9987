// The heap kit: a bounded-time allocator inside one caller buffer, with the
// classic mspace interface. It never asks the system for memory nor gives any
// back, takes no lock (its caller serialises), and returns 8-byte aligned
// blocks. Its parameters live in gGlobal->mHeapParams (a private block while
// gGlobal is null).
#ifndef YULM_HEAP_H
#define YULM_HEAP_H

#include <cstddef>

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
mspace create_mspace_with_base(void *base, size_t capacity, int locked);
// Null when the bounded search finds no block: it takes any block of the size
// classes above the request's and looks at the first few of its own class, so
// time stays bounded and a fitting block deep in that one list may be missed.
void *mspace_malloc(mspace msp, size_t bytes);
void mspace_free(mspace msp, void *mem);  // null: nothing
void *mspace_calloc(mspace msp, size_t n_elements, size_t elem_size);
// Null on failure with the old block intact; null mem is malloc.
void *mspace_realloc(mspace msp, void *mem, size_t newsize);
void *mspace_memalign(mspace msp, size_t alignment, size_t bytes);
void **mspace_independent_calloc(mspace msp, size_t n_elements, size_t elem_size, void *chunks[]);
void **mspace_independent_comalloc(mspace msp, size_t n_elements, size_t sizes[], void *chunks[]);
int mspace_trim(mspace msp, size_t pad);  // releases nothing: 0
size_t mspace_footprint(mspace msp);
size_t mspace_max_footprint(mspace msp);
struct mallinfo mspace_mallinfo(mspace msp);
// -1 trim threshold, -2 granularity (power of two >= page size), -3 direct-map
// threshold. 1 when a value was stored, else 0.
int mspace_mallopt(int param, int value);

// Not exported: the heap's invariants (tiling, coalescing, lists, bitmaps,
// totals). True when all hold; otherwise false, with the first broken one
// described in why when it is given.
bool mspace_check(mspace msp, const char **why = nullptr);

}  // namespace YULM

#pragma GCC visibility pop

#endif
