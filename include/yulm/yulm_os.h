// The engine's operating-system layer, with a Linux and a Windows
// implementation (linux/src, windows/src): raw memory, files, debug text,
// clocks and sleep; critical sections and thread identity; threads,
// semaphores and dynamic libraries. Where the two differ, the Windows form
// follows in brackets.
//
// Rules common to every function here: C linkage; results are YULM_STATUS
// codes (the memory functions excepted) with other results through slots,
// written on success only unless a function says otherwise; a null handle or
// slot that a function checks gives STATUS_INVALID_ARGUMENT; every failure of
// the system's lock, thread and semaphore calls is STATUS_OUT_OF_MEMORY.
// Nothing is logged. Any thread may call any function.
#ifndef YULM_OS_H
#define YULM_OS_H

#include "yulm_types.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

// Declared names are the library's interface; the export list decides which leave it.
#pragma GCC visibility push(default)

// Opaque handles. A critical section is one recursive POSIX mutex [a slim
// reader/writer lock made recursive]; a semaphore one unnamed process-private
// POSIX semaphore [a Win32 semaphore]; a library the loader's handle [module].
typedef struct YULM_OS_CRITICALSECTION YULM_OS_CRITICALSECTION;
typedef struct YULM_OS_SEMAPHORE YULM_OS_SEMAPHORE;
typedef struct YULM_OS_LIBRARY YULM_OS_LIBRARY;

