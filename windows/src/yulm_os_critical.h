// The Win32 definitions of the inline primitives that yulm_os_prim.h states
// (their contracts are there): a critical section is a slim reader/writer
// lock taken exclusively, made recursive by its owner's thread id and a depth.
// All zero is a free lock, so making one cannot fail and gMemoryCrit needs no
// start-up code at all. Not exported; YULM_OS_CriticalSection_* and
// YULM_OS_Thread_GetCurrentID wrap these.
#ifndef YULM_OS_CRITICAL_H
#define YULM_OS_CRITICAL_H

#include <atomic>
#include <new>

#include "yulm_os_prim.h"
#include "yulm_os_windows.h"

struct YULM_OS_CRITICALSECTION {
    SRWLOCK mLock;                 // SRWLOCK_INIT is all zero
    std::atomic<DWORD> mOwner;     // thread id of the holder; 0 while free
    unsigned int mDepth;           // the holder's entries; only the holder touches it
};

namespace YULM {
namespace os {

// Only the holder ever stores its own id in mOwner, and it clears it before it
// releases the lock, so a thread that reads its own id there holds the lock;
// any other value (another holder's id, 0, a stale read) means it does not.
inline YULM_STATUS enterCritical(YULM_OS_CRITICALSECTION *crit) {
    const DWORD self = GetCurrentThreadId();
    if (crit->mOwner.load(std::memory_order_relaxed) == self) {
        ++crit->mDepth;
        return STATUS_OK;
    }
    AcquireSRWLockExclusive(&crit->mLock);
    crit->mOwner.store(self, std::memory_order_relaxed);
    crit->mDepth = 1;
    return STATUS_OK;
}

inline YULM_STATUS leaveCritical(YULM_OS_CRITICALSECTION *crit) {
    if (crit->mOwner.load(std::memory_order_relaxed) != GetCurrentThreadId()) return STATUS_OUT_OF_MEMORY;
    if (--crit->mDepth == 0) {
        crit->mOwner.store(0, std::memory_order_relaxed);
        ReleaseSRWLockExclusive(&crit->mLock);
    }
    return STATUS_OK;
}

inline YULM_STATUS initCritical(YULM_OS_CRITICALSECTION *crit) {
    new (crit) YULM_OS_CRITICALSECTION{};
    return STATUS_OK;
}

// A slim reader/writer lock holds no system resource: nothing to undo.
inline void destroyCritical(YULM_OS_CRITICALSECTION *) {}

// A Win32 thread id is 32 bits, never 0 for a running thread, and unique
// among live threads: the identity as it stands.
inline unsigned int currentThreadId() { return static_cast<unsigned int>(GetCurrentThreadId()); }

}  // namespace os
}  // namespace YULM

#endif
