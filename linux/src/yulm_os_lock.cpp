// Critical sections. A handle is the address of one recursive pthread mutex:
// the static gMemoryCrit for the memory pools' own locks, or one made here in
// a block that os/src/yulm_os_pooled.cpp draws from the process-wide pool.
// Entering, leaving and the thread identity are os/src/yulm_os_common.cpp's,
// over yulm_os_critical.h.
//
// gMemoryCrit is a recursive mutex from its static initialiser on and is never
// re-initialised or destroyed while the library is loaded: every callback- and
// heap-mode pool shares it, so setting up or closing one pool must not disturb
// a thread that holds the lock through another.
#include <sys/syscall.h>
#include <unistd.h>

#include "yulm_alloc_sites.h"
#include "yulm_assert.h"
#include "yulm_os.h"
#include "yulm_os_layer.h"

extern "C" {
YULM_OS_CRITICALSECTION gMemoryCrit = {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP};
}

namespace YULM {
namespace os {

// Apart from yulm_os_critical.h's initCritical, which the pools' own locks
// use: each failure here names its own site for the block's release, and the
// attribute's set-up is not checked (glibc's cannot fail).
const AllocSite *makePooledCritical(YULM_OS_CRITICALSECTION *crit) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0) {
        pthread_mutexattr_destroy(&attr);
        return &sites::kCriticalTypeFailed;
    }
    const int rc = pthread_mutex_init(&crit->mMutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc == 0 ? nullptr : &sites::kCriticalInitFailed;
}

// Only the checking builds define it (YULM_ASSERT does not evaluate its
// condition elsewhere), so the product imports nothing for it.
#if defined(YULM_ASSERTS)
bool criticalHeldByCaller(const YULM_OS_CRITICALSECTION *crit) {
    // glibc keeps the owner's kernel thread id in the mutex, written by other
    // threads' lock calls; read it as they leave it.
    return crit && __atomic_load_n(&crit->mMutex.__data.__owner, __ATOMIC_RELAXED) == static_cast<int>(syscall(SYS_gettid));
}
#endif

}  // namespace os
}  // namespace YULM
