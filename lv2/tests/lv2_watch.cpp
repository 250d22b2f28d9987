// The allocation and lock watch of the LV2 test host: malloc and friends,
// pthread mutex, rwlock and semaphore waits are defined here and forward to
// the C library; they count only while a watch is open. Under a sanitizer the
// allocator is the runtime's, so allocations are counted through its hooks.
#include "lv2_watch.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Either sanitizer macro switches allocation counting to the runtime's hooks; the lock wrappers
// below are compiled in both cases.
#define LV2_WATCH_HOOKS 1
#endif

namespace {
// Shared by all threads, so a watch counts the whole process and not just the thread that opened
// it.
std::atomic<int> gOpen{0};
std::atomic<long> gAllocs{0}, gFrees{0}, gLocks{0};

inline void count(std::atomic<long> &n) {
    if (gOpen.load(std::memory_order_relaxed)) n.fetch_add(1, std::memory_order_relaxed);
}

// The next definition, found on first use; no function-local static, whose
// guard may itself lock.
template <typename Fn>
Fn next(Fn *slot, const char *name) {
    // Relaxed order is enough: threads that race here look up the same name and store the same
    // address, so a repeated lookup does no harm.
    Fn fn = __atomic_load_n(slot, __ATOMIC_RELAXED);
    if (!fn) {
        fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        __atomic_store_n(slot, fn, __ATOMIC_RELAXED);
    }
    return fn;
}
// Static storage starts these at null, so the wrappers work even when called before any
// constructor has run.
int (*gMutexLock)(pthread_mutex_t *);
int (*gMutexTrylock)(pthread_mutex_t *);
int (*gRdlock)(pthread_rwlock_t *);
int (*gWrlock)(pthread_rwlock_t *);
int (*gSemWait)(sem_t *);
}  // namespace

extern "C" {
#if LV2_WATCH_HOOKS
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t), void (*)(const volatile void *));
}
namespace {
void onMalloc(const volatile void *, size_t) { count(gAllocs); }
void onFree(const volatile void *p) {
    if (p) count(gFrees);
}
// The constructor of this one static object registers both hooks during start-up, before main().
struct InstallHooks {
    InstallHooks() { __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree); }
} gInstallHooks;
}  // namespace
extern "C" {
#else
// glibc's own entry points, called directly rather than through next(): dlsym may itself allocate,
// and an allocator that needed dlsym could then call itself without end.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);

void *malloc(size_t n) {
    count(gAllocs);
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) {
    count(gAllocs);
    return __libc_calloc(n, size);
}
// Counts as one allocation and no free, whatever happens to the old block.
void *realloc(void *p, size_t n) {
    count(gAllocs);
    return __libc_realloc(p, n);
}
void free(void *p) {
    // Freeing null releases nothing, so it is forwarded but not counted.
    if (p) count(gFrees);
    __libc_free(p);
}
void *aligned_alloc(size_t alignment, size_t n) {
    count(gAllocs);
    return __libc_memalign(alignment, n);
}
void *memalign(size_t alignment, size_t n) {
    count(gAllocs);
    return __libc_memalign(alignment, n);
}
int posix_memalign(void **out, size_t alignment, size_t n) {
    // Refused before counting. With 8-byte pointers, 24 passes the first test but 24 & 23 is 16,
    // not a power of two, so it gives EINVAL.
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    count(gAllocs);
    void *p = __libc_memalign(alignment, n);
    // Failure is reported by the return value, and *out keeps what it held.
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
#endif

int pthread_mutex_lock(pthread_mutex_t *m) {
    count(gLocks);
    return next(&gMutexLock, "pthread_mutex_lock")(m);
}
int pthread_mutex_trylock(pthread_mutex_t *m) {
    count(gLocks);
    return next(&gMutexTrylock, "pthread_mutex_trylock")(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t *l) {
    count(gLocks);
    return next(&gRdlock, "pthread_rwlock_rdlock")(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t *l) {
    count(gLocks);
    return next(&gWrlock, "pthread_rwlock_wrlock")(l);
}
int sem_wait(sem_t *s) {
    count(gLocks);
    return next(&gSemWait, "sem_wait")(s);
}
}  // extern "C"

namespace lv2test {

void watchStart() {
    // Zeroed before the watch opens; the other order could wipe out calls already counted.
    gAllocs = gFrees = gLocks = 0;
    gOpen.store(1);
}

WatchCounts watchStop() {
    // Closed before the totals are read, so what the caller does with the result is not counted.
    gOpen.store(0);
    return {gAllocs.load(), gFrees.load(), gLocks.load()};
}

// Looks each name up as the loader would, in the global search order, and compares the address
// found with the definition here. The list it builds allocates, so call it outside an open watch.
std::vector<std::string> watchMisses() {
    struct Entry {
        const char *name;
        void *ours;
    };
    const Entry entries[] = {
#if !LV2_WATCH_HOOKS
        {"malloc", reinterpret_cast<void *>(&malloc)},
        {"calloc", reinterpret_cast<void *>(&calloc)},
        {"free", reinterpret_cast<void *>(&free)},
#endif
        {"pthread_mutex_lock", reinterpret_cast<void *>(&pthread_mutex_lock)},
        {"pthread_mutex_trylock", reinterpret_cast<void *>(&pthread_mutex_trylock)},
        {"sem_wait", reinterpret_cast<void *>(&sem_wait)},
    };
    std::vector<std::string> missed;
    for (const Entry &e : entries)
        if (dlsym(RTLD_DEFAULT, e.name) != e.ours) missed.push_back(e.name);
    return missed;
}

}  // namespace lv2test
