// Counts the C allocator's and the pthread lock calls made while a watch is
// open, by interposition (lv2_watch.cpp defines those functions in the test
// program, so the loader binds the bridge and the plug-in library to them).
#ifndef YULM_LV2_WATCH_H
#define YULM_LV2_WATCH_H

#include <string>
#include <vector>

namespace lv2test {

struct WatchCounts {
    long allocs = 0, frees = 0, locks = 0;
};

void watchStart();
WatchCounts watchStop();
// Names of the watched functions the loader does not route to us (empty when
// every call is seen).
std::vector<std::string> watchMisses();

}  // namespace lv2test

#endif
