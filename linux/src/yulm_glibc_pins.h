/* Pins every C-library symbol the plug-in uses to the oldest version of the
   architecture's glibc ABI (no newer than GLIBC_2.1.3 on i386, GLIBC_2.2.5 on
   x86_64, GLIBC_2.17 on aarch64, GLIBC_2.4 on armhf). Linked on a new glibc,
   a reference otherwise binds that glibc's newest default version, and older
   hosts then refuse to load the library.
   Force-included into every translation unit of the library; the export test
   refuses any glibc reference that this list does not pin. */
#ifndef YULM_GLIBC_PINS_H
#define YULM_GLIBC_PINS_H

/* Each row: the symbol and its i386 version, the newest one not past
   GLIBC_2.1.3 (the one today's headers describe). Where an older one is kept,
   it is an older ABI: the 2.0 sem_* and pthread_attr_init are those of the
   first thread library. On the other architectures every row is at that
   architecture's first ABI: GLIBC_2.2.5 (x86_64), GLIBC_2.17 (aarch64),
   GLIBC_2.4 (armhf, the EABI ports' first). */
#define YULM_GLIBC_PINS(PIN)                                                          \
    PIN(dladdr, "GLIBC_2.0") PIN(dlclose, "GLIBC_2.0") PIN(dlopen, "GLIBC_2.1")        \
    PIN(dlsym, "GLIBC_2.0")                                                           \
    PIN(fclose, "GLIBC_2.1") PIN(feof, "GLIBC_2.0") PIN(ferror, "GLIBC_2.0")           \
    PIN(fopen, "GLIBC_2.1") PIN(fopen64, "GLIBC_2.1") PIN(fputs, "GLIBC_2.0")          \
    PIN(fread, "GLIBC_2.0") PIN(fseeko, "GLIBC_2.1") PIN(fseeko64, "GLIBC_2.1")       \
    PIN(ftello, "GLIBC_2.1") PIN(ftello64, "GLIBC_2.1")                               \
    PIN(stderr, "GLIBC_2.0") PIN(snprintf, "GLIBC_2.0")                                \
    PIN(malloc, "GLIBC_2.0") PIN(realloc, "GLIBC_2.0") PIN(free, "GLIBC_2.0")          \
    PIN(memcpy, "GLIBC_2.0") PIN(memmove, "GLIBC_2.0") PIN(memset, "GLIBC_2.0")        \
    PIN(pow, "GLIBC_2.0")                                                             \
    PIN(gettimeofday, "GLIBC_2.0") PIN(usleep, "GLIBC_2.0")                            \
    PIN(pthread_create, "GLIBC_2.1") PIN(pthread_self, "GLIBC_2.0")                    \
    PIN(pthread_setschedparam, "GLIBC_2.0")                                           \
    PIN(pthread_attr_init, "GLIBC_2.1") PIN(pthread_attr_destroy, "GLIBC_2.0")         \
    PIN(pthread_attr_setdetachstate, "GLIBC_2.0")                                     \
    PIN(pthread_key_create, "GLIBC_2.0") PIN(pthread_key_delete, "GLIBC_2.0")         \
    PIN(pthread_setspecific, "GLIBC_2.0")                                             \
    PIN(pthread_mutex_init, "GLIBC_2.0") PIN(pthread_mutex_destroy, "GLIBC_2.0")       \
    PIN(pthread_mutex_lock, "GLIBC_2.0") PIN(pthread_mutex_unlock, "GLIBC_2.0")        \
    PIN(pthread_mutexattr_init, "GLIBC_2.0") PIN(pthread_mutexattr_destroy, "GLIBC_2.0") \
    PIN(pthread_mutexattr_settype, "GLIBC_2.1")                                       \
    PIN(sem_init, "GLIBC_2.1") PIN(sem_destroy, "GLIBC_2.1")                           \
    PIN(sem_wait, "GLIBC_2.1") PIN(sem_post, "GLIBC_2.1")

/* A reader of the list (the export test's) defines YULM_GLIBC_PIN first. */
#ifndef YULM_GLIBC_PIN
#define YULM_GLIBC_PIN(symbol, version) __asm__(".symver " #symbol "," #symbol "@" version);
#endif

#if defined(__i386__)
#define YULM_GLIBC_PIN_HERE(symbol, i386Version) YULM_GLIBC_PIN(symbol, i386Version)
#elif defined(__x86_64__)
#define YULM_GLIBC_PIN_HERE(symbol, i386Version) YULM_GLIBC_PIN(symbol, "GLIBC_2.2.5")
#elif defined(__aarch64__)
#define YULM_GLIBC_PIN_HERE(symbol, i386Version) YULM_GLIBC_PIN(symbol, "GLIBC_2.17")
#elif defined(__arm__) && defined(__ARM_EABI__) && defined(__ARM_PCS_VFP)
#define YULM_GLIBC_PIN_HERE(symbol, i386Version) YULM_GLIBC_PIN(symbol, "GLIBC_2.4")
#else
#error "no glibc baseline is stated for this architecture"
#endif

YULM_GLIBC_PINS(YULM_GLIBC_PIN_HERE)

/* armhf: libgcc's handler of an integer division by zero (__aeabi_idiv0,
   linked in with the division helpers) raises SIGFPE, as x86 traps. Its
   reference binds raise's one version there; the pin names it for the audit. */
#if defined(__arm__)
YULM_GLIBC_PIN(raise, "GLIBC_2.4")
#endif

#endif
