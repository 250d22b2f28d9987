// The critical section and the thread identity as the library's own code
// reaches them: the object behind a handle (one recursive pthread mutex) and
// the lock round trip bound inside the library, so the pool pays for the
// mutex call and nothing else. Not exported; the exported
// YULM_OS_CriticalSection_* and YULM_OS_Thread_GetCurrentID wrap these.
#ifndef YULM_OS_CRITICAL_H
#define YULM_OS_CRITICAL_H

#include <pthread.h>

#include <cstdint>

#include "yulm_os.h"

struct YULM_OS_CRITICALSECTION {
    pthread_mutex_t mMutex;  // first and only member: the handle is the mutex
};

namespace YULM {
namespace os {

// [crit non-null] STATUS_OK, or STATUS_OUT_OF_MEMORY when the lock call fails.
inline YULM_STATUS enterCritical(YULM_OS_CRITICALSECTION *crit) {
    return pthread_mutex_lock(&crit->mMutex) == 0 ? STATUS_OK : STATUS_OUT_OF_MEMORY;
}

// [crit non-null] STATUS_OK, or STATUS_OUT_OF_MEMORY when the unlock call
// fails (a caller that does not hold it).
inline YULM_STATUS leaveCritical(YULM_OS_CRITICALSECTION *crit) {
    return pthread_mutex_unlock(&crit->mMutex) == 0 ? STATUS_OK : STATUS_OUT_OF_MEMORY;
}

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

// The calling thread's identity: never 0, fixed for the thread's life,
// distinct between live threads.
inline unsigned int currentThreadId() { return reduceThreadId(pthread_self()); }

// True iff the calling thread holds crit. For assertions of lock rules only
// (defined in the checking builds alone): it reads the owner that glibc keeps
// in the mutex.
bool criticalHeldByCaller(const YULM_OS_CRITICALSECTION *crit);

}  // namespace os
}  // namespace YULM

#endif
