/* A host as integrators build one on an old system: plain C, compiled against
   the oldest tested glibc's own headers and libraries, libpthread and libdl
   linked. It loads the plug-in with RTLD_NOW, creates units on the base part as
   the public headers lay it out for C, and prints what every runtime must print
   alike: the parameter text, the OS layer's thread, library and lock round
   trips, and the digest of the block tests' golden run (their Golden test);
   then it unloads the plug-in.
   Usage: compat_host PLUGIN. Exit 0 iff every step succeeded. */
#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lowpass_golden.h"
#include "yulm_os.h"
#include "yulm_plugin.h"

/* The records as the public headers give them to C hosts. */
typedef YULM_DSP_DESCRIPTION_EX Description;
typedef struct YULM_DSP_UNIT_BASE UnitBase;

/* The effect's own field the golden digest covers: DSPLowPass2::mHistory,
   float[16][2], at its pinned offset (not part of the public records). */
#if defined(__i386__) || defined(__arm__)
enum { HISTORY_OFFSET = 180 };
#elif defined(__x86_64__) || defined(__aarch64__)
enum { HISTORY_OFFSET = 248 };
#endif
enum { POOL_BYTES = 1024 }; /* room for the pool record on every build */

/* --- The OS layer's functions this host calls, looked up by name. */
static __typeof__(YULM_OS_Thread_Create) *osThreadCreate;
static __typeof__(YULM_OS_Semaphore_Create) *osSemCreate;
static __typeof__(YULM_OS_Semaphore_Free) *osSemFree;
static __typeof__(YULM_OS_Semaphore_Wait) *osSemWait;
static __typeof__(YULM_OS_Semaphore_Signal) *osSemSignal;
static __typeof__(YULM_OS_CriticalSection_Create) *osCritCreate;
static __typeof__(YULM_OS_CriticalSection_Free) *osCritFree;
static __typeof__(YULM_OS_CriticalSection_Enter) *osCritEnter;
static __typeof__(YULM_OS_CriticalSection_Leave) *osCritLeave;
static __typeof__(YULM_OS_Library_Load) *osLibLoad;
static __typeof__(YULM_OS_Library_GetProcAddress) *osLibProc;
static __typeof__(YULM_OS_Library_Free) *osLibFree;

static void *gLib;
static struct Global gHost;
static struct SystemI gSystem = {48000};
static int gFailures;
static int gThreadEvents;

static void fail(const char *what) {
    printf("FAILED: %s\n", what);
    ++gFailures;
}

static void *need(const char *name) {
    void *p = dlsym(gLib, name);
    if (!p) fail(name);
    return p;
}
/* Function pointers from dlsym's object pointer, without a cast between them. */
#define LOOKUP(fn, name)                  \
    do {                                  \
        void *p_ = need(name);            \
        memcpy(&(fn), &p_, sizeof p_);    \
    } while (0)

static YULM_STATUS hostEvent(void *unused, unsigned int event, void *value1, void *value2) {
    (void)unused, (void)value1, (void)value2;
    if (event == SYSTEM_EVENT_THREAD_CREATED) ++gThreadEvents;
    return 0;
}

static YULM_STATUS YULM_THISCALL baseSetParameter(UnitBase *self, int index, float value) {
    return self->mDescription.setParameter(&self->mDSPState, index, value);
}
static const struct YULM_DSP_UNIT_VTABLE kVtable = {baseSetParameter};

static UnitBase *makeUnit(const Description *d, unsigned short mask) {
    size_t size = d->size < sizeof(UnitBase) ? sizeof(UnitBase) : d->size;
    void *mem = NULL;
    if (posix_memalign(&mem, 16, (size + 15) & ~(size_t)15) != 0) return NULL;
    memset(mem, 0xA5, size);
    UnitBase *u = mem;
    u->vtable = &kVtable;
    u->mSystem = &gSystem;
    u->mGlobal = &gHost;
    memset(&u->mDSPState, 0, sizeof u->mDSPState);
    u->mDSPState.channelMask = mask;
    memcpy(&u->mDescription, d, sizeof *d);
    if (d->create(&u->mDSPState) != 0) {
        free(mem);
        return NULL;
    }
    return u;
}

/* --- The golden run, step for step as the block tests make it. */
#include "golden_run.h"

static void goldenRun(const Description *d) {
    for (size_t l = 0; l < sizeof kLayouts / sizeof kLayouts[0]; ++l) {
        const int channels = kLayouts[l].channels;
        const unsigned short mask = kLayouts[l].mask;
        UnitBase *u = makeUnit(d, mask);
        if (!u) {
            fail("unit for the golden run");
            return;
        }
        for (size_t s = 0; s < sizeof kSteps / sizeof kSteps[0]; ++s) {
            const size_t n = (size_t)kSteps[s].frames * channels;
            float *in = malloc(n * sizeof *in), *out = malloc(n * sizeof *out);
            d->setParameter(&u->mDSPState, 0, kSteps[s].cutoff);
            d->setParameter(&u->mDSPState, 1, kSteps[s].resonance);
            for (size_t i = 0; i < n; ++i) {
                const int k = (int)(i % channels);
                const float mag = rngUniform(0.01f, 1.0f);
                const bool filtered = k < 16 && k < channels && (mask >> k & 1u);
                in[i] = filtered ? (rngBelow(2) ? mag : -mag) : fromBits(kSpecials[rngBelow(8)]);
            }
            if (d->read(&u->mDSPState, in, out, kSteps[s].frames, channels, channels) != 0) fail("read");
            for (size_t i = 0; i < n; ++i) mix(bitsOf(out[i]));
            free(in);
            free(out);
        }
        const float *history = (const float *)((const char *)u + HISTORY_OFFSET);
        for (int k = 0; k < 32; ++k) mix(bitsOf(history[k]));
        free(u);
    }
    printf("digest: 0x%016llx\n", (unsigned long long)gHash);
    if (gHash != YULM_LOWPASS_GOLDEN_DIGEST) fail("digest differs from the block tests' golden digest");
}

