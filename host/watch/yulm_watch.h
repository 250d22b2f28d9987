// The allocation and lock watch of our hosting programs (the yulm tool, the
// LV2 test host): counts calls into the C allocator and the pthread lock
// functions made while a watch is open, by any library the process loads.
// yulm_watch.cpp defines those entry points, so it belongs in an executable
// only (the yulm_watch object library, which also exports them), never in a
// library a host links.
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
