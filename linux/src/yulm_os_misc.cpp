// The Linux threads and loader under os/src's threads and libraries. A thread
// starts detached and applies its own priority class before it runs the
// caller's function; while it runs it holds a reference to this library,
// which the C library drops as the thread's very last act (see below). A
// library is dlopen's handle.
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "yulm_os.h"
#include "yulm_os_layer.h"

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
// dlclose returns into the C library. Its int result comes back in a
// register the caller need not read, on x86 and on Arm alike, so the C
// library's call of a destructor that returns nothing drops it safely.
//
// The key is made at the first thread creation and deleted by the library's
// destructor, which only runs once no thread holds a reference, so loading
// and unloading the library repeatedly uses no key up. Lock-free throughout:
// creation may race only on making the key, settled by one exchange.

// The key plus one; 0 while none is made.
std::atomic<unsigned int> gReleaseKey{0};

// Makes the key whose value a thread's end hands to dlclose, where none is
// made yet; false when the system has no key left.
bool makeReleaseKey() {
    if (gReleaseKey.load(std::memory_order_acquire) != 0) return true;
    pthread_key_t made;
    void (*const release)(void *) = reinterpret_cast<void (*)(void *)>(reinterpret_cast<void (*)()>(&dlclose));
    if (pthread_key_create(&made, release) != 0) return false;
    unsigned int expected = 0;
    if (!gReleaseKey.compare_exchange_strong(expected, made + 1u, std::memory_order_acq_rel))
        pthread_key_delete(made);  // another creation made one first
    return true;
}

__attribute__((destructor)) void deleteReleaseKey() {
    const unsigned int held = gReleaseKey.exchange(0, std::memory_order_acq_rel);
    if (held != 0) pthread_key_delete(held - 1u);
}

// The file of the object this code lies in, as the loader has it; null where
// the loader knows none. Valid while the library stays loaded.
const char *thisLibraryFile() {
    Dl_info info;
    return dladdr(reinterpret_cast<void *>(&thisLibraryFile), &info) != 0 ? info.dli_fname : nullptr;
}

// For good: where a thread's reference cannot be handed to the key, the
// library stays mapped for the rest of the process.
void keepThisLibraryLoaded() {
    if (const char *file = thisLibraryFile()) dlopen(file, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

// Each priority class as a scheduling policy and static priority: normal
// time-sharing at and below normal, real-time first-in first-out above it.
struct Scheduling {
    int mPolicy;
    int mPriority;
};
constexpr Scheduling kScheduling[YULM::os::kPriorityClasses] = {
    {SCHED_OTHER, 0}, {SCHED_FIFO, 90}, {SCHED_FIFO, 94}, {SCHED_FIFO, 99}};

// Hands the thread's reference to the key, whose destructor drops it as the
// thread ends. A thread holds a reference only where makeReleaseKey made the
// key, and the key outlives every such thread. glibc can fail this only for
// want of memory for the value.
bool handToReleaseKey(void *library) {
    const unsigned int held = gReleaseKey.load(std::memory_order_acquire);
    return held != 0 && pthread_setspecific(held - 1u, library) == 0;
}

// The thread sets its own scheduling: the creator may not touch the identity
// of a detached thread once it could have finished. A refused request (no
// right to real-time scheduling) leaves the thread as it started.
void *threadStart(void *arg) {
    const YULM::os::ThreadStart record = *static_cast<YULM::os::ThreadStart *>(arg);
    std::free(arg);
    // From here the C library owns the reference and drops it as the thread ends.
    if (record.mLibrary && !handToReleaseKey(record.mLibrary)) keepThisLibraryLoaded();
    const Scheduling &scheduling = kScheduling[record.mClass];
    sched_param param{};
    param.sched_priority = scheduling.mPriority;
    pthread_setschedparam(pthread_self(), scheduling.mPolicy, &param);
    const unsigned int result = record.mFunc(record.mParam);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(result));
}

}  // namespace

namespace YULM {
namespace os {

// A new loader reference to this library, or null where the library is not a
// loaded shared object of its own (linked into a program, say: then nothing
// unmaps it). RTLD_NOLOAD: never a second copy. Without a key to release a
// reference by, the library stays loaded for good instead.
void *referenceThisLibrary() {
    if (!makeReleaseKey()) {
        keepThisLibraryLoaded();
        return nullptr;
    }
    const char *file = thisLibraryFile();
    return file ? dlopen(file, RTLD_LAZY | RTLD_NOLOAD) : nullptr;
}

// Detached, so a finished thread's stack and descriptor go back to the system
// without anyone joining; callers never join through this layer anyway.
bool startThread(ThreadStart *record, void **identity) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t thread;
    const bool started = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                         pthread_create(&thread, &attr, threadStart, record) == 0;
    pthread_attr_destroy(&attr);
    if (started) *identity = reinterpret_cast<void *>(static_cast<uintptr_t>(thread));
    return started;
}

void *loadLibrary(const char *name) { return dlopen(name, RTLD_LAZY | RTLD_LOCAL); }

void *findSymbol(void *library, const char *name) { return dlsym(library, name); }

void unloadLibrary(void *library) { dlclose(library); }

}  // namespace os
}  // namespace YULM
