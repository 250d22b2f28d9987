// Critical sections and thread identity. A handle is the address of one
// recursive pthread mutex: the static gMemoryCrit for the memory pools' own
// locks, or an object drawn from the process-wide pool (YULM::gGlobal).
//
// gMemoryCrit is a recursive mutex from its static initialiser on and is never
// re-initialised or destroyed while the library is loaded: every callback- and
// heap-mode pool shares it, so setting up or closing one pool must not disturb
// a thread that holds the lock through another.
#include <pthread.h>

#include <cstdint>

#include "yulm_memory.h"
#include "yulm_os.h"

struct YULM_OS_CRITICALSECTION {
    pthread_mutex_t mMutex;  // first and only member: the handle is the mutex
};

extern "C" {
YULM_OS_CRITICALSECTION gMemoryCrit = {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP};
}

namespace {

const char *const kTag = "src/yulm_os_misc";

YULM::MemPool *processPool() { return YULM::gGlobal ? YULM::gGlobal->mMemPool : nullptr; }

// pthread_t is the address of the thread's descriptor. On a 32-bit build that
// is the identity as it stands. On a 64-bit build the low bits are dropped
// first: a descriptor is a live object well over 256 bytes, so two live
// threads differ above bit 8, and the next 32 bits stay distinct while all
// descriptors lie within one 2^40-byte window, which the mapping area of a
// process keeps them in. A reduction that lands on 0 (the pools' mark of a
// free slot) is moved to all ones.
unsigned int reduceThreadId(pthread_t thread) {
    const uintptr_t raw = static_cast<uintptr_t>(thread);
    const unsigned int shift = sizeof(uintptr_t) > 4 ? 8 : 0;
    const unsigned int id = static_cast<unsigned int>(raw >> shift);
    return id ? id : 0xFFFFFFFFu;
}

}  // namespace

extern "C" {

YULM_STATUS YULM_OS_Thread_GetCurrentID(unsigned int *id) {
    *id = reduceThreadId(pthread_self());
    return STATUS_OK;
}

YULM_STATUS YULM_OS_CriticalSection_Create(YULM_OS_CRITICALSECTION **crit, bool memoryCrit) {
    if (!crit) return STATUS_INVALID_ARGUMENT;
    if (memoryCrit) {
        *crit = &gMemoryCrit;
        return STATUS_OK;
    }
    YULM::MemPool *pool = processPool();
    if (!pool) return STATUS_OUT_OF_MEMORY;
    void *block = pool->alloc(sizeof(YULM_OS_CRITICALSECTION), kTag, 479, 0, false);
    if (!block) return STATUS_OUT_OF_MEMORY;
    YULM_OS_CRITICALSECTION *object = static_cast<YULM_OS_CRITICALSECTION *>(block);

    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0) {
        pthread_mutexattr_destroy(&attr);
        pool->free(block, kTag, 493, 0);
        return STATUS_OUT_OF_MEMORY;
    }
    const int rc = pthread_mutex_init(&object->mMutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        pool->free(block, kTag, 504, 0);
        return STATUS_OUT_OF_MEMORY;
    }
    *crit = object;
    return STATUS_OK;
}

YULM_STATUS YULM_OS_CriticalSection_Free(YULM_OS_CRITICALSECTION *crit) {
    if (!crit) return STATUS_INVALID_ARGUMENT;
    if (crit == &gMemoryCrit) return STATUS_OK;
    pthread_mutex_destroy(&crit->mMutex);
    if (YULM::MemPool *pool = processPool()) pool->free(crit, kTag, 573, 0);
    return STATUS_OK;
}

YULM_STATUS YULM_OS_CriticalSection_Enter(YULM_OS_CRITICALSECTION *crit) {
    if (!crit) return STATUS_INVALID_ARGUMENT;
    return pthread_mutex_lock(&crit->mMutex) == 0 ? STATUS_OK : STATUS_OUT_OF_MEMORY;
}

YULM_STATUS YULM_OS_CriticalSection_Leave(YULM_OS_CRITICALSECTION *crit) {
    if (!crit) return STATUS_INVALID_ARGUMENT;
    return pthread_mutex_unlock(&crit->mMutex) == 0 ? STATUS_OK : STATUS_OUT_OF_MEMORY;
}

}  // extern "C"
