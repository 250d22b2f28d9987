// The parts of the OS layer that are the same on every platform, built into
// every OS layer's library: raw memory for the pools' default callbacks
// (malloc, realloc and free passed straight through, no accounting, no
// event), the exported lock round trip and thread identity over the
// platform's inline primitives of yulm_os_prim.h, and the entry points that
// do nothing on any platform of the layer.
#include <cstdlib>

#include "yulm_assert.h"
#include "yulm_os.h"
#include "yulm_os_prim.h"

extern "C" {

// A negative size is refused here rather than handed on as a huge unsigned request.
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

YULM_STATUS YULM_OS_Thread_GetCurrentID(unsigned int *id) {
    YULM_ASSERT(id);
    *id = YULM::os::currentThreadId();
    return STATUS_OK;
}

YULM_STATUS YULM_OS_CriticalSection_Enter(YULM_OS_CRITICALSECTION *crit) {
    if (!crit) return STATUS_INVALID_ARGUMENT;
    return YULM::os::enterCritical(crit);
}

YULM_STATUS YULM_OS_CriticalSection_Leave(YULM_OS_CRITICALSECTION *crit) {
    if (!crit) return STATUS_INVALID_ARGUMENT;
    return YULM::os::leaveCritical(crit);
}

YULM_STATUS YULM_OS_File_Cancel(void *) { return STATUS_OK; }

YULM_STATUS YULM_OS_File_DriveStatus() { return STATUS_OK; }

YULM_STATUS YULM_OS_Thread_Destroy(void *) { return STATUS_OK; }

YULM_STATUS YULM_OS_CHECKDRIVERLIST(bool *) { return STATUS_OK; }

}  // extern "C"
