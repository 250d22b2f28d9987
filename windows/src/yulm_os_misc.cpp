// The Win32 threads and loader under os/src's threads and libraries. A thread
// starts suspended, gets its priority class and runs the caller's function;
// while it runs it holds a loader reference to this module, which it drops as
// its very last act (see below). A library is the loader's module.
#include <cstdint>
#include <cstdlib>

#include "yulm_os.h"
#include "yulm_os_layer.h"
#include "yulm_os_wide.h"
#include "yulm_os_windows.h"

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

// Each priority class as a Win32 thread priority within the process's class:
// normal at and below normal; the three above rise to time-critical, the
// level audio threads run at.
constexpr int kThreadPriority[YULM::os::kPriorityClasses] = {
    THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL};

DWORD WINAPI threadStart(void *arg) {
    const YULM::os::ThreadStart record = *static_cast<YULM::os::ThreadStart *>(arg);
    std::free(arg);
    const unsigned int result = record.mFunc(record.mParam);
    if (record.mLibrary) FreeLibraryAndExitThread(static_cast<HMODULE>(record.mLibrary), result);
    return result;
}

}  // namespace

namespace YULM {
namespace os {

void *referenceThisLibrary() {
    HMODULE module = nullptr;
    const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
    if (!GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(&threadStart), &module)) return nullptr;
    return module;
}

// The thread starts suspended so that its priority is set before it runs and
// its handle is still valid for that; the handle is closed at once (no one
// joins through this layer), so a finished thread leaves nothing behind.
bool startThread(ThreadStart *record, void **identity) {
    const int priority = kThreadPriority[record->mClass];
    DWORD id = 0;
    const HANDLE thread = CreateThread(nullptr, 0, threadStart, record, CREATE_SUSPENDED, &id);
    if (!thread) return false;
    SetThreadPriority(thread, priority);  // outcome ignored, as on Linux
    ResumeThread(thread);
    CloseHandle(thread);
    *identity = reinterpret_cast<void *>(static_cast<uintptr_t>(id));
    return true;
}

// No error box: a library that is missing, or needs one that is, is a result
// here, not a dialog for whoever sits at the machine.
void *loadLibrary(const char *name) {
    const WideText wideName(name);
    if (!wideName.get()) return nullptr;
    DWORD previous = 0;
    const BOOL quiet = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous);
    const HMODULE library = LoadLibraryW(wideName.get());
    if (quiet) SetThreadErrorMode(previous, nullptr);
    return library;
}

void *findSymbol(void *library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void unloadLibrary(void *library) { FreeLibrary(static_cast<HMODULE>(library)); }

}  // namespace os
}  // namespace YULM
