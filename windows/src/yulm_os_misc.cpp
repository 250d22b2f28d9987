// Threads, semaphores and dynamic libraries, Win32, for callers outside the
// library. A thread starts suspended through a small malloc'd start record,
// gets its priority class, runs the caller's function and is reported to the
// host; while it runs it holds a loader reference to this module, which it
// drops as its very last act (see below). A semaphore is one Win32 semaphore
// whose handle lives in an object from the process-wide pool (through the
// narrow interface of yulm_memory_process.h); a library is the loader's module.
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "yulm_alloc_sites.h"
#include "yulm_assert.h"
#include "yulm_memory_process.h"
#include "yulm_os.h"
#include "yulm_os_wide.h"
#include "yulm_os_windows.h"

struct YULM_OS_SEMAPHORE {
    HANDLE mSemaphore;
};

namespace {

// --- Unloading while layer threads run.
//
// A thread started here runs this module's start routine and typically calls
// into the module (a semaphore signal) just before it ends, so a host that
// unloads as soon as the thread has signalled would have the loader unmap code
// the thread is still returning through. Each such thread therefore holds a
// loader reference to this module, taken by its creator before it starts, and
// gives it back with FreeLibraryAndExitThread, which drops the reference and
// ends the thread inside the system's own code: no frame of this module is
// left to return to. The host's unload never waits for a thread; the last one
// out unmaps the module. A thread that never returns keeps it loaded. Linked
// into a program rather than a DLL, the reference is the program's own, which
// nothing unmaps. The thread is the system's own (CreateThread), not the C
// runtime's _beginthreadex, whose own module reference some runtimes take
// and others do not: this one holds on every runtime. The runtime DLL sets
// up and frees its per-thread data itself as threads come and go.

// What the new thread needs before it can call the caller's function. Plain
// malloc, not pool memory: it is the platform's bookkeeping, freed by the
// thread itself as it starts.
struct StartRecord {
    YULM_OS_THREAD_FUNC mFunc;
    void *mParam;
    HMODULE mModule;  // the thread's reference to this module, or null
};

// The priority classes as Win32 thread priorities within the process's
// class: every value of 0 or below is normal; the three above normal rise to
// time-critical, the level audio threads run at.
int priorityLevel(YULM_THREAD_PRIORITY priority) {
    const int value = static_cast<int>(priority);
    if (value <= 0) return THREAD_PRIORITY_NORMAL;
    if (value == 1) return THREAD_PRIORITY_ABOVE_NORMAL;
    if (value == 2) return THREAD_PRIORITY_HIGHEST;
    return THREAD_PRIORITY_TIME_CRITICAL;
}

DWORD WINAPI threadStart(void *arg) {
    const StartRecord record = *static_cast<StartRecord *>(arg);
    std::free(arg);
    const unsigned int result = record.mFunc(record.mParam);
    if (record.mModule) FreeLibraryAndExitThread(record.mModule, result);
    return result;
}

// A new loader reference to the module holding this code, or null.
HMODULE referenceThisModule() {
    HMODULE module = nullptr;
    const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
    if (!GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(&threadStart), &module)) return nullptr;
    return module;
}

}  // namespace

extern "C" {

// The thread starts suspended so that its priority is set before it runs and
// its handle is still valid for that; the handle is closed at once (no one
// joins through this layer), so a finished thread leaves nothing behind.
YULM_STATUS YULM_OS_Thread_Create(const char *name, YULM_OS_THREAD_FUNC func, void *param,
                                  YULM_THREAD_PRIORITY priority, void *, int, void **handle) {
    if (!handle) return STATUS_INVALID_ARGUMENT;
    YULM_ASSERT(func);
    StartRecord *record = static_cast<StartRecord *>(std::malloc(sizeof(StartRecord)));
    if (!record) return STATUS_OUT_OF_MEMORY;
    record->mFunc = func;
    record->mParam = param;
    record->mModule = referenceThisModule();

    DWORD id = 0;
    const HANDLE thread = CreateThread(nullptr, 0, threadStart, record, CREATE_SUSPENDED, &id);
    if (!thread) {
        // The caller holds the module loaded, so this is never its last reference.
        if (record->mModule) FreeLibrary(record->mModule);
        std::free(record);
        return STATUS_OUT_OF_MEMORY;
    }
    SetThreadPriority(thread, priorityLevel(priority));  // outcome ignored, as on Linux
    ResumeThread(thread);
    CloseHandle(thread);

    void *identity = reinterpret_cast<void *>(static_cast<uintptr_t>(id));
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
    object->mSemaphore = CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
    if (!object->mSemaphore) {
        YULM::processFree(block, YULM::sites::kSemaphoreInitFailed);
        return STATUS_OUT_OF_MEMORY;
    }
    *sema = object;
    return STATUS_OK;
}

// Null is a no-op, as free(NULL) is: there is nothing to destroy.
YULM_STATUS YULM_OS_Semaphore_Free(YULM_OS_SEMAPHORE *sema) {
    if (!sema) return STATUS_OK;
    CloseHandle(sema->mSemaphore);
    YULM::processFree(sema, YULM::sites::kSemaphoreRelease);
    return STATUS_OK;
}

YULM_STATUS YULM_OS_Semaphore_Wait(YULM_OS_SEMAPHORE *sema) {
    if (!sema) return STATUS_INVALID_ARGUMENT;
    return WaitForSingleObject(sema->mSemaphore, INFINITE) == WAIT_OBJECT_0 ? STATUS_OK : STATUS_OUT_OF_MEMORY;
}

YULM_STATUS YULM_OS_Semaphore_Signal(YULM_OS_SEMAPHORE *sema, bool) {
    if (!sema) return STATUS_INVALID_ARGUMENT;
    return ReleaseSemaphore(sema->mSemaphore, 1, nullptr) ? STATUS_OK : STATUS_OUT_OF_MEMORY;
}

// The name is UTF-8. No error box: a library that is missing, or needs one
// that is, is a result here, not a dialog for whoever sits at the machine.
YULM_STATUS YULM_OS_Library_Load(const char *name, YULM_OS_LIBRARY **handle) {
    if (!name || !handle) return STATUS_INVALID_ARGUMENT;
    const YULM::os::WideText wideName(name);
    HMODULE library = nullptr;
    if (wideName.get()) {
        DWORD previous = 0;
        const BOOL quiet = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous);
        library = LoadLibraryW(wideName.get());
        if (quiet) SetThreadErrorMode(previous, nullptr);
    }
    *handle = reinterpret_cast<YULM_OS_LIBRARY *>(library);
    return library ? STATUS_OK : STATUS_FILE_NOT_FOUND;
}

// No argument check: a null handle goes to the loader as it is.
YULM_STATUS YULM_OS_Library_GetProcAddress(YULM_OS_LIBRARY *handle, const char *name, void **address) {
    YULM_ASSERT(address);
    void *found = reinterpret_cast<void *>(GetProcAddress(reinterpret_cast<HMODULE>(handle), name));
    *address = found;
    return found ? STATUS_OK : STATUS_INVALID_ARGUMENT;
}

YULM_STATUS YULM_OS_Library_Free(YULM_OS_LIBRARY *handle) {
    if (!handle) return STATUS_INVALID_ARGUMENT;
    FreeLibrary(reinterpret_cast<HMODULE>(handle));
    return STATUS_OK;
}

}  // extern "C"
