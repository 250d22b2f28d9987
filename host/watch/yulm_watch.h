// The allocation and lock watch of the yulm tool and the LV2 test host: counts
// the C allocator and pthread lock calls any loaded library makes while a
// watch is open. yulm_watch.cpp defines those entry points, so it goes into
// executables only (the yulm_watch object library, which exports them).
#ifndef YULM_WATCH_H
#define YULM_WATCH_H

#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define YULM_WATCH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define YULM_WATCH_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define YULM_WATCH_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define YULM_WATCH_TSAN 1
#endif
#endif
// Under a sanitizer the allocator belongs to its runtime: allocations are
// counted through the runtime's malloc and free hooks instead.
#if YULM_WATCH_ASAN || YULM_WATCH_TSAN
#define YULM_WATCH_HOOKS 1
#endif

namespace yulmwatch {

struct Counts {
    long allocs = 0, frees = 0, locks = 0;
};

// Zeroes the counts and opens the watch; stop() closes it and gives what it
// saw. One watch at a time; the calls counted may come from any thread.
void start();
Counts stop();

// Which of the watched functions this process really routes through the
// watch (a name the dynamic linker does not bind to this binary is missed).
std::vector<std::string> allocFunctions(std::vector<std::string> *missed);
std::vector<std::string> lockFunctions(std::vector<std::string> *missed);
// False where the counts may miss some kinds of allocation (sanitizer builds):
// then allocations and releases cannot be balanced against each other.
bool seesEveryAllocation();

}  // namespace yulmwatch

#endif
