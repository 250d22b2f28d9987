// The named allocation sites of the library's own pool calls: each is the
// {file text, line} pair that the call carries and that a failed allocation
// reports to the host as "file (line)". These are fixed report texts, part of
// what the host sees, not source locations: they do not move when code moves.
// The library and its tests both take them from here.
#ifndef YULM_ALLOC_SITES_H
#define YULM_ALLOC_SITES_H

namespace YULM {

struct AllocSite {
    const char *file;
    int line;
};

namespace sites {

inline constexpr char kMemoryFile[] = "../src/yulm_memory";
inline constexpr char kStringFile[] = "../src/yulm_string";
inline constexpr char kOsFile[] = "src/yulm_os_misc";

// Bitmap-mode pools: the bitmap, drawn by initCustom and given back by close,
// and the handle record of each allocation.
inline constexpr AllocSite kBitmap{kMemoryFile, 276};
inline constexpr AllocSite kBitmapRelease{kMemoryFile, 333};
inline constexpr AllocSite kBitmapHandle{kMemoryFile, 679};

// A pool's own lock: the cache line that useOwnLock draws, and its return by close.
inline constexpr AllocSite kOwnLock{kMemoryFile, 291};
inline constexpr AllocSite kOwnLockRelease{kMemoryFile, 341};

// YULM_strdup's copy.
inline constexpr AllocSite kStringDup{kStringFile, 225};

// Critical sections that are not the static mutex: the object, its release
// when the recursive type or the mutex initialisation fails, and its release
// by Free.
inline constexpr AllocSite kCritical{kOsFile, 479};
inline constexpr AllocSite kCriticalTypeFailed{kOsFile, 493};
inline constexpr AllocSite kCriticalInitFailed{kOsFile, 504};
inline constexpr AllocSite kCriticalRelease{kOsFile, 573};

// Semaphores: the object, its release when sem_init fails, its release by Free.
inline constexpr AllocSite kSemaphore{kOsFile, 672};
inline constexpr AllocSite kSemaphoreInitFailed{kOsFile, 680};
inline constexpr AllocSite kSemaphoreRelease{kOsFile, 705};

}  // namespace sites
}  // namespace YULM

#endif
