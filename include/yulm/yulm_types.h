// Types every part of the library and its host share: the result code, the
// host-owned Global record with the heap kit's parameter block, and the system
// events. One copy of each record; the layout asserts hold for the i386 build,
// the product the host engine loads. C (C11) and C++ both include it.
#ifndef YULM_TYPES_H
#define YULM_TYPES_H

#ifdef __cplusplus
#include <cstddef>
#else
#include <assert.h>  // static_assert (C11)
#include <stddef.h>
#endif

#include "yulm_api.h"

// Declared names are the library's interface; the export list decides which leave it.
#pragma GCC visibility push(default)

// C sees the codes as int constants of an int type, C++ as a typed enum.
#ifdef __cplusplus
enum YULM_STATUS : int {
#else
typedef int YULM_STATUS;
enum {
#endif
    STATUS_OK = 0,
    STATUS_FILE_ERROR = 19,        // read error, failed seek
    STATUS_FILE_EOF = 22,          // end of file met by a read
    STATUS_FILE_NOT_FOUND = 23,    // a file or library could not be opened
    STATUS_INVALID_ARGUMENT = 37,  // null handle or slot, missing symbol
    STATUS_OUT_OF_MEMORY = 43,     // allocation failed; every OS lock/thread/semaphore failure
};

#ifdef __cplusplus
enum YULM_SYSTEM_EVENT : unsigned int {
#else
typedef unsigned int YULM_SYSTEM_EVENT;
enum {
#endif
    SYSTEM_EVENT_ALLOCATION_FAILED = 1,  // value1: "file (line)" text, value2: size asked
    SYSTEM_EVENT_THREAD_CREATED = 2,     // value1: thread handle, value2: thread name
};

// Called with a null first argument, the event code and the event's two
// values; its result is ignored. [the thread whose allocation failed, after
// the pool's lock is left, or the thread that created a thread; no library
// lock held but a bitmap pool's; may allocate]
typedef YULM_STATUS (*YULM_SYSTEM_CALLBACK)(void *, unsigned int event, void *value1, void *value2);

// The records below are YULM::HeapParams, YULM::Global and YULM::SystemI in
// C++; C sees the same structures as struct HeapParams, Global and SystemI.
#ifdef __cplusplus
namespace YULM {

class MemPool;
#else
struct MemPool;
#endif

// The heap kit's parameter block. Initialised at the kit's first use unless
// pageSize is already non-zero; the magic is written only where it is 0.
struct HeapParams {
    unsigned int magic;          // 0x58585858
    unsigned int pageSize;       // 4096
    unsigned int granularity;    // 0x10000
    unsigned int mmapThreshold;  // 0xFFFFFFFF (direct map: never on this kit)
    unsigned int trimThreshold;  // 0x200000
    unsigned int defaultFlags;   // 4
};

#ifdef __cplusplus
enum : unsigned int {
    HEAP_PARAMS_MAGIC = 0x58585858u,
    HEAP_PARAMS_PAGE_SIZE = 4096u,
    HEAP_PARAMS_GRANULARITY = 0x10000u,
    HEAP_PARAMS_MMAP_THRESHOLD = 0xFFFFFFFFu,
    HEAP_PARAMS_TRIM_THRESHOLD = 0x200000u,
    HEAP_PARAMS_DEFAULT_FLAGS = 4u,
};
#endif

// Owned by the host. The library reads mMemPool, mSystemCallback,
// mMemoryTypeMask and shares mHeapParams; the host words are never touched.
struct Global {
    void *mHostWord0;
#ifdef __cplusplus
    MemPool *mMemPool;               // the process-wide pool every library allocation uses
#else
    struct MemPool *mMemPool;
#endif
    void *mHostWords[5];
    YULM_SYSTEM_CALLBACK mSystemCallback;  // null: no events are reported
    unsigned int mMemoryTypeMask;    // ANDed into flags before they reach user callbacks
    struct HeapParams mHeapParams;
};

// The host's system object; the unit reads only the rate.
struct SystemI {
    int mOutputRate;  // hertz, positive whenever coefficients are computed
};

#ifdef __cplusplus
// Set by every unit's create (always to the same record); null until then.
extern YULM_API Global *gGlobal;
#endif

#if defined(__i386__)
static_assert(sizeof(struct HeapParams) == 24, "HeapParams is six words");
static_assert(sizeof(struct Global) == 60, "Global is 15 words on i386");
static_assert(offsetof(struct Global, mMemPool) == 4, "Global::mMemPool");
static_assert(offsetof(struct Global, mHostWords) == 8, "Global::mHostWords");
static_assert(offsetof(struct Global, mSystemCallback) == 28, "Global::mSystemCallback");
static_assert(offsetof(struct Global, mMemoryTypeMask) == 32, "Global::mMemoryTypeMask");
static_assert(offsetof(struct Global, mHeapParams) == 36, "Global::mHeapParams");
static_assert(sizeof(struct SystemI) >= 4 && offsetof(struct SystemI, mOutputRate) == 0, "SystemI::mOutputRate");
#endif

#ifdef __cplusplus
}  // namespace YULM
#endif

#pragma GCC visibility pop

#endif
