// Threads and dynamic libraries for callers outside the library. A thread
// starts through a small malloc'd start record that carries the caller's
// function, its priority class and the thread's loader reference to this
// library, and is reported to the host on the creating thread; how it starts
// and gives the reference back is the layer's (yulm_os_layer.h). A library is
// the loader's handle.
#include <cstdint>
#include <cstdlib>

#include "yulm_assert.h"
#include "yulm_os.h"
#include "yulm_os_layer.h"
#include "yulm_types.h"

extern "C" {

// The thread may already run, or even have ended, while its creation is
// reported: the report names the identity the slot got, not a live thread.
YULM_STATUS YULM_OS_Thread_Create(const char *name, YULM_OS_THREAD_FUNC func, void *param,
                                  YULM_THREAD_PRIORITY priority, void *, int, void **handle) {
    if (!handle) return STATUS_INVALID_ARGUMENT;
    YULM_ASSERT(func);
    YULM::os::ThreadStart *record = static_cast<YULM::os::ThreadStart *>(std::malloc(sizeof(YULM::os::ThreadStart)));
    if (!record) return STATUS_OUT_OF_MEMORY;
    record->mFunc = func;
    record->mParam = param;
    record->mClass = YULM::os::priorityClass(priority);
    record->mLibrary = YULM::os::referenceThisLibrary();
    void *identity = nullptr;
    if (!YULM::os::startThread(record, &identity)) {
        // The caller holds the library loaded, so this is never its last reference.
        if (record->mLibrary) YULM::os::unloadLibrary(record->mLibrary);
        std::free(record);
        return STATUS_OUT_OF_MEMORY;
    }

    *handle = identity;
    if (YULM::gGlobal && YULM::gGlobal->mSystemCallback)
        YULM::gGlobal->mSystemCallback(nullptr, SYSTEM_EVENT_THREAD_CREATED, identity, const_cast<char *>(name));
    return STATUS_OK;
}

YULM_STATUS YULM_OS_Library_Load(const char *name, YULM_OS_LIBRARY **handle) {
    if (!name || !handle) return STATUS_INVALID_ARGUMENT;
    void *library = YULM::os::loadLibrary(name);
    *handle = static_cast<YULM_OS_LIBRARY *>(library);
    return library ? STATUS_OK : STATUS_FILE_NOT_FOUND;
}

// No argument check: a null handle goes to the loader as it is.
YULM_STATUS YULM_OS_Library_GetProcAddress(YULM_OS_LIBRARY *handle, const char *name, void **address) {
    YULM_ASSERT(address);
    void *found = YULM::os::findSymbol(handle, name);
    *address = found;
    return found ? STATUS_OK : STATUS_INVALID_ARGUMENT;
}

YULM_STATUS YULM_OS_Library_Free(YULM_OS_LIBRARY *handle) {
    if (!handle) return STATUS_INVALID_ARGUMENT;
    YULM::os::unloadLibrary(handle);
    return STATUS_OK;
}

}  // extern "C"
