// Threads, semaphores and dynamic libraries for callers outside the library.
// A thread starts detached through a small malloc'd start record, applies its
// own priority class before running the caller's function, and is reported to
// the host; while it runs it holds a reference to this library, which the C
// library drops as the thread's very last act (see below). A semaphore is one
// process-private sem_t from the process-wide pool (through the narrow
// interface of yulm_memory_process.h); a library is the loader's handle.
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "yulm_alloc_sites.h"
#include "yulm_assert.h"
#include "yulm_memory_process.h"
#include "yulm_os.h"

struct YULM_OS_SEMAPHORE {
    sem_t mSem;
};

namespace {

// --- Unloading while layer threads run.
//
// A thread started here runs this library's start routine, and typically
// calls into the library (a semaphore signal) just before it ends, so a host
// that unloads as soon as the thread has signalled would have the loader unmap
// code the thread is still returning through. Each such thread therefore holds
// a loader reference to this library from before it starts until after it has
// left the library's code: the host's own unload then leaves the library
// mapped, and the last thread out unmaps it.
//
// The release cannot be a call made from the library's own code (its return
// would land on unmapped pages), nor can the host's unload wait for the
// threads (one that never returns would hang it). So the reference is the
// thread's value under a thread-specific key whose destructor is the loader's
// dlclose itself: the C library calls it as the thread ends, after the start
// routine has returned, with no frame of this library left on the stack, and
// dlclose returns into the C library. Its int result is dropped, as the x86
// calling conventions let a caller do.
//
// The key is made at the first thread creation and deleted by the library's
// destructor, which only runs once no thread holds a reference, so loading
// and unloading the library repeatedly uses no key up. Lock-free throughout:
// creation may race only on making the key, settled by one exchange.

// The key plus one; 0 while none is made.
std::atomic<unsigned int> gReleaseKey{0};

// The key whose value a thread's end hands to dlclose; false when the system
// has no key left.
bool releaseKey(pthread_key_t *key) {
    unsigned int held = gReleaseKey.load(std::memory_order_acquire);
    if (held == 0) {
        pthread_key_t made;
        void (*const release)(void *) = reinterpret_cast<void (*)(void *)>(reinterpret_cast<void (*)()>(&dlclose));
        if (pthread_key_create(&made, release) != 0) return false;
        unsigned int expected = 0;
        if (gReleaseKey.compare_exchange_strong(expected, made + 1u, std::memory_order_acq_rel)) {
            held = made + 1u;
        } else {
            pthread_key_delete(made);  // another creation made one first
            held = expected;
        }
    }
    *key = held - 1u;
    return true;
}

__attribute__((destructor)) void deleteReleaseKey() {
    const unsigned int held = gReleaseKey.exchange(0, std::memory_order_acq_rel);
    if (held != 0) pthread_key_delete(held - 1u);
}

// A new loader reference to this library, or null where the library is not a
// loaded shared object of its own (linked into a program, say: then nothing
// unmaps it). RTLD_NOLOAD: never a second copy.
void *referenceThisLibrary() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&referenceThisLibrary), &info) == 0 || !info.dli_fname) return nullptr;
    return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
}

// For good: where a thread's reference cannot be handed to the key, the
// library stays mapped for the rest of the process.
void keepThisLibraryLoaded() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&keepThisLibraryLoaded), &info) != 0 && info.dli_fname)
        dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

// What the new thread needs before it can call the caller's function. Plain
// malloc, not pool memory: it is the platform's bookkeeping, freed by the
// thread itself as it starts.
struct StartRecord {
    YULM_OS_THREAD_FUNC mFunc;
    void *mParam;
    int mPolicy;
    int mPriority;
    void *mLibrary;  // the thread's reference to this library, or null
    pthread_key_t mReleaseKey;
};

void priorityClass(YULM_THREAD_PRIORITY priority, int *policy, int *level) {
    const int value = static_cast<int>(priority);
    if (value <= 0) {
        *policy = SCHED_OTHER;
        *level = 0;
    } else {
        *policy = SCHED_FIFO;
        *level = value == 1 ? 90 : value == 2 ? 94 : 99;
    }
}

// The thread sets its own scheduling: the creator may not touch the identity
// of a detached thread once it could have finished. A refused request (no
// right to real-time scheduling) leaves the thread as it started.
void *threadStart(void *arg) {
    StartRecord record = *static_cast<StartRecord *>(arg);
    std::free(arg);
    // From here the C library owns the reference and drops it as the thread
    // ends. glibc can fail this only for want of memory for the value.
    if (record.mLibrary && pthread_setspecific(record.mReleaseKey, record.mLibrary) != 0) keepThisLibraryLoaded();
    sched_param param{};
    param.sched_priority = record.mPriority;
    pthread_setschedparam(pthread_self(), record.mPolicy, &param);
    const unsigned int result = record.mFunc(record.mParam);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(result));
}

}  // namespace

