// The watch's entry points, defined in the executable so the loader binds
// every library to them first: each forwards to the C library (__libc_*, or
// the next definition for locks) and counts only while a watch is open, at
// one relaxed load otherwise. A name the executable does not export is not
// interposed; allocFunctions() and lockFunctions() ask the loader.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "yulm_watch.h"

extern "C" {
#if YULM_WATCH_HOOKS
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                               void (*free_hook)(const volatile void *));
#else
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);
#endif
}

namespace {

std::atomic<int> gOpen{0};
std::atomic<long> gAllocs{0}, gFrees{0}, gLocks{0};

inline void count(std::atomic<long> &n) {
    if (gOpen.load(std::memory_order_relaxed)) n.fetch_add(1, std::memory_order_relaxed);
}
inline void countAlloc() { count(gAllocs); }
inline void countFree() { count(gFrees); }
inline void countLock() { count(gLocks); }

// The real lock functions, found on first use. No function-local static: its
// guard may itself lock. Two threads racing here store the same pointer. The
// loader takes its own internal locks for dlsym, not these.
template <typename Fn>
Fn next(Fn *slot, const char *name) {
    Fn fn = __atomic_load_n(slot, __ATOMIC_RELAXED);
    if (!fn) {
        fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        __atomic_store_n(slot, fn, __ATOMIC_RELAXED);
    }
    return fn;
}

int (*gMutexLock)(pthread_mutex_t *);
int (*gMutexTrylock)(pthread_mutex_t *);
int (*gRdlock)(pthread_rwlock_t *);
int (*gWrlock)(pthread_rwlock_t *);
int (*gSemWait)(sem_t *);

}  // namespace

#if YULM_WATCH_HOOKS

namespace {
void onMalloc(const volatile void *, size_t) { countAlloc(); }
void onFree(const volatile void *p) {
    if (p) countFree();
}
struct InstallHooks {
    InstallHooks() { __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree); }
} gInstallHooks;
}  // namespace

extern "C" {

#else

extern "C" {

void *malloc(size_t n) {
    countAlloc();
    return __libc_malloc(n);
}

void *calloc(size_t n, size_t size) {
    countAlloc();
    return __libc_calloc(n, size);
}

// A resize releases the old block and makes a new one, as the counts see it.
void *realloc(void *p, size_t n) {
    if (p) countFree();
    if (n || !p) countAlloc();
    return __libc_realloc(p, n);
}

void free(void *p) {
    if (p) countFree();
    __libc_free(p);
}

void *aligned_alloc(size_t alignment, size_t n) {
    countAlloc();
    return __libc_memalign(alignment, n);
}

void *memalign(size_t alignment, size_t n) {
    countAlloc();
    return __libc_memalign(alignment, n);
}

int posix_memalign(void **out, size_t alignment, size_t n) {
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    countAlloc();
    void *p = __libc_memalign(alignment, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

#endif

int pthread_mutex_lock(pthread_mutex_t *m) {
    countLock();
    return next(&gMutexLock, "pthread_mutex_lock")(m);
}

int pthread_mutex_trylock(pthread_mutex_t *m) {
    countLock();
    return next(&gMutexTrylock, "pthread_mutex_trylock")(m);
}

int pthread_rwlock_rdlock(pthread_rwlock_t *l) {
    countLock();
    return next(&gRdlock, "pthread_rwlock_rdlock")(l);
}

int pthread_rwlock_wrlock(pthread_rwlock_t *l) {
    countLock();
    return next(&gWrlock, "pthread_rwlock_wrlock")(l);
}

int sem_wait(sem_t *s) {
    countLock();
    return next(&gSemWait, "sem_wait")(s);
}

}  // extern "C"

namespace yulmwatch {

namespace {

struct Watched {
    const char *name;
    void *ours;
};

std::vector<std::string> bound(const Watched *list, size_t n, std::vector<std::string> *missed) {
    std::vector<std::string> yes;
    for (size_t i = 0; i < n; ++i) {
        // What a library loaded now would get for this name.
        if (dlsym(RTLD_DEFAULT, list[i].name) == list[i].ours) yes.push_back(list[i].name);
        else if (missed) missed->push_back(list[i].name);
    }
    return yes;
}

}  // namespace

void start() {
    gAllocs = 0;
    gFrees = 0;
    gLocks = 0;
    gOpen.store(1);
}

Counts stop() {
    gOpen.store(0);
    Counts c;
    c.allocs = gAllocs.load();
    c.frees = gFrees.load();
    c.locks = gLocks.load();
    return c;
}

bool seesEveryAllocation() {
#if YULM_WATCH_HOOKS
    return false;  // a sanitizer's hooks skip some allocation kinds (aligned ones under TSan)
#else
    return true;
#endif
}

std::vector<std::string> allocFunctions(std::vector<std::string> *missed) {
#if YULM_WATCH_HOOKS
    (void)missed;
    return {"the sanitizer's malloc and free hooks"};
#else
    const Watched list[] = {
        {"malloc", reinterpret_cast<void *>(&malloc)},
        {"calloc", reinterpret_cast<void *>(&calloc)},
        {"realloc", reinterpret_cast<void *>(&realloc)},
        {"free", reinterpret_cast<void *>(&free)},
        {"aligned_alloc", reinterpret_cast<void *>(&aligned_alloc)},
        {"memalign", reinterpret_cast<void *>(&memalign)},
        {"posix_memalign", reinterpret_cast<void *>(&posix_memalign)},
    };
    return bound(list, sizeof list / sizeof list[0], missed);
#endif
}

std::vector<std::string> lockFunctions(std::vector<std::string> *missed) {
    const Watched list[] = {
        {"pthread_mutex_lock", reinterpret_cast<void *>(&pthread_mutex_lock)},
        {"pthread_mutex_trylock", reinterpret_cast<void *>(&pthread_mutex_trylock)},
        {"pthread_rwlock_rdlock", reinterpret_cast<void *>(&pthread_rwlock_rdlock)},
        {"pthread_rwlock_wrlock", reinterpret_cast<void *>(&pthread_rwlock_wrlock)},
        {"sem_wait", reinterpret_cast<void *>(&sem_wait)},
    };
    return bound(list, sizeof list / sizeof list[0], missed);
}

}  // namespace yulmwatch
