// What each OS layer supplies to the code all layers share (os/src): the one
// per-OS step under each shared sequence, as a small function in YULM::os.
// Those marked inline, and the types the shared code holds, the layer defines
// in its own "yulm_os_native.h" (found on the build's include path, as
// yulm_os_critical.h is); the rest in its sources. Not exported.
#ifndef YULM_OS_LAYER_H
#define YULM_OS_LAYER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "yulm_alloc_sites.h"
#include "yulm_os.h"
#include "yulm_os_prim.h"

namespace YULM {
namespace os {

// Rules for every function here: it allocates no pool memory and reports a
// failure by its result alone; the checks of handles and slots, and the
// statuses, are the shared code's.

// --- Files: the C runtime's FILE stream, in 64-bit positions.

// The stream of the file name (UTF-8) opened as mode says; null iff it
// cannot be opened.
FILE *openStream(const char *name, const char *mode);
// Up to size bytes into buffer: the count read. The stream's own indicators
// then say how the read ended: end of file where it met the end, error where
// it stopped short otherwise; a read of 0 bytes sets neither.
size_t readStream(FILE *stream, void *buffer, unsigned int size);
// True iff the stream moved to offset from whence (SEEK_SET or SEEK_END); a
// move clears the end-of-file indicator.
bool seekStream(FILE *stream, int64_t offset, int whence);
// The stream's position; negative where it has none.
int64_t tellStream(FILE *stream);

// --- Clocks.

// One reading of the clock; its layout is the layer's.
struct ClockReading;
// The clock now.
inline ClockReading readClock();
// The start of a clock whose first call read first: never 0, which marks a
// clock not yet started.
uint64_t clockStart(const ClockReading &first);
// The milliseconds from start (of clockStart) to now, unsigned 32-bit and
// wrapping.
inline unsigned int millisSince(uint64_t start, const ClockReading &now);

// --- Critical sections other than gMemoryCrit.

// [crit: a fresh pool block for one critical section] Makes a recursive lock
// in it: null when made, else the site to tag the block's release with.
const AllocSite *makePooledCritical(YULM_OS_CRITICALSECTION *crit);

// --- Semaphores. YULM_OS_SEMAPHORE (yulm_os_native.h) is the object behind a
// handle, in a block of the process-wide pool.

// [sema: a fresh pool block] Makes a process-private semaphore of count 0 in
// it; false iff the system cannot (nothing to undo then).
inline bool initSemaphore(YULM_OS_SEMAPHORE *sema);
// [sema from initSemaphore, awaited by no thread] Undoes initSemaphore.
inline void destroySemaphore(YULM_OS_SEMAPHORE *sema);
// Waits until the count is above 0 and lowers it; false iff the wait failed
// (an interruption included: no retry).
inline bool waitSemaphore(YULM_OS_SEMAPHORE *sema);
// Raises the count by one; false iff that failed.
inline bool signalSemaphore(YULM_OS_SEMAPHORE *sema);

// --- Threads.

// Every YULM_THREAD_PRIORITY falls in one of four classes, which each layer's
// table maps to its own scheduling: 0 for every value of 0 or below (normal),
// 1 for YULM_THREAD_PRIORITY_HIGH, 2 for _HIGHER, 3 for every value above 2.
constexpr int kPriorityClasses = 4;
inline int priorityClass(YULM_THREAD_PRIORITY priority) {
    const int value = static_cast<int>(priority);
    return value <= 0 ? 0 : value >= 3 ? 3 : value;
}

// What a new thread needs before it can call the caller's function. Plain
// malloc, not pool memory: it is the platform's bookkeeping, freed by the new
// thread itself as it starts.
struct ThreadStart {
    YULM_OS_THREAD_FUNC mFunc;
    void *mParam;
    int mClass;      // priorityClass of the caller's priority
    void *mLibrary;  // the thread's loader reference to this library, or null
};

// A new loader reference to this library for a thread to hold while it runs,
// or null where none is needed or none can be had (then the layer keeps the
// library loaded by other means, or nothing unloads it).
void *referenceThisLibrary();
// Starts a thread that runs record's function at record's class, takes over
// record (and the reference in it) and gives the reference back after it has
// left this library's code: true, and the thread's identity in *identity, iff
// it started. On false, record is still the caller's.
bool startThread(ThreadStart *record, void **identity);

// --- Dynamic libraries, by the loader's handle.

// The library of the file name (UTF-8), loaded with lazy binding and its
// symbols kept to itself, without asking anyone; null iff it cannot be loaded.
void *loadLibrary(const char *name);
// The address of name in library, or null (library passed on unchecked).
void *findSymbol(void *library, const char *name);
// [library non-null] Gives one load of library back (outcome not checked).
void unloadLibrary(void *library);

}  // namespace os
}  // namespace YULM

#include "yulm_os_native.h"

#endif
