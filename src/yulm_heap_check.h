// The heap kit's invariant checker, for white-box tests and checking builds.
// Not exported by the library, so it stays out of the public yulm_heap.h.
#ifndef YULM_HEAP_CHECK_H
#define YULM_HEAP_CHECK_H

#include "yulm_heap.h"

namespace YULM {

// The heap's invariants (tiling, coalescing, lists, bitmaps, fast lists,
// totals). True when all hold; otherwise false, with the first broken one
// described in why when it is given.
bool mspace_check(mspace msp, const char **why = nullptr);

}  // namespace YULM

#endif