/* --- The OS layer: a thread that signals a semaphore, a library round trip,
   a critical section entered twice by its owner. */
static unsigned int threadMain(void *sema) {
    osSemSignal((YULM_OS_SEMAPHORE *)sema, false);
    return 0;
}

static void osRoundTrips(void) {
    YULM_OS_SEMAPHORE *sema = NULL;
    YULM_OS_CRITICALSECTION *crit = NULL;
    YULM_OS_LIBRARY *lib = NULL;
    void *thread = NULL, *proc = NULL;
    if (osSemCreate(&sema) != 0 || osThreadCreate("compat", threadMain, sema, YULM_THREAD_PRIORITY_NORMAL, NULL, 0, &thread) != 0 ||
        osSemWait(sema) != 0 || osSemFree(sema) != 0 || gThreadEvents != 1)
        fail("thread");
    else
        puts("thread: started, signalled, reported");
    if (osLibLoad("libm.so.6", &lib) != 0 || osLibProc(lib, "cos", &proc) != 0 || !proc || osLibFree(lib) != 0)
        fail("library");
    else
        puts("library: loaded, symbol found, freed");
    if (osCritCreate(&crit, false) != 0 || osCritEnter(crit) != 0 || osCritEnter(crit) != 0 ||
        osCritLeave(crit) != 0 || osCritLeave(crit) != 0 || osCritFree(crit) != 0)
        fail("critical section");
    else
        puts("critical section: entered twice, left twice");
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: compat_host PLUGIN\n");
        return 2;
    }
    printf("glibc: %s\n", gnu_get_libc_version());
    gLib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!gLib) {
        printf("FAILED: dlopen: %s\n", dlerror());
        return 1;
    }
    Description *(*entry)(void) = NULL;
    void (*poolCtor)(void *) = NULL; /* the pool record's constructor, by its C++ name */
    LOOKUP(entry, "YULMGetDSPDescriptionEx");
    LOOKUP(poolCtor, "_ZN4YULM7MemPoolC1Ev");
    LOOKUP(osThreadCreate, "YULM_OS_Thread_Create");
    LOOKUP(osSemCreate, "YULM_OS_Semaphore_Create");
    LOOKUP(osSemFree, "YULM_OS_Semaphore_Free");
    LOOKUP(osSemWait, "YULM_OS_Semaphore_Wait");
    LOOKUP(osSemSignal, "YULM_OS_Semaphore_Signal");
    LOOKUP(osCritCreate, "YULM_OS_CriticalSection_Create");
    LOOKUP(osCritFree, "YULM_OS_CriticalSection_Free");
    LOOKUP(osCritEnter, "YULM_OS_CriticalSection_Enter");
    LOOKUP(osCritLeave, "YULM_OS_CriticalSection_Leave");
    LOOKUP(osLibLoad, "YULM_OS_Library_Load");
    LOOKUP(osLibProc, "YULM_OS_Library_GetProcAddress");
    LOOKUP(osLibFree, "YULM_OS_Library_Free");
    if (gFailures) return 1;

    /* The process-wide pool: the library's own record, default callbacks. */
    static _Alignas(16) unsigned char pool[POOL_BYTES];
    poolCtor(pool);
    gHost.mMemPool = (struct MemPool *)pool;
    gHost.mSystemCallback = hostEvent;

    const Description *d = entry();
    printf("description: %.32s, version 0x%08x, %d parameters, unit %u bytes\n", d->name, d->version,
           d->numParameters, d->size);
    if (strcmp(d->name, "YULM IT Lowpass") != 0 || d->numParameters != 2) fail("description");

    UnitBase *u = makeUnit(d, 0x0003);
    if (!u) {
        fail("create");
        return 1;
    }
    float value = 0.0f;
    char text[64] = "";
    if (d->setParameter(&u->mDSPState, 0, 1234.5f) != 0 || d->setParameter(&u->mDSPState, 1, 64.0f) != 0 ||
        d->getParameter(&u->mDSPState, 0, &value, text) != 0 || value != 1234.5f)
        fail("parameters");
    printf("cutoff: \"%s\"\n", text);
    free(u);

    goldenRun(d);
    osRoundTrips();
    /* At once, while the thread that signalled may still be on its way out
       through library code: the OS layer keeps the library mapped until then. */
    if (dlclose(gLib) != 0) fail("dlclose");
    return gFailures ? 1 : 0;
}
