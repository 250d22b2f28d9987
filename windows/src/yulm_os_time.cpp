// The Win32 clock under os/src's two clocks, and sleep. The wall clock is read
// once, at a clock's first call, to the 100 ns, so the count's milliseconds
// turn over when the system clock's do; from there the count runs on the
// performance counter, so it is steady: setting the system clock does not move
// it, and the system clock's own slewing is all the two differ by. A clock's
// start word is the counter's reading at the start of that wall second.
#include <atomic>
#include <cstdint>

#include "yulm_os.h"
#include "yulm_os_layer.h"
#include "yulm_os_windows.h"

namespace {

// The wall clock to the 100 ns where the system has it (Windows 8 on), else
// to its tick. Looked up once; a race only looks it up twice.
void systemTime(FILETIME *now) {
    using Precise = void(WINAPI *)(FILETIME *);
    static std::atomic<Precise> precise{nullptr};
    static std::atomic<bool> looked{false};
    if (!looked.load(std::memory_order_acquire)) {
        const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        void *found =
            kernel ? reinterpret_cast<void *>(GetProcAddress(kernel, "GetSystemTimePreciseAsFileTime")) : nullptr;
        precise.store(reinterpret_cast<Precise>(found), std::memory_order_relaxed);
        looked.store(true, std::memory_order_release);
    }
    if (Precise read = precise.load(std::memory_order_relaxed))
        read(now);
    else
        GetSystemTimeAsFileTime(now);
}

}  // namespace

namespace YULM {
namespace os {

// The time already gone in the wall clock's current second, in its 100 ns
// units, set back from the counter. A real start of 0 is stored as -1: one
// tick, far below a millisecond, early.
uint64_t clockStart(const ClockReading &first) {
    FILETIME wall;
    systemTime(&wall);
    const uint64_t units = (uint64_t(wall.dwHighDateTime) << 32) | wall.dwLowDateTime;
    const int64_t intoSecond = static_cast<int64_t>(units % 10000000u);  // below 2^24
    const int64_t start = first.mCounter - intoSecond * first.mFrequency / 10000000;
    return static_cast<uint64_t>(start == 0 ? -1 : start);
}

}  // namespace os
}  // namespace YULM

extern "C" {

YULM_STATUS YULM_OS_Time_Sleep(unsigned int ms) {
    // Sleep reads all ones as INFINITE; the caller asked for 49.7 days.
    Sleep(ms == INFINITE ? INFINITE - 1 : ms);
    return STATUS_OK;
}

}  // extern "C"
