// The two clocks and sleep, Win32. Each clock counts milliseconds from the
// whole second of the wall clock in which it was first called, unsigned
// 32-bit and wrapping; GetNs is that count times 1000 (microseconds in
// millisecond steps), the units the Linux layer keeps. The wall clock is read
// once, at that first call, to the 100 ns, so the count's milliseconds turn
// over when the system clock's do; from there the count runs on the
// performance counter, so it is steady: setting the system clock does not
// move it, and the system clock's own slewing is all the two differ by. A clock's start lives in one 64-bit atomic
// word, set once by compare-and-exchange, so no thread sees a half-made start.
#include <atomic>
#include <cstdint>

#include "yulm_assert.h"
#include "yulm_os.h"
#include "yulm_os_windows.h"

namespace {

static_assert(std::atomic<int64_t>::is_always_lock_free, "the clock word needs no lock");

// The performance counter's reading at the start of the wall clock's second
// of the first call; 0 until that call. A real start of 0 is stored as -1:
// one tick, far below a millisecond, early.
std::atomic<int64_t> gMsClock{0};
std::atomic<int64_t> gNsClock{0};

int64_t counterNow() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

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

int64_t counterFrequency() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);  // fixed at boot; never 0 from XP on
    return frequency.QuadPart;
}

unsigned int millisSinceStart(std::atomic<int64_t> &clock) {
    const int64_t frequency = counterFrequency();
    int64_t start = clock.load(std::memory_order_acquire);
    if (start == 0) {
        // The time already gone in the wall clock's current second, in its
        // 100 ns units, set back from the counter.
        FILETIME wall;
        systemTime(&wall);
        const int64_t counter = counterNow();
        const uint64_t units = (uint64_t(wall.dwHighDateTime) << 32) | wall.dwLowDateTime;
        const int64_t intoSecond = static_cast<int64_t>(units % 10000000u);  // below 2^24
        int64_t mine = counter - intoSecond * frequency / 10000000;
        if (mine == 0) mine = -1;
        if (clock.compare_exchange_strong(start, mine, std::memory_order_acq_rel, std::memory_order_acquire))
            start = mine;
    }
    // Whole seconds and the rest apart, so no product can overflow.
    const int64_t ticks = counterNow() - start;
    const int64_t seconds = ticks / frequency;
    const int64_t rest = ticks % frequency;
    return static_cast<unsigned int>(seconds) * 1000u + static_cast<unsigned int>(rest * 1000 / frequency);
}

}  // namespace

extern "C" {

YULM_STATUS YULM_OS_Time_GetMs(unsigned int *ms) {
    YULM_ASSERT(ms);
    *ms = millisSinceStart(gMsClock);
    return STATUS_OK;
}

YULM_STATUS YULM_OS_Time_GetNs(unsigned int *ns) {
    YULM_ASSERT(ns);
    *ns = millisSinceStart(gNsClock) * 1000u;
    return STATUS_OK;
}

YULM_STATUS YULM_OS_Time_Sleep(unsigned int ms) {
    // Sleep reads all ones as INFINITE; the caller asked for 49.7 days.
    Sleep(ms == INFINITE ? INFINITE - 1 : ms);
    return STATUS_OK;
}

}  // extern "C"
