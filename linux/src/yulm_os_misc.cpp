// Threads, semaphores and dynamic libraries for callers outside the library.
// A thread starts detached through a small malloc'd start record, applies its
// own priority class before running the caller's function, and is reported to
// the host; a semaphore is one process-private sem_t from the process-wide
// pool (through the narrow interface of yulm_memory_process.h); a library is
// the loader's handle, bound lazily.
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>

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

// What the new thread needs before it can call the caller's function. Plain
// malloc, not pool memory: it is the platform's bookkeeping, freed by the
// thread itself as it starts.
struct StartRecord {
    YULM_OS_THREAD_FUNC mFunc;
    void *mParam;
    int mPolicy;
    int mPriority;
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
    StartRecord *record = static_cast<StartRecord *>(std::malloc(sizeof(StartRecord)));
    if (!record) return STATUS_OUT_OF_MEMORY;
    record->mFunc = func;
    record->mParam = param;
    priorityClass(priority, &record->mPolicy, &record->mPriority);

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        std::free(record);
        return STATUS_OUT_OF_MEMORY;
    }
    pthread_t thread;
    int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc == 0) rc = pthread_create(&thread, &attr, threadStart, record);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::free(record);
        return STATUS_OUT_OF_MEMORY;
    }

    void *identity = reinterpret_cast<void *>(static_cast<uintptr_t>(thread));
    *handle = identity;
    if (YULM::gGlobal && YULM::gGlobal->mSystemCallback)
        YULM::gGlobal->mSystemCallback(nullptr, SYSTEM_EVENT_THREAD_CREATED, identity, const_cast<char *>(name));
    return STATUS_OK;
}

YULM_STATUS YULM_OS_Thread_Destroy(void *) { return STATUS_OK; }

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

YULM_STATUS YULM_OS_CHECKDRIVERLIST(bool *) { return STATUS_OK; }

}  // extern "C"