#ifdef __cplusplus
enum YULM_THREAD_PRIORITY : int {
#else
typedef int YULM_THREAD_PRIORITY;
enum {
#endif
    YULM_THREAD_PRIORITY_LOWEST = -2,   // normal scheduling
    YULM_THREAD_PRIORITY_LOW = -1,      // normal scheduling
    YULM_THREAD_PRIORITY_NORMAL = 0,    // normal scheduling (and every value below)
    YULM_THREAD_PRIORITY_HIGH = 1,      // SCHED_FIFO 90 [above normal]
    YULM_THREAD_PRIORITY_HIGHER = 2,    // SCHED_FIFO 94 [highest]
    YULM_THREAD_PRIORITY_HIGHEST = 3,   // SCHED_FIFO 99 [time-critical] (and every value above 2)
};

// Its return ends the thread. [the new thread; no lock; may allocate]
typedef unsigned int (*YULM_OS_THREAD_FUNC)(void *param);

#ifdef __cplusplus
extern "C" {
#endif

// --- Raw memory: thin wrappers of malloc/realloc/free; no accounting.
YULM_API void *YULM_OS_Memory_Alloc(int size);              // null for a negative size
YULM_API void *YULM_OS_Memory_Realloc(void *ptr, int size);
YULM_API void YULM_OS_Memory_Free(void *ptr);

// --- Files: a handle is the standard library's buffered stream, with 64-bit
// offsets on every build, so sizes and positions reach 2^32 - 1. Names are
// UTF-8 [opened by their wide form; a mode without 'b' or 't' is binary].
// The handle slot (required) receives the stream, null on failure
// (STATUS_FILE_NOT_FOUND); the size slot, when given, the file's length, or
// 4294967295 where it has none (a pipe) or it is 2^32 bytes or more.
YULM_API YULM_STATUS YULM_OS_File_Open(const char *name, const char *mode, int unused, unsigned int *fileSize,
                                       void **handle);
YULM_API YULM_STATUS YULM_OS_File_Close(void *handle);
// bytesRead (required) receives the count; STATUS_FILE_EOF when the end was met,
// also with a partial count; STATUS_FILE_ERROR when the stream's error is set.
YULM_API YULM_STATUS YULM_OS_File_Read(void *handle, void *buffer, unsigned int size, unsigned int *bytesRead);
YULM_API YULM_STATUS YULM_OS_File_Seek(void *handle, unsigned int position);  // absolute, up to 2^32 - 1
YULM_API YULM_STATUS YULM_OS_File_Cancel(void *handle);                       // does nothing
YULM_API YULM_STATUS YULM_OS_File_DriveStatus(void);                          // does nothing

// --- Debug text to standard error [and the debugger], written through "%s",
// nothing added.
YULM_API YULM_STATUS YULM_OS_Debug_OutputStr(const char *text);

// --- Clocks: wall clock counted from each clock's own first call (whole
// seconds of the epoch), unsigned 32-bit, wrapping. GetNs is in microseconds
// with millisecond steps. Slots required. [The count runs on the performance
// counter from its first call: the system clock's setting does not move it.]
YULM_API YULM_STATUS YULM_OS_Time_GetMs(unsigned int *ms);
YULM_API YULM_STATUS YULM_OS_Time_GetNs(unsigned int *ns);
YULM_API YULM_STATUS YULM_OS_Time_Sleep(unsigned int ms);

// --- Critical sections and thread identity.
// Critical sections created without the memory flag, and semaphores, draw
// their object from the process-wide pool (gGlobal's mMemPool): until a unit
// has been created, or the host has set gGlobal itself, there is none, and
// their Create answers STATUS_OUT_OF_MEMORY. The memory-flag section needs no pool.
// The static mutex behind every critical section created with the memory flag.
extern YULM_API YULM_OS_CRITICALSECTION gMemoryCrit;
YULM_API YULM_STATUS YULM_OS_Thread_GetCurrentID(unsigned int *id);  // never 0; slot required
// memoryCrit set: the handle is &gMemoryCrit and nothing is allocated; else
// one mutex from the process-wide pool.
YULM_API YULM_STATUS YULM_OS_CriticalSection_Create(YULM_OS_CRITICALSECTION **crit, bool memoryCrit);
YULM_API YULM_STATUS YULM_OS_CriticalSection_Free(YULM_OS_CRITICALSECTION *crit);
YULM_API YULM_STATUS YULM_OS_CriticalSection_Enter(YULM_OS_CRITICALSECTION *crit);
YULM_API YULM_STATUS YULM_OS_CriticalSection_Leave(YULM_OS_CRITICALSECTION *crit);  // non-owner: OUT_OF_MEMORY

// --- Threads: started, scheduled by priority class, reported to the host.
// The handle slot receives the POSIX identity [the thread id]; the two ignored
// arguments play no part. Finished threads' resources are reclaimed; no
// thread is ever joined.
// Unloading: a host may unload the library while threads started here still
// run (say, one that has just signalled the host and is on its way out). Each
// such thread holds a reference to the library from its creation until it has
// ended, so the unload returns at once, never waiting for a thread, and the
// library stays mapped until the last of them has returned from its function;
// that thread's end then unmaps it. A thread that never returns keeps the
// library loaded for the rest of the process, as it does when the system has
// no thread-specific key left to give the layer. The library's own code must
// not be called after the host's unload, by these threads or any other.
// Taking the reference takes the loader's lock for a moment: a library
// constructor [DllMain] must not wait for a thread that is calling
// Thread_Create. [The thread gives its reference back by
// FreeLibraryAndExitThread.]
YULM_API YULM_STATUS YULM_OS_Thread_Create(const char *name, YULM_OS_THREAD_FUNC func, void *param,
                                           YULM_THREAD_PRIORITY priority, void *unusedStack, int unusedStackSize,
                                           void **handle);
YULM_API YULM_STATUS YULM_OS_Thread_Destroy(void *handle);  // does nothing

// --- Semaphores: count starts at 0; storage from the process-wide pool
// (STATUS_OUT_OF_MEMORY while there is none, as for critical sections above).
YULM_API YULM_STATUS YULM_OS_Semaphore_Create(YULM_OS_SEMAPHORE **sema);
YULM_API YULM_STATUS YULM_OS_Semaphore_Free(YULM_OS_SEMAPHORE *sema);
YULM_API YULM_STATUS YULM_OS_Semaphore_Wait(YULM_OS_SEMAPHORE *sema);
YULM_API YULM_STATUS YULM_OS_Semaphore_Signal(YULM_OS_SEMAPHORE *sema, bool unused);

// --- Dynamic libraries, bound lazily; names are UTF-8 [LoadLibraryW, no error
// box]. Load and GetProcAddress store null on failure.
YULM_API YULM_STATUS YULM_OS_Library_Load(const char *name, YULM_OS_LIBRARY **handle);
YULM_API YULM_STATUS YULM_OS_Library_GetProcAddress(YULM_OS_LIBRARY *handle, const char *name, void **address);
YULM_API YULM_STATUS YULM_OS_Library_Free(YULM_OS_LIBRARY *handle);

YULM_API YULM_STATUS YULM_OS_CHECKDRIVERLIST(bool *unused);  // leaves *unused as it was

#ifdef __cplusplus
}  // extern "C"
#endif

#pragma GCC visibility pop

#endif
