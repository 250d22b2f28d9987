// The OS primitives the portable core calls inline: a critical section's lock
// round trip (the floor under every locked pool call) and its making in storage
// the core places, and the calling thread's identity. Each OS layer defines
// them, inline, in its own "yulm_os_critical.h", found on the build's include
// path; the core names no OS type, and this is the one core file that includes it.
#ifndef YULM_OS_PRIM_H
#define YULM_OS_PRIM_H

#include "yulm_os.h"

namespace YULM {
namespace os {

// Rules for every function here: it allocates nothing, reports a failure by
// its result alone, and costs the OS's own lock or identity call and no
// more (no check that the exported YULM_OS_* functions already make).

// [crit non-null: &gMemoryCrit or a handle from YULM_OS_CriticalSection_Create]
// Enters crit, recursively: STATUS_OK, or STATUS_OUT_OF_MEMORY iff the OS lock
// call fails.
inline YULM_STATUS enterCritical(YULM_OS_CRITICALSECTION *crit);

// [crit non-null] Leaves crit once: STATUS_OK, or STATUS_OUT_OF_MEMORY iff the
// OS call fails (a caller that does not hold it).
inline YULM_STATUS leaveCritical(YULM_OS_CRITICALSECTION *crit);

// The calling thread's identity, as YULM_OS_Thread_GetCurrentID gives it:
// never 0, fixed for the thread's life, distinct between live threads.
inline unsigned int currentThreadId();

// [crit: storage for one critical section, in use by no thread] Makes a
// fresh recursive lock in storage the caller owns: STATUS_OK, or
// STATUS_OUT_OF_MEMORY iff the OS cannot make it (nothing to undo then).
inline YULM_STATUS initCritical(YULM_OS_CRITICALSECTION *crit);

// [crit from initCritical, held and awaited by no thread] Undoes
// initCritical; the storage stays the caller's.
inline void destroyCritical(YULM_OS_CRITICALSECTION *crit);

// True iff the calling thread holds crit (false for null). For assertions of
// lock rules only: defined in the checking builds (YULM_ASSERTS) alone.
bool criticalHeldByCaller(const YULM_OS_CRITICALSECTION *crit);

}  // namespace os
}  // namespace YULM

#include "yulm_os_critical.h"

#endif