extern "C" {

// Detached, so a finished thread's stack and descriptor go back to the system
// without anyone joining; callers never join through this layer anyway.
YULM_STATUS YULM_OS_Thread_Create(const char *name, YULM_OS_THREAD_FUNC func, void *param,
                                  YULM_THREAD_PRIORITY priority, void *, int, void **handle) {
    if (!handle) return STATUS_INVALID_ARGUMENT;
    YULM_ASSERT(func);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return STATUS_OUT_OF_MEMORY;
    int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    StartRecord *record = rc == 0 ? static_cast<StartRecord *>(std::malloc(sizeof(StartRecord))) : nullptr;
    if (record) {
        record->mFunc = func;
        record->mParam = param;
        priorityClass(priority, &record->mPolicy, &record->mPriority);
        record->mLibrary = nullptr;
        if (releaseKey(&record->mReleaseKey))
            record->mLibrary = referenceThisLibrary();
        else
            keepThisLibraryLoaded();  // no key to release a reference by
    }
    pthread_t thread;
    rc = record ? pthread_create(&thread, &attr, threadStart, record) : -1;
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // The caller holds the library loaded, so this is never its last reference.
        if (record && record->mLibrary) dlclose(record->mLibrary);
        std::free(record);
        return STATUS_OUT_OF_MEMORY;
    }

    void *identity = reinterpret_cast<void *>(static_cast<uintptr_t>(thread));
    *handle = identity;
    if (YULM::gGlobal && YULM::gGlobal->mSystemCallback)
        YULM::gGlobal->mSystemCallback(nullptr, SYSTEM_EVENT_THREAD_CREATED, identity, const_cast<char *>(name));
    return STATUS_OK;
}

YULM_STATUS YULM_OS_Semaphore_Create(YULM_OS_SEMAPHORE **sema) {
    if (!sema) return STATUS_INVALID_ARGUMENT;
    void *block = YULM::processAlloc(sizeof(YULM_OS_SEMAPHORE), YULM::sites::kSemaphore);
    if (!block) return STATUS_OUT_OF_MEMORY;
    YULM_OS_SEMAPHORE *object = static_cast<YULM_OS_SEMAPHORE *>(block);
    if (sem_init(&object->mSem, 0, 0) != 0) {
        YULM::processFree(block, YULM::sites::kSemaphoreInitFailed);
        return STATUS_OUT_OF_MEMORY;
    }
    *sema = object;
    return STATUS_OK;
}

// Null is a no-op, as free(NULL) is: there is nothing to destroy.
YULM_STATUS YULM_OS_Semaphore_Free(YULM_OS_SEMAPHORE *sema) {
    if (!sema) return STATUS_OK;
    sem_destroy(&sema->mSem);
    YULM::processFree(sema, YULM::sites::kSemaphoreRelease);
    return STATUS_OK;
}

YULM_STATUS YULM_OS_Semaphore_Wait(YULM_OS_SEMAPHORE *sema) {
    if (!sema) return STATUS_INVALID_ARGUMENT;
    return sem_wait(&sema->mSem) == 0 ? STATUS_OK : STATUS_OUT_OF_MEMORY;
}

YULM_STATUS YULM_OS_Semaphore_Signal(YULM_OS_SEMAPHORE *sema, bool) {
    if (!sema) return STATUS_INVALID_ARGUMENT;
    return sem_post(&sema->mSem) == 0 ? STATUS_OK : STATUS_OUT_OF_MEMORY;
}

YULM_STATUS YULM_OS_Library_Load(const char *name, YULM_OS_LIBRARY **handle) {
    if (!name || !handle) return STATUS_INVALID_ARGUMENT;
    void *library = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    *handle = static_cast<YULM_OS_LIBRARY *>(library);
    return library ? STATUS_OK : STATUS_FILE_NOT_FOUND;
}

// No argument check: a null handle goes to dlsym as it is.
YULM_STATUS YULM_OS_Library_GetProcAddress(YULM_OS_LIBRARY *handle, const char *name, void **address) {
    YULM_ASSERT(address);
    void *found = dlsym(handle, name);
    *address = found;
    return found ? STATUS_OK : STATUS_INVALID_ARGUMENT;
}

YULM_STATUS YULM_OS_Library_Free(YULM_OS_LIBRARY *handle) {
    if (!handle) return STATUS_INVALID_ARGUMENT;
    dlclose(handle);
    return STATUS_OK;
}

}  // extern "C"
