// The Linux definitions of the inline primitives that yulm_os_prim.h states
// (their contracts are there): the object behind a critical-section handle,
// one recursive pthread mutex; its making in place; its lock round trip, bound
// inside the library so the pool pays for the mutex call and nothing else. Not
// exported: YULM_OS_CriticalSection_* and YULM_OS_Thread_GetCurrentID wrap these.
#ifndef YULM_OS_CRITICAL_H
#define YULM_OS_CRITICAL_H

#include <pthread.h>

#include <cstdint>

#include "yulm_os_prim.h"

struct YULM_OS_CRITICALSECTION {
    pthread_mutex_t mMutex;  // first and only member: the handle is the mutex
};

namespace YULM {
namespace os {

inline YULM_STATUS enterCritical(YULM_OS_CRITICALSECTION *crit) {
    return pthread_mutex_lock(&crit->mMutex) == 0 ? STATUS_OK : STATUS_OUT_OF_MEMORY;
}

inline YULM_STATUS leaveCritical(YULM_OS_CRITICALSECTION *crit) {
    return pthread_mutex_unlock(&crit->mMutex) == 0 ? STATUS_OK : STATUS_OUT_OF_MEMORY;
}

// The attribute's set-up is checked too: where it can fail, a mutex made
// without it would not be recursive.
inline YULM_STATUS initCritical(YULM_OS_CRITICALSECTION *crit) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return STATUS_OUT_OF_MEMORY;
    int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) rc = pthread_mutex_init(&crit->mMutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc == 0 ? STATUS_OK : STATUS_OUT_OF_MEMORY;
}

inline void destroyCritical(YULM_OS_CRITICALSECTION *crit) { pthread_mutex_destroy(&crit->mMutex); }

// pthread_t is the address of the thread's descriptor. On a 32-bit build that
// is the identity as it stands. On a 64-bit build the low bits are dropped
// first: a descriptor is a live object well over 256 bytes, so two live
// threads differ above bit 8, and the next 32 bits stay distinct while all
// descriptors lie within one 2^40-byte window, which the mapping area of a
// process keeps them in. A reduction that lands on 0 (the pools' mark of a
// free slot) is moved to all ones.
inline unsigned int reduceThreadId(pthread_t thread) {
    const uintptr_t raw = static_cast<uintptr_t>(thread);
    const unsigned int shift = sizeof(uintptr_t) > 4 ? 8 : 0;
    const unsigned int id = static_cast<unsigned int>(raw >> shift);
    return id ? id : 0xFFFFFFFFu;
}

inline unsigned int currentThreadId() { return reduceThreadId(pthread_self()); }

}  // namespace os
}  // namespace YULM

#endif
