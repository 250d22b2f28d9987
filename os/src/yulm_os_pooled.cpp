// The OS objects drawn from the process-wide pool (through the narrow
// interface of yulm_memory_process.h): critical sections other than the
// static gMemoryCrit, and semaphores. One sequence makes each: a block, the
// layer's object made in it (yulm_os_layer.h), and on failure the block given
// back, so a failed create leaves the slot and no pool memory.
#include "yulm_alloc_sites.h"
#include "yulm_memory_process.h"
#include "yulm_os.h"
#include "yulm_os_layer.h"

namespace {

// make(object) gives null when it made the object, else the site of the
// block's release.
template <class Object, class Make>
YULM_STATUS createPooled(Object **slot, const YULM::AllocSite &site, Make make) {
    void *block = YULM::processAlloc(sizeof(Object), site);
    if (!block) return STATUS_OUT_OF_MEMORY;
    Object *object = static_cast<Object *>(block);
    if (const YULM::AllocSite *failed = make(object)) {
        YULM::processFree(block, *failed);
        return STATUS_OUT_OF_MEMORY;
    }
    *slot = object;
    return STATUS_OK;
}

const YULM::AllocSite *makeSemaphore(YULM_OS_SEMAPHORE *sema) {
    return YULM::os::initSemaphore(sema) ? nullptr : &YULM::sites::kSemaphoreInitFailed;
}

}  // namespace

extern "C" {

// gMemoryCrit is never re-made or destroyed here: every callback- and
// heap-mode pool shares it, so setting up or closing one pool must not
// disturb a thread that holds the lock through another.
YULM_STATUS YULM_OS_CriticalSection_Create(YULM_OS_CRITICALSECTION **crit, bool memoryCrit) {
    if (!crit) return STATUS_INVALID_ARGUMENT;
    if (memoryCrit) {
        *crit = &gMemoryCrit;
        return STATUS_OK;
    }
    return createPooled(crit, YULM::sites::kCritical, YULM::os::makePooledCritical);
}

YULM_STATUS YULM_OS_CriticalSection_Free(YULM_OS_CRITICALSECTION *crit) {
    if (!crit) return STATUS_INVALID_ARGUMENT;
    if (crit == &gMemoryCrit) return STATUS_OK;
    YULM::os::destroyCritical(crit);
    YULM::processFree(crit, YULM::sites::kCriticalRelease);
    return STATUS_OK;
}

YULM_STATUS YULM_OS_Semaphore_Create(YULM_OS_SEMAPHORE **sema) {
    if (!sema) return STATUS_INVALID_ARGUMENT;
    return createPooled(sema, YULM::sites::kSemaphore, makeSemaphore);
}

// Null is a no-op, as free(NULL) is: there is nothing to destroy.
YULM_STATUS YULM_OS_Semaphore_Free(YULM_OS_SEMAPHORE *sema) {
    if (!sema) return STATUS_OK;
    YULM::os::destroySemaphore(sema);
    YULM::processFree(sema, YULM::sites::kSemaphoreRelease);
    return STATUS_OK;
}

YULM_STATUS YULM_OS_Semaphore_Wait(YULM_OS_SEMAPHORE *sema) {
    if (!sema) return STATUS_INVALID_ARGUMENT;
    return YULM::os::waitSemaphore(sema) ? STATUS_OK : STATUS_OUT_OF_MEMORY;
}

YULM_STATUS YULM_OS_Semaphore_Signal(YULM_OS_SEMAPHORE *sema, bool) {
    if (!sema) return STATUS_INVALID_ARGUMENT;
    return YULM::os::signalSemaphore(sema) ? STATUS_OK : STATUS_OUT_OF_MEMORY;
}

}  // extern "C"
