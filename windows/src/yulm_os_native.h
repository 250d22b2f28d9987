// The Win32 definitions of what os/src/yulm_os_layer.h states inline (the
// contracts are there): a clock reading is the performance counter's, with
// its frequency; a semaphore is one Win32 semaphore's handle. Included by
// yulm_os_layer.h alone.
#ifndef YULM_OS_NATIVE_H
#define YULM_OS_NATIVE_H

#include <climits>
#include <cstdint>

#include "yulm_os_windows.h"

struct YULM_OS_SEMAPHORE {
    HANDLE mSemaphore;
};

namespace YULM {
namespace os {

struct ClockReading {
    int64_t mCounter;
    int64_t mFrequency;  // fixed at boot; never 0 from XP on
};

inline ClockReading readClock() {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return {counter.QuadPart, frequency.QuadPart};
}

// Whole seconds and the rest apart, so no product can overflow.
inline unsigned int millisSince(uint64_t start, const ClockReading &now) {
    const int64_t ticks = now.mCounter - static_cast<int64_t>(start);
    const int64_t seconds = ticks / now.mFrequency;
    const int64_t rest = ticks % now.mFrequency;
    return static_cast<unsigned int>(seconds) * 1000u + static_cast<unsigned int>(rest * 1000 / now.mFrequency);
}

inline bool initSemaphore(YULM_OS_SEMAPHORE *sema) {
    sema->mSemaphore = CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
    return sema->mSemaphore != nullptr;
}
inline void destroySemaphore(YULM_OS_SEMAPHORE *sema) { CloseHandle(sema->mSemaphore); }
inline bool waitSemaphore(YULM_OS_SEMAPHORE *sema) {
    return WaitForSingleObject(sema->mSemaphore, INFINITE) == WAIT_OBJECT_0;
}
inline bool signalSemaphore(YULM_OS_SEMAPHORE *sema) { return ReleaseSemaphore(sema->mSemaphore, 1, nullptr) != 0; }

}  // namespace os
}  // namespace YULM

#endif
