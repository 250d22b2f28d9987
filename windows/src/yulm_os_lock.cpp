// Critical sections, Win32: a handle is the address of one recursive lock of
// yulm_os_critical.h, the static gMemoryCrit for the memory pools' own locks
// or an object drawn from the process-wide pool through the narrow interface
// of yulm_memory_process.h. Such a lock needs no set-up call and none that
// can fail: an all-zero object is a free lock.
//
// gMemoryCrit is zero-filled data, a free lock before any start-up code, and
// is never reset or destroyed while the library is loaded: every callback- and
// heap-mode pool shares it, so setting up or closing one pool must not disturb
// a thread that holds the lock through another.
#include "yulm_alloc_sites.h"
#include "yulm_assert.h"
#include "yulm_memory_process.h"
#include "yulm_os.h"
#include "yulm_os_critical.h"

extern "C" {
YULM_OS_CRITICALSECTION gMemoryCrit = {};
}

#if defined(YULM_ASSERTS)
namespace YULM {
namespace os {

bool criticalHeldByCaller(const YULM_OS_CRITICALSECTION *crit) {
    return crit && crit->mOwner.load(std::memory_order_relaxed) == GetCurrentThreadId();
}

}  // namespace os
}  // namespace YULM
#endif

extern "C" {

YULM_STATUS YULM_OS_CriticalSection_Create(YULM_OS_CRITICALSECTION **crit, bool memoryCrit) {
    if (!crit) return STATUS_INVALID_ARGUMENT;
    if (memoryCrit) {
        *crit = &gMemoryCrit;
        return STATUS_OK;
    }
    void *block = YULM::processAlloc(sizeof(YULM_OS_CRITICALSECTION), YULM::sites::kCritical);
    if (!block) return STATUS_OUT_OF_MEMORY;
    YULM_OS_CRITICALSECTION *object = static_cast<YULM_OS_CRITICALSECTION *>(block);
    YULM::os::initCritical(object);  // cannot fail
    *crit = object;
    return STATUS_OK;
}

YULM_STATUS YULM_OS_CriticalSection_Free(YULM_OS_CRITICALSECTION *crit) {
    if (!crit) return STATUS_INVALID_ARGUMENT;
    if (crit == &gMemoryCrit) return STATUS_OK;
    YULM::os::destroyCritical(crit);
    YULM::processFree(crit, YULM::sites::kCriticalRelease);
    return STATUS_OK;
}

}  // extern "C"
