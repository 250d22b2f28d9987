// The bridge's host of the effect (yulm_lv2_engine.h): one load of the
// bundle's plug-in library per process, made by the first unit and undone
// after the last, with its pool record built by the library's own exported
// constructor (default callbacks). Calls only pinned C-library functions:
// dlopen, dlsym, dlclose, malloc, free, memcpy, memset, the mutex pair.
#include "yulm_lv2_engine.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "yulm_lv2_layouts.h"
#include "yulm_memory.h"

namespace yulmlv2 {
namespace {

// Hosts of the effect give every unit the same Global record (the library
// keeps it process-wide in gGlobal), so all instances of the four plug-ins
// share one load. LV2 runs no two instantiation functions at once, yet a host
// may call them from different threads: the lock orders this state for them.
struct Library {
    void *handle;
    const YULM_DSP_DESCRIPTION_EX *description;
    YULM::Global global;
    alignas(16) unsigned char pool[sizeof(YULM::MemPool)];
    int units;
};
pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
Library gLibrary;  // all zero while nothing is loaded; under gLock

size_t textLength(const char *s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// Function pointers from dlsym's object pointer, without a cast between the two.
template <typename Fn>
Fn symbol(void *library, const char *name) {
    void *p = dlsym(library, name);
    Fn fn = nullptr;
    memcpy(&fn, &p, sizeof p);
    return fn;
}

// What the bridge drives: the callbacks it calls and a parameter table it can
// hold (instantiate keeps each parameter's range in fixed arrays).
bool usable(const YULM_DSP_DESCRIPTION_EX *d) {
    return d && d->create && d->read && d->setParameter && d->numParameters >= 0 &&
           d->numParameters <= kMaxParameters && (d->numParameters == 0 || d->paramDesc);
}

bool loadLocked(const char *bundle) {
    if (gLibrary.handle) return true;
    const size_t dir = textLength(bundle), file = textLength(kPluginFile);
    char *path = static_cast<char *>(malloc(dir + 1 + file + 1));
    if (!path) return false;
    memcpy(path, bundle, dir);
    size_t at = dir;
    if (at == 0 || path[at - 1] != '/') path[at++] = '/';
    memcpy(path + at, kPluginFile, file + 1);
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    free(path);
    if (!handle) return false;
    auto entry = symbol<YULM_DSP_DESCRIPTION_EX *(*)()>(handle, "YULMGetDSPDescriptionEx");
    // The pool record's constructor, by its exported C++ name: on both
    // builds a constructor takes the object's address as its one argument.
    auto construct = symbol<void (*)(void *)>(handle, "_ZN4YULM7MemPoolC1Ev");
    const YULM_DSP_DESCRIPTION_EX *description = entry ? entry() : nullptr;
    if (!construct || !usable(description)) {
        dlclose(handle);
        return false;
    }
    construct(gLibrary.pool);
    gLibrary.global.mMemPool = reinterpret_cast<YULM::MemPool *>(gLibrary.pool);
    gLibrary.description = description;
    gLibrary.handle = handle;
    return true;
}

// The pool record was made by the library's code; once the library is gone
// nothing of it may be handed to the next one loaded.
void releaseLocked() {
    if (--gLibrary.units > 0) return;
    dlclose(gLibrary.handle);
    memset(&gLibrary, 0, sizeof gLibrary);
}

bool createLocked(int rate, EngineUnit *u) {
    const YULM_DSP_DESCRIPTION_EX &d = *gLibrary.description;
    size_t size = d.size < sizeof(YULM::DSPUnitBase) ? sizeof(YULM::DSPUnitBase) : d.size;
    size = (size + 15u) & ~size_t(15u);
    u->storage = malloc(size + 15u);
    if (!u->storage) return false;
    void *at = reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(u->storage) + 15u) & ~uintptr_t(15u));
    // The effect's own fields have no values until create; a pattern makes
    // a read of them before create stand out.
    memset(at, 0xA5, size);
    u->system.mOutputRate = rate;
    u->base = new (at) YULM::DSPUnitBase;
    u->base->mSystem = &u->system;
    u->base->mGlobal = &gLibrary.global;
    memset(&u->base->mDSPState, 0, sizeof u->base->mDSPState);
    u->base->mDSPState.channelMask = 0xFFFF;
    memcpy(&u->base->mDescription, &d, sizeof d);
    if (d.create(&u->base->mDSPState) == STATUS_OK) return true;
    free(u->storage);
    u->storage = nullptr;
    u->base = nullptr;
    return false;
}

}  // namespace

void *engineAllocate(size_t size) {
    void *p = malloc(size);
    if (p) memset(p, 0, size);
    return p;
}

bool engineCreateUnit(const char *bundle, int rate, EngineUnit *unit) {
    pthread_mutex_lock(&gLock);
    bool made = loadLocked(bundle);
    if (made) {
        ++gLibrary.units;
        made = createLocked(rate, unit);
        if (!made) releaseLocked();
    }
    pthread_mutex_unlock(&gLock);
    return made;
}

void engineDestroyUnit(EngineUnit *unit) {
    pthread_mutex_lock(&gLock);
    free(unit->storage);  // before the library that made it can go
    unit->storage = nullptr;
    unit->base = nullptr;
    releaseLocked();
    pthread_mutex_unlock(&gLock);
}

}  // namespace yulmlv2
