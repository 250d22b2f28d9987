// Critical sections, Win32: a handle is the address of one recursive lock of
// yulm_os_critical.h, the static gMemoryCrit for the memory pools' own locks
// or one made here in a block that os/src/yulm_os_pooled.cpp draws from the
// process-wide pool. Such a lock needs no set-up call and none that can fail:
// an all-zero object is a free lock.
//
// gMemoryCrit is zero-filled data, a free lock before any start-up code, and
// is never reset or destroyed while the library is loaded: every callback- and
// heap-mode pool shares it, so setting up or closing one pool must not disturb
// a thread that holds the lock through another.
#include "yulm_alloc_sites.h"
#include "yulm_assert.h"
#include "yulm_os.h"
#include "yulm_os_layer.h"

extern "C" {
YULM_OS_CRITICALSECTION gMemoryCrit = {};
}

namespace YULM {
namespace os {

const AllocSite *makePooledCritical(YULM_OS_CRITICALSECTION *crit) {
    initCritical(crit);  // cannot fail
    return nullptr;
}

#if defined(YULM_ASSERTS)
bool criticalHeldByCaller(const YULM_OS_CRITICALSECTION *crit) {
    return crit && crit->mOwner.load(std::memory_order_relaxed) == GetCurrentThreadId();
}
#endif

}  // namespace os
}  // namespace YULM
