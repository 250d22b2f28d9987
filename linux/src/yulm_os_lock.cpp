// Critical sections. A handle is the address of one recursive pthread mutex:
// the static gMemoryCrit for the memory pools' own locks, or an object drawn
// from the process-wide pool through the narrow interface of
// yulm_memory_process.h. Entering, leaving and the thread identity are
// os/src/yulm_os_common.cpp's, over yulm_os_critical.h.
//
// gMemoryCrit is a recursive mutex from its static initialiser on and is never
// re-initialised or destroyed while the library is loaded: every callback- and
// heap-mode pool shares it, so setting up or closing one pool must not disturb
// a thread that holds the lock through another.
#include <sys/syscall.h>
#include <unistd.h>

#include "yulm_alloc_sites.h"
#include "yulm_assert.h"
#include "yulm_memory_process.h"
#include "yulm_os.h"
#include "yulm_os_critical.h"

extern "C" {
YULM_OS_CRITICALSECTION gMemoryCrit = {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP};
}

// Only the checking builds define it (YULM_ASSERT does not evaluate its
// condition elsewhere), so the product imports nothing for it.
#if defined(YULM_ASSERTS)
namespace YULM {
namespace os {

bool criticalHeldByCaller(const YULM_OS_CRITICALSECTION *crit) {
    // glibc keeps the owner's kernel thread id in the mutex, written by other
    // threads' lock calls; read it as they leave it.
    return crit && __atomic_load_n(&crit->mMutex.__data.__owner, __ATOMIC_RELAXED) == static_cast<int>(syscall(SYS_gettid));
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

    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0) {
        pthread_mutexattr_destroy(&attr);
        YULM::processFree(block, YULM::sites::kCriticalTypeFailed);
        return STATUS_OUT_OF_MEMORY;
    }
    const int rc = pthread_mutex_init(&object->mMutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        YULM::processFree(block, YULM::sites::kCriticalInitFailed);
        return STATUS_OUT_OF_MEMORY;
    }
    *crit = object;
    return STATUS_OK;
}

YULM_STATUS YULM_OS_CriticalSection_Free(YULM_OS_CRITICALSECTION *crit) {
    if (!crit) return STATUS_INVALID_ARGUMENT;
    if (crit == &gMemoryCrit) return STATUS_OK;
    pthread_mutex_destroy(&crit->mMutex);
    YULM::processFree(crit, YULM::sites::kCriticalRelease);
    return STATUS_OK;
}

}  // extern "C"
