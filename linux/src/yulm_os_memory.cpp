// Raw memory for the pools' default callbacks: malloc, realloc and free passed
// straight through, with no accounting and no event. A negative size is
// refused here rather than handed on as a huge unsigned request.
#include <cstdlib>

#include "yulm_os.h"

extern "C" {

void *YULM_OS_Memory_Alloc(int size) {
    if (size < 0) return nullptr;
    return std::malloc(static_cast<size_t>(size));
}

void *YULM_OS_Memory_Realloc(void *ptr, int size) {
    // A refused resize leaves the old block valid, as realloc's own failure does.
    if (size < 0) return nullptr;
    return std::realloc(ptr, static_cast<size_t>(size));
}

void YULM_OS_Memory_Free(void *ptr) { std::free(ptr); }

}  // extern "C"
